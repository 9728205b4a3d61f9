"""The main window in the real window, driven through WebDriver: today's lines from the day file,
a selection made with real clicks saved as a span in that file, and the main view's colours
following the appearance setting and the desktop's scheme."""
import json
import os
import unittest
from datetime import datetime, timedelta

from desktop_session import WindowTestCase, wait_for

DARK_PAPER = "rgb(28, 26, 23)"
LIGHT_PAPER = "rgb(253, 251, 247)"


def today_lines(count=4, step=20):
    """`count` lines of today, the last a little before now (right after midnight: just after it)."""
    now = datetime.now().astimezone()
    midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
    start = max(midnight + timedelta(seconds=1), now - timedelta(seconds=step * count + 30))
    texts = ["Good morning, shall we start?", "The release moves to Thursday.", "I will write the notes.",
             "Thanks, see you next week."]
    return [{"t": (start + timedelta(seconds=i * step)).isoformat(timespec="seconds"), "d": 2000,
             "text": texts[i % len(texts)]} for i in range(count)]


class MainView(WindowTestCase):
    # The desktop prefers dark colours.
    session_options = {"portal_scheme": 1}

    @classmethod
    def prepare(cls):
        cls.lines = today_lines()
        folder = os.path.join(cls.session.home, "Documents", "Quorvel")
        os.makedirs(folder)
        cls.day_file = os.path.join(folder, cls.lines[0]["t"][:10] + ".jsonl")
        with open(cls.day_file, "w") as f:
            f.writelines(json.dumps(line) + "\n" for line in cls.lines)

    def click(self, selector):
        element = self.driver.cmd("POST", "/element", {"using": "css selector", "value": selector})
        self.driver.cmd("POST", f"/element/{list(element.values())[0]}/click", {})

    def clock(self, i):
        """The time of line i as the page writes it (the window runs in English)."""
        return datetime.fromisoformat(self.lines[i]["t"]).strftime("%I:%M:%S %p")

    def texts(self, selector):
        return self.driver.execute(f"return [...document.querySelectorAll({json.dumps(selector)})].map((e) => e.textContent)")

    def test_a_selection_of_todays_lines_is_saved_as_a_span_in_the_day_file(self):
        # Without a sound server the recorder is not recording: no live edge, so today's chatter is
        # one fold, opened here.
        wait_for(lambda: self.texts(".qv-chatter-label") == [f"4 lines · {self.clock(0)} – {self.clock(3)}"],
                 what="today's lines folded")
        self.click(".qv-chatter")
        rows = ".qv-transcript-list .qv-line[data-idx] .qv-text"
        wait_for(lambda: self.texts(rows) == [line["text"] for line in self.lines], what="today's lines")
        self.click('.qv-line[data-idx="1"]')
        self.click('.qv-line[data-idx="2"]')
        wait_for(lambda: self.texts(".qv-transcript-actionbar .qv-ab-sub"), what="the action bar")
        self.assertRegex(self.texts(".qv-transcript-actionbar .qv-ab-sub")[0], r"^2 lines · ")
        self.click('.qv-transcript-actionbar [data-act="save"]')
        wait_for(lambda: self.driver.execute("return !!document.querySelector('.qv-main-view.is-panel-open')"),
                 what="the span panel")

        def records():
            with open(self.day_file) as f:
                return [json.loads(line) for line in f if line.strip()]
        saved = wait_for(lambda: records() if "span_start" in records()[1] else None, what="the span's markers")
        self.assertNotIn("span_start", saved[0])
        self.assertEqual(saved[1]["span_start"]["title"], self.driver.execute(
            "return document.querySelector('qv-span-panel [data-field=\"title\"]').value"))
        self.assertIn("span_end", saved[2])
        self.assertEqual([r["text"] for r in saved], [line["text"] for line in self.lines])

    def test_the_main_view_takes_the_colours_of_the_appearance(self):
        paper = "return getComputedStyle(document.querySelector('.qv-shell')).backgroundColor"
        wait_for(lambda: self.driver.execute(paper) == DARK_PAPER, what="the dark desktop's colours")
        for appearance, expected in [("light", LIGHT_PAPER), ("dark", DARK_PAPER), ("system", DARK_PAPER)]:
            answer = self.driver.invoke("set_config", {"patch": {"appearance": appearance}})
            self.assertTrue(answer["ok"], answer)
            wait_for(lambda: self.driver.execute(paper) == expected, what=f"the {appearance} appearance")
        self.session.set_desktop_scheme(2)
        wait_for(lambda: self.driver.execute(paper) == LIGHT_PAPER, what="the desktop turning light")


class LongDay(WindowTestCase):
    """A past day of 1,500 lines that wrap, opened: the window draws only the rows near the view."""
    COUNT = 1500

    @classmethod
    def prepare(cls):
        day = (datetime.now().astimezone() - timedelta(days=2)).replace(hour=7, minute=0, second=0, microsecond=0)
        cls.day = day.strftime("%Y-%m-%d")
        text = "And then, after a long pause, somebody added a great deal more about the same thing again. " * 3
        folder = os.path.join(cls.session.home, "Documents", "Quorvel")
        os.makedirs(folder)
        with open(os.path.join(folder, cls.day + ".jsonl"), "w") as f:
            for i in range(cls.COUNT):
                t = (day + timedelta(seconds=2 * i)).isoformat(timespec="seconds")
                f.write(json.dumps({"t": t, "d": 1500, "text": f"{i}: {text}"}) + "\n")

    def js(self, body):
        return self.driver.execute("const list = document.querySelector('.qv-transcript-list');" + body)

    def test_rows_in_view_stay_put_while_a_chunk_above_is_drawn(self):
        self.driver.execute("document.querySelector('qv-app').container.get('UiModel').gotoDate(arguments[0])", self.day)
        wait_for(lambda: self.js("return list.querySelectorAll('.qv-chatter').length") == 1, what="the day's fold")
        self.js("list.querySelector('.qv-chatter').click()")
        lines = "return [...list.querySelectorAll('.qv-rows')].reduce((n, c) => n + Number(c.dataset.rows), 0)"
        wait_for(lambda: self.js(lines) == self.COUNT, what="the opened day's chunks")
        # The first drawn chunk with an empty one above it.
        empty_above = ("const c = [...list.querySelectorAll('.qv-rows')];"
                       "const k = c.findIndex((x, i) => i > 0 && x.childElementCount > 0 && c[i - 1].childElementCount === 0);"
                       "return k < 0 ? null : Number(c[k].dataset.lo)")
        # That chunk's first row put by one scroll just above the view (the empty chunk comes within
        # a view's height and is drawn after a frame), or 100 px down the view (it shows, and is
        # drawn at once): either way drawn at its own height, much taller than the room it took.
        # Each in a part of the day never drawn: a chunk emptied again keeps its real height.
        for share, down in ((0.8, -10), (0.3, 100)):
            with self.subTest(down=down):
                self.js(f"list.scrollTop = (list.scrollHeight - list.clientHeight) * {share}")
                lo = wait_for(lambda: self.js(empty_above), what="the drawn rows around the view")
                self.assertLess(self.js("return list.querySelectorAll('.qv-line[data-idx]').length"), 6 * 64)
                top = self.js(f"const row = list.querySelector('.qv-line[data-idx=\"{lo}\"]');"
                              f"list.scrollTop += row.getBoundingClientRect().top - list.getBoundingClientRect().top - {down};"
                              f"return list.querySelector('.qv-line[data-idx=\"{lo + 3}\"]').getBoundingClientRect().top")
                wait_for(lambda: self.js(f"return !!list.querySelector('.qv-line[data-idx=\"{lo - 1}\"]')"),
                         what="the chunk above drawn")
                after = self.js(f"return list.querySelector('.qv-line[data-idx=\"{lo + 3}\"]').getBoundingClientRect().top")
                self.assertAlmostEqual(after, top, delta=1)


if __name__ == "__main__":
    unittest.main()

"""The real window driven through WebDriver: the page loads from the embedded files, calls commands
and receives events through the web view's bridge, the content security policy and the navigation
policy refuse what they must, and the global shortcut and the tray's meeting item reach the page."""
import json
import os
import subprocess
import textwrap
import unittest

from desktop_session import DONE_FIRST_RUN, WindowTestCase, free_port, wait_for
from tray_client import TrayMenu
from x11_window import find_window, grab, is_viewable, request_close, window_rect

# Records the events the shell hands the page, beside the page's own transport.
RECORD_EVENTS = """
if (!window.__recorded) {
  window.__recorded = [];
  const pass = window.__QUORVEL_RECEIVE__;
  window.__QUORVEL_RECEIVE__ = (m) => {
    const message = typeof m === "string" ? JSON.parse(m) : m;
    if (message.type === "event") window.__recorded.push(message);
    pass(m);
  };
}
return true;
"""


class Window(WindowTestCase):
    # The desktop prefers dark colours; a private sound server lets the program record (silence).
    session_options = {"tray_host": True, "portal_scheme": 1, "pulse": True}

    @classmethod
    def prepare(cls):
        install_fake_browser(cls.session)

    @classmethod
    def started(cls):
        cls.driver.execute(RECORD_EVENTS)
        # Two frames after the start, whatever the page refused so far is logged.
        cls.driver.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
        cls.start_log = cls.session_log()

    def listen(self, event):
        answer = self.driver.bridge({"type": "listen", "event": event})
        self.assertTrue(answer["ok"], answer)

    def recorded(self, event):
        return [m["payload"] for m in self.driver.execute("return window.__recorded") if m["event"] == event]

    def test_the_page_loads_from_the_program_and_calls_the_backend(self):
        self.assertEqual(self.driver.cmd("GET", "/title"), "Quorvel")
        self.assertEqual(self.driver.cmd("GET", "/url"), "quorvel-app://main/index.html")
        config = self.driver.invoke("get_config")
        self.assertTrue(config["ok"], config)
        self.assertEqual(config["value"]["mcp_port"], 8730)
        self.assertEqual(self.driver.invoke("nope"), {"type": "result", "id": self.driver.next_message, "ok": False,
                                                       "error": "Command nope not found"})
        self.assertEqual(self.driver.invoke("plugin:window|minimize")["error"],
                         "Command plugin:window|minimize not allowed by ACL")
        self.assertEqual(self.driver.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"})["error"],
                         "Not allowed to open url file:///etc/passwd")
        # A missing script is a 404, never the entry page.
        statuses = self.driver.execute_async("""
const done = arguments[0];
Promise.all(["/assets/missing-x.js", "/index.html", "/settings"].map((p) => fetch(p).then((r) => r.status)))
  .then(done, (e) => done(String(e)));""")
        self.assertEqual(statuses, [404, 200, 200])
        # Nothing the page itself does meets the content security policy.
        self.assertNotIn("SECURITY ERROR", self.start_log)

    def test_events_reach_the_page_that_listens(self):
        self.listen("capture:changed")
        paused = self.driver.invoke("capture_pause", {"untilMs": None})
        self.assertTrue(paused["ok"], paused)
        changes = wait_for(lambda: self.recorded("capture:changed"), what="capture:changed")
        self.assertEqual(changes[-1]["suspended"]["kind"], "manual")
        self.assertTrue(self.driver.invoke("capture_resume")["ok"])
        wait_for(lambda: self.recorded("capture:changed")[-1]["suspended"] is None, what="the resume")

    def test_the_content_security_policy_refuses_foreign_and_inline_code(self):
        port = free_port()
        refused = self.driver.execute_async(textwrap.dedent(f"""
            const done = arguments[0];
            const directives = [];
            document.addEventListener("securitypolicyviolation", (e) => directives.push(e.effectiveDirective));
            const inline = document.createElement("script");
            inline.textContent = "window.__inlineRan = true";
            document.body.append(inline);
            let evalError = null;
            try {{ eval("1 + 1"); }} catch (e) {{ evalError = e.name; }}
            const img = new Image();
            img.src = "http://127.0.0.1:{port}/tracker.png";
            const frame = document.createElement("iframe");
            frame.src = "quorvel-app://main/index.html";
            document.body.append(frame);
            fetch("http://127.0.0.1:{port}/data").catch(() => {{}});
            setTimeout(() => done({{ inlineRan: !!window.__inlineRan, evalError, directives: [...new Set(directives)].sort() }}), 800);
        """))
        self.assertFalse(refused["inlineRan"])
        self.assertEqual(refused["evalError"], "EvalError")
        for directive in ["connect-src", "frame-src", "img-src", "script-src-elem"]:
            self.assertIn(directive, refused["directives"])

    def test_navigation_away_is_refused_and_clicked_links_open_in_the_browser(self):
        port = free_port()
        self.driver.execute(f"location.href = 'http://127.0.0.1:{port}/away'")
        self.driver.execute_async("setTimeout(arguments[0], 500)")
        self.assertEqual(self.driver.cmd("GET", "/url"), "quorvel-app://main/index.html")
        for target in ["", "_blank"]:
            self.driver.execute(f"""
                const a = document.createElement("a");
                a.id = "out{target}"; a.href = "https://quorvel.app/docs/{target or 'same'}"; a.target = "{target}";
                a.textContent = "docs"; document.body.prepend(a);""")
            element = self.driver.cmd("POST", "/element", {"using": "css selector", "value": f"#out{target}"})
            self.driver.cmd("POST", f"/element/{list(element.values())[0]}/click", {})
        opened = wait_for(lambda: browser_opened(self.session) if len(browser_opened(self.session)) == 2 else None,
                          what="the browser to be asked twice")
        self.assertEqual(sorted(opened), ["https://quorvel.app/docs/_blank", "https://quorvel.app/docs/same"])
        self.assertEqual(self.driver.cmd("GET", "/url"), "quorvel-app://main/index.html")

    def test_the_appearance_setting_and_the_desktops_scheme_colour_the_page(self):
        dark = "return matchMedia('(prefers-color-scheme: dark)').matches"
        # "system" follows the desktop, dark here, also when the desktop changes its mind.
        self.assertTrue(self.driver.execute(dark))
        self.session.set_desktop_scheme(2)
        wait_for(lambda: self.driver.execute(dark) is False, what="the page to turn light")
        for appearance, expected in [("dark", True), ("light", False), ("system", False)]:
            answer = self.driver.invoke("set_config", {"patch": {"appearance": appearance}})
            self.assertTrue(answer["ok"], answer)
            wait_for(lambda: self.driver.execute(dark) is expected, what=f"the {appearance} appearance")
        self.session.set_desktop_scheme(1)
        wait_for(lambda: self.driver.execute(dark) is True, what="the page to follow the desktop to dark")

    def test_every_change_of_colours_leaves_the_page_drawn_in_the_window(self):
        # What the screen shows, not what the web view reports: a window that stopped painting
        # shows one flat colour whatever the page's styles say.
        window = wait_for(lambda: find_window(self.session.env), what="the window")
        dark = "return matchMedia('(prefers-color-scheme: dark)').matches"
        for appearance, expected in [("light", False), ("dark", True), ("light", False), ("system", True)]:
            answer = self.driver.invoke("set_config", {"patch": {"appearance": appearance}})
            self.assertTrue(answer["ok"], answer)
            wait_for(lambda: self.driver.execute(dark) is expected, what=f"the {appearance} appearance")
            label = self.driver.execute("""
                const el = document.querySelector('.qv-rail-foot button .qv-btn-label');
                const r = el.getBoundingClientRect();
                return {x: r.left, y: r.top, w: r.width, h: r.height, ink: getComputedStyle(el).color};""")
            ink = tuple(int(v) for v in label["ink"][label["ink"].index("(") + 1:-1].split(",")[:3])

            def drawn():
                x, y, width, height = window_rect(self.session.env, window)
                shot = grab(self.session.env, x, y, width, height)
                text = shot.crop(int(label["x"]), int(label["y"]), int(label["w"]), int(label["h"]))
                near_ink = any(sum(abs(a - b) for a, b in zip(p, ink)) < 60 for p in text.colours())
                return shot if len(shot.colours()) > 100 and near_ink else None
            wait_for(drawn, what=f"the window to show the page after the {appearance} appearance")

    def test_a_hidden_window_is_sent_no_audio_levels(self):
        # Sound to measure: silence is sent once, and only once.
        self.session.play_noise()
        self.listen("audio:level")
        window = wait_for(lambda: find_window(self.session.env), what="the window")
        wait_for(lambda: len(self.recorded("audio:level")) >= 3, what="audio levels while the window shows")
        request_close(self.session.env, window)
        wait_for(lambda: not is_viewable(self.session.env, window), what="the window to hide")
        # One level may already be on its way; after that, none.
        self.driver.execute_async("setTimeout(arguments[0], 300)")
        hidden_from = len(self.recorded("audio:level"))
        self.driver.execute_async("setTimeout(arguments[0], 1500)")
        self.assertEqual(len(self.recorded("audio:level")), hidden_from)
        tray = TrayMenu(self.session)
        try:
            tray.click("Show window")
        finally:
            tray.close()
        wait_for(lambda: len(self.recorded("audio:level")) >= hidden_from + 3, what="audio levels once it shows again")

    def test_the_window_keeps_its_size_limits(self):
        rect = self.driver.cmd("GET", "/window/rect")
        self.assertEqual((rect["width"], rect["height"]), (1100, 720))
        small = self.driver.cmd("POST", "/window/rect", {"width": 500, "height": 300})
        self.assertGreaterEqual(small["width"], 800)
        self.assertGreaterEqual(small["height"], 500)
        self.driver.cmd("POST", "/window/rect", {"width": 1100, "height": 720})

    def test_the_language_select_names_every_language_as_chromium_does(self):
        # The list Chromium shows (frontend/e2e/settings.e2e.ts reads the same file).
        with open(os.path.join(os.path.dirname(__file__), "../fixtures/ui_language_autonyms.json")) as f:
            expected = [list(pair) for pair in json.load(f)]
        self.driver.execute("document.querySelector('.qv-rail-foot [data-act=\"settings\"]').click()")
        select = "document.querySelector('qv-select[data-field=\"ui-language\"]')"
        options = wait_for(lambda: self.driver.execute(
            f"const s = {select}; return s && s.options.map((o) => [o.value, o.label])"), what="the language select")
        self.driver.execute("document.querySelector('dialog.qv-settings-dialog').close()")
        self.assertEqual(options[0][0], "system")
        self.assertEqual(options[1:], expected)

    def test_the_shortcut_and_the_tray_meeting_item_reach_the_page(self):
        self.listen("shortcut:span")
        before = len(self.recorded("shortcut:span"))
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+alt+shift+m"], env=self.session.env, check=True)
        wait_for(lambda: len(self.recorded("shortcut:span")) == before + 1, what="shortcut:span from the key")
        tray = TrayMenu(self.session)
        try:
            # The key started a meeting in the page, which tells the backend that the item now saves it.
            wait_for(lambda: "Save the meeting" in tray.labels(), what="the tray's save item")
            tray.click("Save the meeting")
        finally:
            tray.close()
        wait_for(lambda: len(self.recorded("shortcut:span")) == before + 2, what="shortcut:span from the tray")
        self.assertEqual(self.recorded("shortcut:span")[-1], None)

    @classmethod
    def session_log(cls):
        with open(os.path.join(cls.session.tmp, "webdriver.log"), errors="replace") as f:
            return f.read()


def install_fake_browser(session):
    """Makes a script that writes each address it gets the user's web browser."""
    apps = os.path.join(session.home, ".local/share/applications")
    os.makedirs(apps, exist_ok=True)
    record = os.path.join(session.tmp, "browser.txt")
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Browser\nExec=/bin/sh -c 'echo \"$0\" >> {record}' %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    os.makedirs(os.path.join(session.home, ".config"), exist_ok=True)
    with open(os.path.join(session.home, ".config/mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
                "x-scheme-handler/http=fake-browser.desktop\n")


def browser_opened(session):
    try:
        with open(os.path.join(session.tmp, "browser.txt")) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


class GermanWindow(WindowTestCase):
    """The window's page in a chosen language: boot fetches that language's module from the embedded
    files by its name, through the program's own scheme and its content security policy."""

    @classmethod
    def prepare(cls):
        cls.session.write_config({**DONE_FIRST_RUN, "ui_language": "de"})

    def test_the_page_draws_the_chosen_languages_texts(self):
        with open(os.path.join(os.path.dirname(__file__), "../../frontend/src/i18n/locales/de.json"), encoding="utf-8") as f:
            texts = json.load(f)
        label = self.driver.execute(
            "return document.querySelector('.qv-rail-foot [data-act=\"settings\"]')?.textContent.trim()")
        self.assertEqual(label, texts["app.settings"])


class WelshWindow(WindowTestCase):
    """WebKitGTK's own date data in a language Chromium's lacks: the month calendar and the clock are
    Welsh, from the engine or the page's table, never English."""

    @classmethod
    def prepare(cls):
        cls.session.write_config({**DONE_FIRST_RUN, "ui_language": "cy"})

    def test_the_calendar_names_the_month_and_weekdays_in_welsh(self):
        with open(os.path.join(os.path.dirname(__file__), "../../frontend/src/i18n/calendar_names.ts"), encoding="utf-8") as f:
            row = next(line for line in f if line.startswith("  cy: "))
        names = json.loads(row[len("  cy: "):].rstrip().rstrip(","))
        shown = wait_for(lambda: self.driver.execute(
            "const t = document.querySelector('.qv-cal-title'); return t && [t.textContent,"
            " [...document.querySelectorAll('.qv-cal-wd')].map((w) => w.textContent), new Date().getMonth(), new Date().getFullYear()]"),
            what="the month calendar")
        title, weekdays, month, year = shown
        self.assertEqual(title, names["months"][month].replace("{year}", str(year)))
        self.assertTrue(set(weekdays) <= set(names["weekdays"]), weekdays)
        self.assertEqual(len(weekdays), 7)


class MicrophoneChoice:
    """Choosing a microphone in the settings moves the recording to it at once, as the sound server
    shows it, in the page's language. Mixed into a window test per language."""

    session_options = {"pulse": True}
    language = "en"

    @classmethod
    def prepare(cls):
        cls.session.write_config({**DONE_FIRST_RUN, "ui_language": cls.language})

    def recorded_sources(self):
        """The names of the sources the program records from, as the sound server lists them."""
        def short(kind):
            out = subprocess.run(["pactl", "list", "short", kind], env=self.session.env, capture_output=True,
                                 text=True, check=True).stdout
            return [line.split("\t") for line in out.splitlines() if line]
        names = {row[0]: row[1] for row in short("sources")}
        return sorted(names.get(row[1], row[1]) for row in short("source-outputs"))

    def test_a_chosen_microphone_records_at_once(self):
        with open(os.path.join(os.path.dirname(__file__), f"../../frontend/src/i18n/locales/{self.language}.json"),
                  encoding="utf-8") as f:
            texts = json.load(f)
        wait_for(lambda: "headset" in self.recorded_sources(), 20, "the recording from the default microphone")
        self.driver.execute("document.querySelector('.qv-rail-foot [data-act=\"settings\"]').click()")
        nav = "document.querySelector('dialog.qv-settings-dialog[open] [data-nav=\"recording\"]')"
        wait_for(lambda: self.driver.execute(f"return !!{nav}"), what="the settings dialog")
        self.driver.execute(f"{nav}.click()")
        select = "document.querySelector('qv-select[data-field=\"mic\"]')"
        wait_for(lambda: self.driver.execute(f"return {select}?.options.some((o) => o.value === 'USB microphone')"),
                 what="the microphone list")
        self.assertEqual(self.driver.execute(f"return {select}.getAttribute('aria-label')"), texts["settings.audio.microphone"])
        self.driver.execute(f"{select}.querySelector('.qv-select-trigger').click()")
        self.driver.execute(f"[...{select}.querySelectorAll('.qv-popover-item')]"
                            ".find((b) => b.textContent.trim() === 'USB microphone').click()")
        wait_for(lambda: "usb" in self.recorded_sources() and "headset" not in self.recorded_sources(), 15,
                 "the recording from the chosen microphone")
        with open(os.path.join(self.session.data, "config.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["mic_device"], "USB microphone")
        self.driver.execute("document.querySelector('dialog.qv-settings-dialog').close()")


class GermanMicrophoneChoice(MicrophoneChoice, WindowTestCase):
    language = "de"


class RussianMicrophoneChoice(MicrophoneChoice, WindowTestCase):
    language = "ru"


if __name__ == "__main__":
    unittest.main()

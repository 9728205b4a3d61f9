#!/usr/bin/python3
"""Takes the screens of the window for docs/screens from the screen itself (what the X server shows,
not what the web view reports), light and dark: the main view with today's lines and a span, and
the same at the smallest size with the span's panel open. With a language code as argument
(`screens.py ru`) the page is in that language and the files are named window-<code>-….

Run by hand on a built tree (QUORVEL_BUILD_DIR, default build/); not a test.
"""
import json
import os
import sys
import time
from datetime import datetime, timedelta

from desktop_session import DONE_FIRST_RUN, Session, WebDriver, wait_for
from x11_window import find_window, grab, window_rect

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../docs/screens")

SAYINGS = ["Good morning, can everyone hear me?", "Let's start with the numbers from last week.",
           "The release moved to Thursday because of the migration.", "I can take the follow-up with the design team.",
           "We still need sign-off from legal on the wording.", "Marketing wants the figures by Friday at the latest.",
           "Does anyone have concerns about the new schedule?", "I'll write it up and share the notes after the call."]


def write_today(session, count=24):
    """Today's lines, a minute apart, the last a few minutes ago; answers their times."""
    now = datetime.now().astimezone().replace(microsecond=0)
    start = max(now.replace(hour=0, minute=0, second=1), now - timedelta(minutes=count + 3))
    lines = [{"t": (start + timedelta(minutes=i)).isoformat(), "d": 2000, "text": SAYINGS[i % len(SAYINGS)]}
             for i in range(count)]
    folder = os.path.join(session.home, "Documents", "Quorvel")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, lines[0]["t"][:10] + ".jsonl"), "w") as f:
        f.writelines(json.dumps(line) + "\n" for line in lines)
    return [line["t"] for line in lines]


def settle(driver):
    driver.execute_async("const done = arguments[0]; setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(done)), 600);")
    time.sleep(0.5)


def shoot(session, driver, name):
    window = wait_for(lambda: find_window(session.env), what="the window")
    settle(driver)
    path = os.path.join(OUT, name)
    grab(session.env, *window_rect(session.env, window)).save_png(path)
    print(path)


def main(language=None):
    os.makedirs(OUT, exist_ok=True)
    prefix = f"window-{language}-" if language else "window-"
    # A private sound server, so that the recorder runs and the live row shows.
    with Session(tray_host=True, pulse=True) as session:
        session.write_config({**DONE_FIRST_RUN, **({"ui_language": language} if language else {})})
        times = write_today(session)
        driver = WebDriver(session).start()
        try:
            driver.wait_started()
            saved = driver.invoke("save_span", {"start": times[8], "end": times[13], "title": "Release planning",
                                                "notes": "", "eventId": None})
            if not saved.get("ok"):
                sys.exit(f"save_span failed: {saved}")
            find_span = "return document.querySelector('qv-app').container.get('SpansModel').spans.find((s) => s.title === 'Release planning')?.id"
            # The page lists spans anew after its own saves; this one it did not make.
            driver.execute("document.querySelector('qv-app').container.get('SpansModel').refresh()")
            wait_for(lambda: driver.execute(find_span), what="the span in the page")
            for appearance in ["light", "dark"]:
                answer = driver.invoke("set_config", {"patch": {"appearance": appearance}})
                if not answer.get("ok"):
                    sys.exit(f"set_config failed: {answer}")
                expected = appearance == "dark"
                wait_for(lambda: driver.execute("return matchMedia('(prefers-color-scheme: dark)').matches") == expected)
                driver.cmd("POST", "/window/rect", {"width": 1100, "height": 720})
                driver.execute("document.querySelector('qv-app').container.get('UiModel').closePanel()")
                shoot(session, driver, f"{prefix}{appearance}.png")
                driver.cmd("POST", "/window/rect", {"width": 800, "height": 500})
                driver.execute("document.querySelector('qv-app').container.get('SpansModel').openDetail(arguments[0])",
                               driver.execute(find_span))
                shoot(session, driver, f"{prefix}panel-{appearance}-800x500.png")
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)

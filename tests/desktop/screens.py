#!/usr/bin/python3
"""Takes the screens of the window for docs/screens: the page in the real window, light and dark.

Run by hand on a built tree (QUORVEL_BUILD_DIR, default build/); not a test.
"""
import os
import sys

from desktop_session import Session, WebDriver, wait_for

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../docs/screens")


def main():
    os.makedirs(OUT, exist_ok=True)
    with Session(tray_host=True) as session:
        driver = WebDriver(session).start()
        try:
            driver.wait_started()
            for appearance in ["light", "dark"]:
                answer = driver.invoke("set_config", {"patch": {"appearance": appearance}})
                if not answer.get("ok"):
                    sys.exit(f"set_config failed: {answer}")
                expected = appearance == "dark"
                wait_for(lambda: driver.execute("return matchMedia('(prefers-color-scheme: dark)').matches") == expected)
                path = os.path.join(OUT, f"window-{appearance}.png")
                driver.screenshot(path)
                print(path)
        finally:
            driver.quit()


if __name__ == "__main__":
    main()

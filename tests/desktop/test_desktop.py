"""The program on a desktop without WebDriver: its tray as a tray host sees it, quorvel:// links from
later starts, notifications as a notification server receives them, and the files that register it
with the desktop."""
import configparser
import json
import os
import signal
import subprocess
import unittest

from desktop_session import DONE_FIRST_RUN, PROGRAM, WAIT, Session, read_json_lines, wait_for
from tray_client import TrayMenu
from x11_window import find_window, icon_sizes, is_viewable, request_close

RECORDING = ["Pause recording", "Start a meeting", "-", "Show window", "-", "Quit"]
PAUSED = ["Resume recording", "Start a meeting", "-", "Show window", "-", "Quit"]


class RunningProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session(tray_host=True, notifications=True).__enter__()
        cls.session.start_program()
        cls.tray = TrayMenu(cls.session)

    @classmethod
    def tearDownClass(cls):
        cls.tray.close()
        cls.session.close()

    def setUp(self):
        # Each test starts from running capture.
        if self.tray.labels()[0] != RECORDING[0]:
            self.tray.click(self.tray.labels()[0])
        self.tray.wait_for_labels(RECORDING)
        self.notifications_seen = len(read_json_lines(self.session.notify_file))

    def new_notifications(self):
        return read_json_lines(self.session.notify_file)[self.notifications_seen:]

    def test_the_menu_follows_capture_and_its_clicks_reach_the_program(self):
        self.assertEqual(self.tray.item["Title"], "Quorvel")
        self.assertEqual(self.tray.item["IconName"], "com.orbelmistra.quorvel")
        theme = str(self.tray.item["IconThemePath"])
        for folder in ["16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"]:
            icon = os.path.join(theme, f"hicolor/{folder}/apps/com.orbelmistra.quorvel.png")
            self.assertTrue(os.path.isfile(icon), icon)
        self.assertTrue(os.path.isfile(os.path.join(theme, "hicolor/scalable/apps/com.orbelmistra.quorvel.svg")))
        # The window offers the desktop the small sizes and the large.
        window = wait_for(lambda: find_window(self.session.env), what="the window")
        self.assertEqual(icon_sizes(self.session.env, window),
                         [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)])
        pause_menu = self.tray.find("Pause recording")
        # No calendar is connected, so there is no next meeting to pause until.
        self.assertEqual(self.tray.labels(pause_menu), ["For 15 minutes", "For 30 minutes", "For an hour",
                                                        "Until next meeting (off)", "Until tomorrow", "Until I resume"])
        self.tray.click("For 15 minutes", pause_menu)
        self.tray.wait_for_labels(PAUSED)
        self.tray.click("Resume recording")
        self.tray.wait_for_labels(RECORDING)
        # The tray shows no notification for what it did itself.
        self.assertEqual(self.new_notifications(), [])

    def test_a_second_start_hands_its_link_to_the_running_program(self):
        second = self.session.run("quorvel://pause?minutes=5")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.tray.wait_for_labels(PAUSED)
        self.session.wait_for_log("quorvel:// link: pause, 5 minutes")
        wait_for(self.new_notifications, what="the paused notification")
        self.assertEqual(self.new_notifications()[0]["summary"], "Recording paused")
        self.assertEqual(self.new_notifications()[0]["body"],
                         "An quorvel:// link paused recording. The microphone is off.")
        self.assertEqual(self.new_notifications()[0]["app"], "Quorvel")
        # Pausing again only moves the resume time: nothing more is shown.
        self.assertEqual(self.session.run("quorvel://pause").returncode, 0)
        self.session.wait_for_log("quorvel:// link: pause\n")
        self.assertEqual(self.session.run("quorvel:resume").returncode, 0)
        self.tray.wait_for_labels(RECORDING)
        wait_for(lambda: len(self.new_notifications()) == 2, what="the resumed notification")
        self.assertEqual(self.new_notifications()[1]["summary"], "Recording resumed")
        # Links are logged by their action only.
        self.assertNotIn("minutes=5", self.session.log())

    @unittest.skipUnless(os.geteuid() == 0, "starting the program as another user needs root")
    def test_a_start_as_another_user_reaches_nothing(self):
        logged = len(self.session.log())
        os.chmod(self.session.tmp, 0o755)
        try:
            other = self.session.run("quorvel://pause", user="nobody")
        finally:
            os.chmod(self.session.tmp, 0o700)
        self.assertNotEqual(other.returncode, 0)
        self.assertEqual(self.tray.labels(), RECORDING)
        self.assertNotIn("quorvel:// link", self.session.log()[logged:])

    def test_closing_the_window_hides_it_and_the_tray_brings_it_back(self):
        window = wait_for(lambda: find_window(self.session.env), what="the window")
        wait_for(lambda: is_viewable(self.session.env, window), what="the window to show")
        request_close(self.session.env, window)
        wait_for(lambda: not is_viewable(self.session.env, window), what="the window to hide")
        # Hidden, not closed: capture and the tray go on, and the size was kept.
        self.assertIsNone(self.session.program.poll())
        with open(os.path.join(self.session.data, "window-state.json")) as f:
            state = json.load(f)
        self.assertEqual((state["main"]["width"], state["main"]["height"]), (1100, 720))
        self.tray.click("Show window")
        wait_for(lambda: is_viewable(self.session.env, window), what="the window to come back")
        # So does a plain second start.
        request_close(self.session.env, window)
        wait_for(lambda: not is_viewable(self.session.env, window), what="the window to hide again")
        self.assertEqual(self.session.run().returncode, 0)
        wait_for(lambda: is_viewable(self.session.env, window), what="the window to come back again")

    def test_the_program_is_registered_for_links_and_to_start_at_login(self):
        home = self.session.home
        handler = configparser.ConfigParser(interpolation=None)
        handler.read(os.path.join(home, ".local/share/applications/com.orbelmistra.quorvel.desktop"))
        self.assertEqual(handler["Desktop Entry"]["Exec"], f"{os.path.realpath(PROGRAM)} %u")
        self.assertEqual(handler["Desktop Entry"]["MimeType"], "x-scheme-handler/quorvel;")
        defaults = configparser.ConfigParser(interpolation=None)
        defaults.read(os.path.join(home, ".config/mimeapps.list"))
        self.assertEqual(defaults["Default Applications"]["x-scheme-handler/quorvel"],
                         "com.orbelmistra.quorvel.desktop")
        autostart = configparser.ConfigParser(interpolation=None)
        autostart.read(os.path.join(home, ".config/autostart/com.orbelmistra.quorvel.desktop"))
        self.assertEqual(autostart["Desktop Entry"]["Exec"], os.path.realpath(PROGRAM))
        # The desktop's own handler lookup finds the program for the scheme.
        found = subprocess.run(["/usr/bin/python3", "-c",
                                "from gi.repository import Gio; print(Gio.AppInfo.get_default_for_uri_scheme('quorvel').get_id())"],
                               env=self.session.env, capture_output=True, text=True)
        self.assertEqual(found.stdout.strip(), "com.orbelmistra.quorvel.desktop", found.stderr)


class Quitting(unittest.TestCase):
    def test_without_a_tray_host_closing_the_window_quits_after_one_warning(self):
        with Session(notifications=True) as session:
            program = session.start_program()
            window = wait_for(lambda: find_window(session.env), what="the window")
            wait_for(lambda: is_viewable(session.env, window), what="the window to show")
            request_close(session.env, window)
            self.assertEqual(program.wait(WAIT), 0)
            self.assertEqual(session.log().count("no tray host"), 1, session.log())
            self.assertTrue(os.path.exists(os.path.join(session.data, "window-state.json")))

    def test_a_tray_host_too_busy_to_answer_leaves_the_window_hidden_not_the_program_ended(self):
        with Session(tray_host=True) as session:
            program = session.start_program()
            TrayMenu(session).close()
            window = wait_for(lambda: find_window(session.env), what="the window")
            wait_for(lambda: is_viewable(session.env, window), what="the window to show")
            os.kill(session.tray_helper.pid, signal.SIGSTOP)
            try:
                request_close(session.env, window)
                wait_for(lambda: not is_viewable(session.env, window), what="the window to go")
            finally:
                os.kill(session.tray_helper.pid, signal.SIGCONT)
            # Still running, and the tray brings the window back.
            tray = TrayMenu(session)
            try:
                tray.click("Show window")
            finally:
                tray.close()
            wait_for(lambda: is_viewable(session.env, window), what="the window to come back")
            self.assertIsNone(program.poll())
            self.assertNotIn("no tray host", session.log())

    def test_the_desktop_entrys_quit_action_ends_the_running_program(self):
        with Session(tray_host=True) as session:
            program = session.start_program()
            TrayMenu(session).close()
            # As a desktop's launcher runs it: the action of the entry the program wrote.
            launched = subprocess.run(
                ["/usr/bin/python3", "-c", "from gi.repository import Gio; import sys; "
                 "info = Gio.DesktopAppInfo.new('com.orbelmistra.quorvel.desktop'); "
                 "print(info.list_actions(), info.get_action_name('Quit')); info.launch_action('Quit', None)"],
                env=session.env, capture_output=True, text=True)
            self.assertEqual(launched.stdout.strip(), "['Quit'] Quit", launched.stderr)
            self.assertEqual(program.wait(WAIT), 0)
            self.assertNotIn("no tray host", session.log())
            # With nothing running, the action starts nothing.
            again = session.run("--quit")
            self.assertEqual((again.returncode, again.stderr), (0, "quorvel: Quorvel is not running\n"))

    def test_the_tray_quit_item_ends_the_program_and_everything_it_started(self):
        with Session(tray_host=True) as session:
            program = session.start_program()
            tray = TrayMenu(session)
            wait_for(lambda: child_processes(program.pid), what="the web processes")
            tray.click("Quit")
            self.assertEqual(program.wait(WAIT), 0)
            tray.close()
            wait_for(lambda: not group_members(program.pid), what="the web processes to end")


LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../frontend/src/i18n/locales")


def catalogue(code):
    """The page's catalogue of a language, which the program carries too."""
    with open(os.path.join(LOCALES, f"{code}.json"), encoding="utf-8") as f:
        return json.load(f)


class Languages(unittest.TestCase):
    """The tray, the link notifications and the desktop entry speak the language the settings choose,
    or the system's when they follow it."""

    def check_program_speaks(self, system_locale, ui_language, code):
        texts = catalogue(code)
        with Session(tray_host=True, notifications=True) as session:
            session.env["LANG"] = system_locale
            session.write_config({**DONE_FIRST_RUN, "ui_language": ui_language})
            session.start_program()
            tray = TrayMenu(session)
            try:
                tray.wait_for_labels([texts["tray.pause"], texts["tray.meetingStart"], "-", texts["tray.showWindow"],
                                      "-", texts["tray.quit"]])
                self.assertEqual(session.run("quorvel://pause").returncode, 0)
                self.assertEqual(session.run("quorvel://resume").returncode, 0)
                shown = wait_for(lambda: (lambda n: n if len(n) == 2 else None)(read_json_lines(session.notify_file)),
                                 what="two notifications")
                self.assertEqual([(n["summary"], n["body"]) for n in shown], [
                    (texts["notification.linkPaused.title"], texts["notification.linkPaused.body"]),
                    (texts["notification.linkResumed.title"], texts["notification.linkResumed.body"]),
                ])
            finally:
                tray.close()
            # The launcher's Quit action is named in the system's language.
            entry = configparser.ConfigParser(interpolation=None)
            entry.read(os.path.join(session.home, ".local/share/applications/com.orbelmistra.quorvel.desktop"))
            system_texts = catalogue(system_locale.split("_")[0]) or {}
            self.assertEqual(entry["Desktop Action Quit"]["Name"], system_texts.get("tray.quit", "Quit"))

    def test_the_systems_language_when_the_setting_follows_it(self):
        self.check_program_speaks("de_DE.UTF-8", "system", "de")

    def test_the_chosen_language_over_the_systems(self):
        self.check_program_speaks("de_DE.UTF-8", "cy", "cy")

    def test_a_chosen_language_without_a_catalogue_falls_back_to_the_systems(self):
        self.check_program_speaks("pl_PL.UTF-8", "xx", "pl")


def child_processes(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return out.split()


def group_members(pgid):
    out = subprocess.run(["ps", "-o", "pid=", "-g", str(pgid)], capture_output=True, text=True).stdout
    return out.split()


if __name__ == "__main__":
    unittest.main()

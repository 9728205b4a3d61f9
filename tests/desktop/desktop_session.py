"""A desktop for one test: its own X server (Xvfb, display chosen by the server), its own session
bus, a scratch home, and on request a fake tray host and a notification recorder on that bus.
Everything it starts is stopped and reaped when the session closes.

The program under test is build/quorvel; the WebDriver client drives its window through
WebKitWebDriver. Every answer and event the program gives its page goes to a wire log that the
session checks against the page's contract (build/quorvel-contract-check) when it closes.
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.environ.get("QUORVEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(BUILD, "quorvel")
CONTRACT_CHECK = os.path.join(BUILD, "quorvel-contract-check")
# The Debian interpreter that has the D-Bus bindings.
PYTHON = "/usr/bin/python3"


def read_line(fd, timeout):
    """Reads one line from a pipe the child writes into, or fails after `timeout` seconds."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError("no answer on the pipe")
        chunk = os.read(fd, 256)
        if not chunk:
            raise RuntimeError("the pipe closed before a line")
        data += chunk
    return data.decode().strip()


# A wait ends only a test that is stuck: the condition is still what is checked, and a window or a
# web process may take many seconds to come on two processors that other work wants.
WAIT = 60.0


def wait_for(predicate, timeout=WAIT, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_json_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


# A private sound server's devices: speakers (whose monitor is the system audio) and two silent
# microphones, the headset the default.
PULSE_SCRIPT = """load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-source source_name=headset description=Headset
load-module module-null-source source_name=usb description="USB microphone"
set-default-sink speakers
set-default-source headset
"""


class Session:
    def __init__(self, tray_host=False, notifications=False, markup=True, portal_scheme=None, pulse=False):
        self.tray_host = tray_host
        # A private PulseAudio daemon, so that the program records (silence) as on a desktop.
        self.pulse = pulse
        self.notifications = notifications
        self.markup = markup
        # The desktop's colour scheme through a settings portal: 0, 1 (dark) or 2 (light).
        self.portal_scheme = portal_scheme
        self.portal = None
        self.children = []
        self.program = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="quorvel-desktop-")
        self.home = os.path.join(self.tmp, "home")
        self.runtime = os.path.join(self.tmp, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.data = os.path.join(self.home, ".local/share/com.orbelmistra.quorvel")

        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                 "-noreset"], pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(xvfb)
        os.close(w)
        self.display = ":" + read_line(r, 20)
        os.close(r)

        r, w = os.pipe()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:dir={self.tmp}",
                                f"--print-address={w}"], pass_fds=[w], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.children.append(bus)
        os.close(w)
        self.bus_address = read_line(r, 20)
        os.close(r)

        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "GDK_BACKEND": "x11",
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "QUORVEL_LOG": "info",
            "QUORVEL_WEBVIEW_CONSOLE": "stdout",
            "PULSE_SERVER": "unix:/nonexistent/quorvel-test",
            "QUORVEL_AUDIO_OPEN_TIMEOUT_MS": "300",
            "QUORVEL_HF_ENDPOINT": "http://127.0.0.1:9",
            "QUORVEL_WIRE_LOG": os.path.join(self.tmp, "wire.jsonl"),
        }
        self.tray_file = os.path.join(self.tmp, "tray.jsonl")
        self.notify_file = os.path.join(self.tmp, "notifications.jsonl")
        if self.tray_host:
            self.tray_helper = self.start_helper("fake_tray_host.py", self.tray_file)
        if self.notifications:
            self.start_helper("fake_notifications.py", self.notify_file, *([] if self.markup else ["--no-markup"]))
        if self.portal_scheme is not None:
            self.portal = self.start_helper("fake_portal.py", str(self.portal_scheme))
        if self.pulse:
            self.start_pulse()

    def start_pulse(self):
        pulse = os.path.join(self.tmp, "pulse")
        os.makedirs(os.path.join(pulse, "run"), mode=0o700)
        socket_path = os.path.join(pulse, "native")
        with open(os.path.join(pulse, "default.pa"), "w") as f:
            f.write(f"load-module module-native-protocol-unix auth-anonymous=1 socket={socket_path}\n{PULSE_SCRIPT}")
        env = {"PATH": self.env["PATH"], "HOME": pulse, "XDG_RUNTIME_DIR": os.path.join(pulse, "run"),
               "XDG_CONFIG_HOME": pulse, "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        log = open(os.path.join(pulse, "pulseaudio.log"), "w")
        daemon = subprocess.Popen(["pulseaudio", "-n", "-F", os.path.join(pulse, "default.pa"), "--daemonize=no",
                                   "--system=false", "--exit-idle-time=-1", "--use-pid-file=false", "--realtime=false",
                                   "--high-priority=false", "--disable-shm=true", "--log-target=stderr"],
                                  env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.children.append(daemon)
        self.env["PULSE_SERVER"] = "unix:" + socket_path
        self.env["QUORVEL_AUDIO_OPEN_TIMEOUT_MS"] = "5000"
        wait_for(lambda: subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0, 20,
                 "the private sound server")

    def play_noise(self):
        """Plays noise into the private sound server's speakers, which the program records as the
        system audio, until the session ends."""
        with open("/dev/urandom", "rb") as random:
            noise = subprocess.Popen(["pacat", "--playback", "--device=speakers", "--format=s16le", "--rate=48000",
                                      "--channels=2", "--volume=16384"], env=self.env, stdin=random,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(noise)
        return noise

    def set_desktop_scheme(self, scheme):
        self.portal.stdin.write(f"{scheme}\n".encode())
        self.portal.stdin.flush()

    def start_helper(self, script, *args):
        helper = subprocess.Popen([PYTHON, os.path.join(HERE, script), *args], env=self.env, stdout=subprocess.PIPE,
                                  stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.children.append(helper)
        if read_line(helper.stdout.fileno(), 20) != "ready":
            raise RuntimeError(f"{script} did not start")
        return helper

    def write_config(self, config):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump(config, f)

    def start_program(self, *args):
        self.program_log = open(os.path.join(self.tmp, "program.log"), "w")
        self.program = subprocess.Popen([PROGRAM, *args], env=self.env, stdout=self.program_log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        return self.program

    def run(self, *args, timeout=20, user=None):
        """Runs the program once more (a second start) and answers the finished process."""
        command = [PROGRAM, *args]
        if user:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=timeout)

    def log(self):
        if not self.program:
            return ""
        self.program_log.flush()
        with open(self.program_log.name, errors="replace") as f:
            return f.read()

    def wait_for_log(self, text, timeout=WAIT):
        return wait_for(lambda: text in self.log(), timeout, repr(text))

    def close(self):
        if self.program and self.program.poll() is None:
            os.killpg(self.program.pid, signal.SIGTERM)
            try:
                self.program.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.program.pid, signal.SIGKILL)
                self.program.wait()
        if self.program:
            # Web processes the program started belong to its process group.
            try:
                os.killpg(self.program.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for child in reversed(self.children):
            if getattr(child, "own_group", False):
                try:
                    os.killpg(child.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
            for stream in (child.stdin, child.stdout):
                if stream:
                    stream.close()
        self.children.clear()
        if getattr(self, "program_log", None):
            self.program_log.close()
        broken = self.broken_contract()
        if getattr(self, "tmp", None):
            shutil.rmtree(self.tmp, ignore_errors=True)
        if broken:
            raise AssertionError("the program broke the page's contract:\n" + broken)

    def broken_contract(self):
        """What the wire log holds against the page's contract; empty when it kept it."""
        wire = getattr(self, "env", {}).get("QUORVEL_WIRE_LOG")
        if not wire or not os.path.exists(wire):
            return ""
        result = subprocess.run([CONTRACT_CHECK, wire], capture_output=True, text=True)
        return "" if result.returncode == 0 else (result.stdout + result.stderr).strip()


# The default settings with the first-run setup done (the first five keys are required in the file).
DONE_FIRST_RUN = {
    "mic_device": "default", "system_audio_enabled": True, "whisper_model": "large-v3-turbo",
    "whisper_language": "auto", "start_at_login": True, "onboarding_done": True, "consent_ack": True,
}


class WebDriver:
    """A WebDriver client for WebKitWebDriver, which starts the program with --automation."""

    BRIDGE = """
const message = arguments[0], done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify(message))
  .then((r) => done(JSON.parse(r)), (e) => done({ rejected: String(e && e.message || e) }));
"""

    def __init__(self, session):
        self.session = session
        self.port = free_port()
        self.log_file = open(os.path.join(session.tmp, "webdriver.log"), "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=session.env,
                                       stdout=self.log_file, stderr=subprocess.STDOUT, start_new_session=True)
        # The program it starts stays in its process group, which the session ends.
        self.driver.own_group = True
        session.children.append(self.driver)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self.ready, what="WebKitWebDriver")
        self.id = None
        self.next_message = 1_000_000

    def ready(self):
        try:
            return self.request("GET", "/status").get("ready")
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read()).get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode(errors='replace')}") from None

    def start(self, *args):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "quorvel",
            "webkitgtk:browserOptions": {"binary": PROGRAM, "args": ["--automation", *args]},
        }}}
        self.id = self.request("POST", "/session", caps)["sessionId"]
        self.request("POST", f"/session/{self.id}/timeouts", {"pageLoad": 5000, "script": 15000})
        return self

    def cmd(self, method, path, body=None):
        return self.request(method, f"/session/{self.id}{path}", body)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def bridge(self, message):
        """Sends one message through the page's bridge and answers the shell's reply."""
        self.next_message += 1
        return self.execute_async(self.BRIDGE, {"id": self.next_message, **message})

    def invoke(self, cmd, args=None):
        return self.bridge({"type": "invoke", "cmd": cmd, "args": args or {}})

    def screenshot(self, path):
        """Saves the window's picture. WebKit answers the request with the next frame it paints, and
        a page at rest paints none, so the page is nudged into one frame while the request waits."""
        import base64
        import threading
        taken = {}

        def take():
            try:
                taken["png"] = self.cmd("GET", "/screenshot")
            except AssertionError as e:
                taken["error"] = e

        request = threading.Thread(target=take)
        request.start()
        time.sleep(0.3)
        # A dot in the colour of the pixel under it: the frame is painted, the picture unchanged.
        self.execute("""
const dot = document.createElement("div");
dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none";
dot.style.background = getComputedStyle(document.documentElement).backgroundColor;
document.documentElement.append(dot);
requestAnimationFrame(() => requestAnimationFrame(() => dot.remove()));""")
        request.join()
        if "error" in taken:
            raise taken["error"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(taken["png"]))

    def program_pid(self):
        """The process of the program this driver started. Other tests on the machine run the same
        binary at the same time, so the binary alone does not tell which process is ours."""
        program = os.path.realpath(PROGRAM)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # The fields after the command name, which may hold spaces and parentheses.
                    parent = int(f.read().rpartition(")")[2].split()[1])
                if parent == self.driver.pid and os.path.realpath(f"/proc/{entry}/exe") == program:
                    return int(entry)
            except (OSError, ValueError, IndexError):
                continue
        return None

    def quit(self):
        if self.id:
            try:
                self.request("DELETE", f"/session/{self.id}", timeout=20)
            finally:
                self.id = None

    def wait_started(self):
        wait_for(lambda: self.execute("return document.querySelector('qv-app')?.dataset.state") == "started", 20,
                 "the page to start")


class WindowTestCase(unittest.TestCase):
    """Tests that share one program window on a desktop of their own. The first-run setup, which
    would cover the window, counts as done."""

    # The options of the desktop's Session.
    session_options = {}

    @classmethod
    def prepare(cls):
        """Runs before the program starts, with the session's home in place."""

    @classmethod
    def started(cls):
        """Runs once the page has started."""

    @classmethod
    def setUpClass(cls):
        cls.session = Session(**cls.session_options).__enter__()
        try:
            cls.session.write_config(DONE_FIRST_RUN)
            cls.prepare()
            cls.driver = WebDriver(cls.session).start()
            cls.driver.wait_started()
            cls.started()
        except BaseException:
            cls.session.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            cls.session.close()

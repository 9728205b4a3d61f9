"""Asks an X11 window to close as a window manager does (a WM_DELETE_WINDOW message), and tells
whether it is mapped. Standard library only: libX11 through ctypes."""
import ctypes
import ctypes.util
import subprocess

_x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def find_window(env):
    """The id of the program's main window: of its windows of class quorvel, the one of a real size
    (GTK's client leader is a 10 x 10 window that is never shown)."""
    out = subprocess.run(["xdotool", "search", "--classname", "^quorvel$"], env=env, capture_output=True,
                         text=True).stdout.split()
    for candidate in out:
        info = subprocess.run(["xwininfo", "-id", candidate], env=env, capture_output=True, text=True).stdout
        width = next((int(line.split(":")[1]) for line in info.splitlines() if line.strip().startswith("Width:")), 0)
        if width >= 200:
            return int(candidate)
    return None


def request_close(env, window):
    display = _x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        raise RuntimeError("cannot open the display")
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = _x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = _x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        _x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        _x11.XFlush(display)
    finally:
        _x11.XCloseDisplay(display)


def is_viewable(env, window):
    out = subprocess.run(["xwininfo", "-id", str(window)], env=env, capture_output=True, text=True).stdout
    return "Map State: IsViewable" in out

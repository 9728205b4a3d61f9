"""Asks an X11 window to close as a window manager does (a WM_DELETE_WINDOW message), tells
whether it is mapped and where, and takes the screen's pixels (what the user sees, not what the web
view says it drew). Standard library only: libX11 through ctypes."""
import ctypes
import ctypes.util
import struct
import subprocess
import zlib

_x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]


_x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                    ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong))]
_x11.XFree.argtypes = [ctypes.c_void_p]


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, then its functions (destroy_image frees it).
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
                ("create_image", ctypes.c_void_p), ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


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


def window_rect(env, window):
    """The window's place and size on the screen: (x, y, width, height)."""
    out = subprocess.run(["xwininfo", "-id", str(window)], env=env, capture_output=True, text=True).stdout
    fields = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]), int(fields["Width"]),
            int(fields["Height"]))


class Picture:
    """Pixels of the screen as the X server holds them: rows of (r, g, b)."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def colours(self):
        return {self.rgb[i:i + 3] for i in range(0, len(self.rgb), 3)}

    def crop(self, x, y, width, height):
        rows = [self.rgb[((y + r) * self.width + x) * 3:((y + r) * self.width + x + width) * 3] for r in range(height)]
        return Picture(width, height, b"".join(rows))

    def save_png(self, path):
        raw = b"".join(b"\0" + self.rgb[r * self.width * 3:(r + 1) * self.width * 3] for r in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def grab(env, x, y, width, height):
    """The screen's pixels in a rectangle (a 24-bit TrueColor screen, as Xvfb's -screen WxHx24)."""
    display = _x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        raise RuntimeError("cannot open the display")
    try:
        image = _x11.XGetImage(display, _x11.XDefaultRootWindow(display), x, y, width, height, 0xFFFFFFFF, 2)
        if not image:
            raise RuntimeError("XGetImage failed")
        img = _XImage.from_address(image)
        try:
            if img.bits_per_pixel != 32:
                raise RuntimeError(f"a screen of {img.bits_per_pixel} bits a pixel")
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            rgb = bytearray(width * height * 3)
            for row in range(height):
                line = data[row * img.bytes_per_line:row * img.bytes_per_line + width * 4]
                # Little-endian BGRX.
                rgb[row * width * 3:(row + 1) * width * 3:3] = line[2::4]
                rgb[row * width * 3 + 1:(row + 1) * width * 3:3] = line[1::4]
                rgb[row * width * 3 + 2:(row + 1) * width * 3:3] = line[0::4]
            return Picture(width, height, bytes(rgb))
        finally:
            img.destroy_image(image)
    finally:
        _x11.XCloseDisplay(display)


def icon_sizes(env, window):
    """The sizes of the icons in the window's _NET_WM_ICON property, in its order."""
    display = _x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        raise RuntimeError("cannot open the display")
    try:
        kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ulong)()
        atom = _x11.XInternAtom(display, b"_NET_WM_ICON", 0)
        # Format-32 properties come as longs; 8 M of them is more than any icon list holds.
        if _x11.XGetWindowProperty(display, window, atom, 0, 1 << 23, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                   ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0 or not data:
            return []
        try:
            sizes, i = [], 0
            while i + 2 <= count.value:
                width, height = data[i], data[i + 1]
                sizes.append((width, height))
                i += 2 + width * height
            return sizes
        finally:
            _x11.XFree(data)
    finally:
        _x11.XCloseDisplay(display)

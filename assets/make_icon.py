#!/usr/bin/env python3
"""Draws the program's icon: a round ink badge with a recording dot and three sound bars.

Writes icon-<size>.png for the sizes desktops ask for (16 to 512 pixels: the window, the tray and
the desktop entries pick theirs), icon.svg (the scalable form of the same drawing) and icon-32.rgba
(the window's default icon: 32 x 32 pixels of 8-bit RGBA, 4,096 bytes). Pure standard library; run
it again only when the artwork changes.
"""
import struct
import zlib
from pathlib import Path

INK = (0x32, 0x2E, 0x27)
PAPER = (0xF4, 0xF0, 0xE8)
RECORDING = (0xE8, 0x55, 0x4D)
SUPER = 4  # supersampling per axis


def coverage(size):
    """Yields (x, y, rgba) for every pixel of a size x size icon."""
    n = size * SUPER
    scale = n / 128.0
    bars = [(54, 44, 84), (70, 34, 94), (86, 50, 78)]  # (x centre, top, bottom) in 128-space
    for y in range(size):
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    px = ((x * SUPER + sx + 0.5) / scale)
                    py = ((y * SUPER + sy + 0.5) / scale)
                    colour = None
                    if (px - 64) ** 2 + (py - 64) ** 2 <= 60 ** 2:
                        colour = INK
                        if (px - 34) ** 2 + (py - 64) ** 2 <= 11 ** 2:
                            colour = RECORDING
                        for cx, top, bottom in bars:
                            half = 5
                            if abs(px - cx) <= half and top <= py <= bottom:
                                colour = PAPER
                            elif (px - cx) ** 2 + (py - top) ** 2 <= half ** 2 or (px - cx) ** 2 + (py - bottom) ** 2 <= half ** 2:
                                colour = PAPER
                    if colour:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            a = acc[3] / (SUPER * SUPER)
            if acc[3]:
                rgb = [round(c / acc[3]) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            yield x, y, (rgb[0], rgb[1], rgb[2], round(a * 255))


def pixels(size):
    out = bytearray(size * size * 4)
    for x, y, rgba in coverage(size):
        i = (y * size + x) * 4
        out[i:i + 4] = bytes(rgba)
    return bytes(out)


def png(size, rgba):
    rows = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def hex_colour(rgb):
    return "#" + "".join(f"{c:02x}" for c in rgb)


def svg():
    bars = [(54, 44, 84), (70, 34, 94), (86, 50, 78)]
    lines = "".join(f'<line x1="{x}" y1="{top}" x2="{x}" y2="{bottom}"/>' for x, top, bottom in bars)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">'
            f'<circle cx="64" cy="64" r="60" fill="{hex_colour(INK)}"/>'
            f'<circle cx="34" cy="64" r="11" fill="{hex_colour(RECORDING)}"/>'
            f'<g stroke="{hex_colour(PAPER)}" stroke-width="10" stroke-linecap="round">{lines}</g></svg>\n')


SIZES = [16, 24, 32, 48, 64, 128, 256, 512]

here = Path(__file__).resolve().parent
for size in SIZES:
    (here / f"icon-{size}.png").write_bytes(png(size, pixels(size)))
(here / "icon.svg").write_text(svg())
(here / "icon-32.rgba").write_bytes(pixels(32))

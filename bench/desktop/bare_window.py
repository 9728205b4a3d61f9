#!/usr/bin/python3
"""The baseline of the desktop bench: a bare WebKitGTK window (GTK 3, WebKit2 4.1, with the program's
web view settings) showing the same built page from a custom scheme, its backend played by the
page's fake backend with the same day. Nothing of the program runs.

Usage: bare_window.py <page folder> <fake-backend.js> <fake options .json>
"""
import json
import mimetypes
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

TYPES = {".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".woff2": "font/woff2",
         ".svg": "image/svg+xml", ".json": "application/json"}


def main():
    page, fake_script, options_file = sys.argv[1:4]
    with open(options_file) as f:
        options = json.load(f)
    with open(fake_script) as f:
        fake = f.read()

    def serve(request):
        path = os.path.normpath(request.get_path()).lstrip("/") or "index.html"
        file = os.path.join(page, path)
        if not os.path.abspath(file).startswith(os.path.abspath(page)) or not os.path.isfile(file):
            request.finish_error(GLib.Error("not found"))
            return
        with open(file, "rb") as f:
            data = GLib.Bytes.new(f.read())
        kind = TYPES.get(os.path.splitext(file)[1]) or mimetypes.guess_type(file)[0] or "application/octet-stream"
        request.finish(Gio.MemoryInputStream.new_from_bytes(data), data.get_size(), kind)

    context = WebKit2.WebContext.new_ephemeral()
    context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
    context.register_uri_scheme("quorvel-app", serve)
    content = WebKit2.UserContentManager()
    for source in [f"window.__QUORVEL_FAKE_OPTIONS__ = {json.dumps(options)};", fake]:
        content.add_script(WebKit2.UserScript.new(source, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                  WebKit2.UserScriptInjectionTime.START, None, None))
    settings = WebKit2.Settings()
    settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    view = WebKit2.WebView(web_context=context, user_content_manager=content, settings=settings)
    window = Gtk.Window(title="bare")
    window.set_default_size(1100, 720)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    view.load_uri("quorvel-app://main/index.html")
    print("ready", flush=True)
    Gtk.main()


if __name__ == "__main__":
    main()

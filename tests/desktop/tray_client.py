"""Reads and clicks the program's tray menu the way a desktop's tray host does: through the item
the program registered with the StatusNotifierWatcher and its dbusmenu."""
import dbus

from desktop_session import WAIT, read_json_lines, wait_for


class TrayMenu:
    def __init__(self, session, timeout=WAIT):
        item = wait_for(lambda: read_json_lines(session.tray_file), timeout, "the tray item to register")[-1]
        self.bus = dbus.bus.BusConnection(session.bus_address)
        props = dbus.Interface(self.bus.get_object(item["service"], item["path"]), dbus.PROPERTIES_IFACE)
        self.item = {k: v for k, v in props.GetAll("org.kde.StatusNotifierItem").items()}
        self.menu = dbus.Interface(self.bus.get_object(item["service"], self.item["Menu"]), "com.canonical.dbusmenu")

    def close(self):
        self.bus.close()

    def entries(self, parent=0):
        """The entries under `parent` as (id, label, enabled, has_children); separators as '-'."""
        _, layout = self.menu.GetLayout(parent, 1, ["label", "type", "enabled", "visible", "children-display"])
        out = []
        for child in layout[2]:
            ident, props, _ = child
            if not props.get("visible", True):
                continue
            if props.get("type") == "separator":
                out.append((int(ident), "-", True, False))
                continue
            out.append((int(ident), str(props.get("label", "")), bool(props.get("enabled", True)),
                        props.get("children-display") == "submenu"))
        return out

    def labels(self, parent=0):
        return [label if enabled else f"{label} (off)" for _, label, enabled, _ in self.entries(parent)]

    def find(self, label, parent=0):
        for ident, text, _, _ in self.entries(parent):
            if text == label:
                return ident
        raise AssertionError(f"no tray entry {label!r} in {self.labels(parent)}")

    def click(self, label, parent=0):
        self.menu.Event(self.find(label, parent), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))

    def wait_for_labels(self, expected, parent=0, timeout=WAIT):
        return wait_for(lambda: self.labels(parent) == expected, timeout,
                        f"tray entries {expected} (now {self.labels(parent)})")

"""A stand-in for the desktop portal's file chooser on a private session bus.

Every OpenFile call is appended to RECORD (one JSON line: title, filters, directory). What it
answers is read from ANSWER at the time of the call: {"path": "/x"} chooses that path,
{"cancel": true} cancels, {"hold": true} keeps the dialog open until ANSWER says otherwise.
Usage: portal_standin.py RECORD ANSWER
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD, ANSWER = sys.argv[1], sys.argv[2]
IFACE = "org.freedesktop.portal.FileChooser"


def answer():
    try:
        with open(ANSWER) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"cancel": True}


def respond_to(bus, sender, path, response, results):
    """The Response signal sent to the caller alone, as the portal does: GTK subscribes to it
    without a match rule."""
    msg = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
    msg.set_destination(sender)
    msg.append(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
    bus.send_message(msg)


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if prop == "version":
            return dbus.UInt32(3, variant_level=1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"version": dbus.UInt32(3)}

    # GIO asks the portal for proxies when GTK_USE_PORTAL is set: no proxy here.
    @dbus.service.method("org.freedesktop.portal.ProxyResolver", in_signature="s", out_signature="as")
    def Lookup(self, uri):
        return ["direct://"]

    @dbus.service.method(IFACE, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        filters = [[str(name), [str(p) for _, p in patterns]] for name, patterns in options.get("filters", [])]
        with open(RECORD, "a") as f:
            f.write(json.dumps({"title": str(title), "filters": filters,
                                "directory": bool(options.get("directory", False))}, ensure_ascii=False) + "\n")
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        def respond():
            got = answer()
            if got.get("hold"):
                return True
            if "path" in got:
                respond_to(self.bus, sender, path, 0, {"uris": dbus.Array(["file://" + got["path"]], signature="s")})
            else:
                respond_to(self.bus, sender, path, 1, {})
            return False

        GLib.timeout_add(50, respond)
        return dbus.ObjectPath(path)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
portal = Portal(bus)
print("ready", flush=True)
GLib.MainLoop().run()

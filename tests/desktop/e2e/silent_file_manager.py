"""A file manager on the session bus that takes every ShowItems call and never answers it.

Prints "ready" once it owns its name, then "asked <uri>" for each call."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"
XML = (f"<node><interface name='{NAME}'><method name='ShowItems'><arg type='as' direction='in'/>"
       "<arg type='s' direction='in'/></method></interface></node>")
held = []


def called(_conn, _sender, _path, _iface, _method, params, invocation):
    held.append(invocation)  # kept, never returned
    print("asked", " ".join(params.unpack()[0]), flush=True)


def bus_acquired(conn, _name):
    conn.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], called, None, None)


def name_acquired(_conn, _name):
    print("ready", flush=True)


def name_lost(_conn, _name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, bus_acquired, name_acquired, name_lost)
GLib.MainLoop().run()

#!/usr/bin/python3
"""A desktop's tray, for tests: owns org.kde.StatusNotifierWatcher on the session bus, as a panel (or GNOME's
AppIndicator extension) does, and answers IsStatusNotifierHostRegistered: true by default, false with
--no-host (a watcher that no host has joined). Items that register are accepted and listed.

Prints one JSON event a line on its standard output: {"event": "ready"} once the name is owned,
{"event": "item", "service": NAME} for each item that registers. Ends on end of input.
"""
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""

host = "--no-host" not in sys.argv[1:]
items = []
loop = GLib.MainLoop()


def say(**event):
    print(json.dumps(event), flush=True)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        # An item names its bus name or its object path (then it lives at the caller's name).
        name = service if not service.startswith("/") else sender + service
        items.append(name)
        conn.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (name,)))
        say(event="item", service=name)
    invocation.return_value(None)


def get_property(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host)
    return GLib.Variant("i", 0)


def on_bus(conn, name):
    conn.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], on_call, get_property, None)


def on_stdin(channel, condition):
    if channel.readline() == "":
        loop.quit()
        return False
    return True


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda conn, name: say(event="ready"), lambda conn, name: (say(event="lost"), loop.quit()))
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()

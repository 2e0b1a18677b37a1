#!/usr/bin/python3
"""A desktop's side of the global shortcuts portal, for tests: implements
org.freedesktop.impl.portal.GlobalShortcuts on the session bus as the desktop would, and is driven through its
standard input, one JSON command a line; it reports what happens on its standard output, one JSON event a line.

Commands:  {"cmd": "activate" | "deactivate", "id": SHORTCUT_ID}
           {"cmd": "assign", "id": SHORTCUT_ID, "trigger": TEXT}   the desktop binds TEXT instead (now and later)
           {"cmd": "refuse", "id": SHORTCUT_ID}                     the desktop leaves it out of the next bindings
Events:    {"event": "ready"}, {"event": "portal", "up": BOOL} (the portal service came or went),
           {"event": "session", "session": PATH},
           {"event": "bound", "session": PATH, "shortcuts": [{"id", "preferred_trigger", "trigger"}...]},
           {"event": "closed", "session": PATH}, {"event": "error", "message": TEXT}
"""
import json
import os
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.impl.portal.desktop.qbtest"
PATH = "/org/freedesktop/portal/desktop"
XML = """
<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

node = Gio.DBusNodeInfo.new_for_xml(XML)
shortcuts_iface = node.lookup_interface("org.freedesktop.impl.portal.GlobalShortcuts")
session_iface = node.lookup_interface("org.freedesktop.impl.portal.Session")

connection = None
sessions = {}  # session path -> {"bound": [(id, preferred)], "registration": id}
assigned = {}  # shortcut id -> trigger the desktop binds instead
refused = set()


def say(**event):
    print(json.dumps(event), flush=True)


def bound_list(session):
    return [(sid, assigned.get(sid, preferred)) for sid, preferred in sessions[session]["bound"]]


def shortcuts_variant(session):
    return GLib.Variant("a(sa{sv})", [(sid, {"description": GLib.Variant("s", sid),
                                             "trigger_description": GLib.Variant("s", trigger)})
                                      for sid, trigger in bound_list(session)])


def on_session_call(conn, sender, path, iface, method, params, invocation):
    if method == "Close":
        closed = sessions.pop(path, None)
        if closed:
            conn.unregister_object(closed["registration"])
            say(event="closed", session=path)
    invocation.return_value(None)


def on_shortcuts_call(conn, sender, path, iface, method, params, invocation):
    if method == "CreateSession":
        handle, session, app_id, options = params.unpack()
        registration = conn.register_object(session, session_iface, on_session_call, None, None)
        sessions[session] = {"bound": [], "registration": registration}
        say(event="session", session=session)
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {"session_handle": GLib.Variant("s", session)})))
    elif method == "BindShortcuts":
        handle, session, shortcuts, parent, options = params.unpack()
        if session not in sessions:
            invocation.return_value(GLib.Variant("(ua{sv})", (2, {})))
            return
        sessions[session]["bound"] = [(sid, props.get("preferred_trigger", "")) for sid, props in shortcuts
                                      if sid not in refused]
        say(event="bound", session=session,
            shortcuts=[{"id": sid, "preferred_trigger": pref, "trigger": assigned.get(sid, pref)}
                       for sid, pref in sessions[session]["bound"]])
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": shortcuts_variant(session)})))
    elif method == "ListShortcuts":
        handle, session = params.unpack()
        if session not in sessions:
            invocation.return_value(GLib.Variant("(ua{sv})", (2, {})))
            return
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": shortcuts_variant(session)})))


def get_property(conn, sender, path, iface, prop):
    return GLib.Variant("u", 1)


def emit(member, session, args):
    connection.emit_signal(None, PATH, "org.freedesktop.impl.portal.GlobalShortcuts", member, args)


pending = b""


def on_command(channel, condition):
    # Everything that arrived, line by line: several commands may come in one read.
    global pending
    chunk = os.read(sys.stdin.fileno(), 65536)
    if not chunk:
        loop.quit()
        return False
    pending += chunk
    *lines, pending = pending.split(b"\n")
    for line in lines:
        if line.strip():
            run_command(line.decode())
    return True


def run_command(line):
    try:
        command = json.loads(line)
        cmd, sid = command["cmd"], command.get("id")
        if cmd in ("activate", "deactivate"):
            member = "Activated" if cmd == "activate" else "Deactivated"
            hits = [s for s in sessions if any(b[0] == sid for b in sessions[s]["bound"])]
            for session in hits:
                emit(member, session, GLib.Variant("(osta{sv})", (session, sid, GLib.get_monotonic_time() // 1000, {})))
            say(event=cmd, id=sid, sessions=len(hits))
        elif cmd == "assign":
            assigned[sid] = command["trigger"]
            for session in sessions:
                if any(b[0] == sid for b in sessions[session]["bound"]):
                    emit("ShortcutsChanged", session, GLib.Variant.new_tuple(GLib.Variant("o", session),
                                                                               shortcuts_variant(session)))
            say(event="assigned", id=sid)
        elif cmd == "refuse":
            refused.add(sid)
            say(event="refusing", id=sid)
        else:
            say(event="error", message="unknown command " + cmd)
    except Exception as e:  # a bad command is reported, the backend goes on
        say(event="error", message=str(e))


def on_portal(up):
    # The portal's sessions end with it.
    if not up:
        for session in list(sessions):
            connection.unregister_object(sessions.pop(session)["registration"])
    say(event="portal", up=up)


def on_name_acquired(conn, name):
    say(event="ready")


def on_name_lost(conn, name):
    say(event="error", message="could not own " + name)
    loop.quit()


def main():
    global connection, loop
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    connection.register_object(PATH, shortcuts_iface, on_shortcuts_call, get_property, None)
    Gio.bus_own_name_on_connection(connection, NAME, Gio.BusNameOwnerFlags.NONE, on_name_acquired, on_name_lost)
    Gio.bus_watch_name_on_connection(connection, "org.freedesktop.portal.Desktop", Gio.BusNameWatcherFlags.NONE,
                                     lambda c, n, o: on_portal(True), lambda c, n: on_portal(False))
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_command)
    loop = GLib.MainLoop()
    loop.run()


if __name__ == "__main__":
    main()

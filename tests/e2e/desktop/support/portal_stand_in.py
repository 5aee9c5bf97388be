"""A stand-in for the desktop's file-chooser portal on a private session bus.

Serves org.freedesktop.portal.FileChooser (version 3) as org.freedesktop.portal.Desktop. Each
OpenFile or SaveFile call is printed as one JSON line, answered with its request object's path,
and then settled by the Response signal of that object; the answer is the next line of the
file named by argv[1]: "path <absolute path>" (response 0 with that file: URI) or
"response <n>" (no URI). Prints {"ready": <bus address>} once the name is owned.
"""

import json
import os
import sys
import urllib.parse

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

answers_file = sys.argv[1]
answered = 0


def next_answer():
    global answered
    with open(answers_file, encoding="utf-8") as answers:
        lines = [line.rstrip("\n") for line in answers if line.strip()]
    line = lines[answered] if answered < len(lines) else "response 2"
    answered += 1
    return line


def on_call(connection, sender, path, interface, method, parameters, invocation):
    parent, title, options = parameters.unpack()
    token = options.get("handle_token", "t")
    request = "/org/freedesktop/portal/desktop/request/%s/%s" % (
        sender[1:].replace(".", "_"),
        token,
    )
    print(json.dumps({"method": method, "parent": parent, "title": title, "options": options}), flush=True)
    invocation.return_value(GLib.Variant("(o)", (request,)))
    kind, _, value = next_answer().partition(" ")
    if kind == "path":
        results = {"uris": GLib.Variant("as", ["file://" + urllib.parse.quote(value)])}
        code = 0
    else:
        results = {}
        code = int(value)

    def respond():
        connection.emit_signal(
            sender, request, "org.freedesktop.portal.Request", "Response",
            GLib.Variant("(ua{sv})", (code, results)),
        )
        return False

    GLib.idle_add(respond)


def on_get_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 3)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    connection.register_object("/org/freedesktop/portal/desktop", info, on_call, on_get_property, None)


def on_name(connection, name):
    print(json.dumps({"ready": os.environ["DBUS_SESSION_BUS_ADDRESS"]}), flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *args: sys.exit(1))
GLib.MainLoop().run()

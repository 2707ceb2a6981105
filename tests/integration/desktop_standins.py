#!/usr/bin/python3
"""What a Wayland desktop offers the app on the session bus, for tests where no desktop runs: a
StatusNotifierWatcher (the panel's side of the tray), and the desktop portal's GlobalShortcuts
and Screenshot, each answering at once as a user who confirms would. A control object
(/StandIn, org.morvalen.StandIn) lets the test see what was asked and play the desktop's part:
fire a shortcut, change its trigger, pick the picture a screenshot gives or refuse it.

Usage: desktop_standins.py [--no-portal] ; prints "ready" once every name is owned."""
import json
import os
import shutil
import sys
import tempfile

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
SCREENSHOT = "org.freedesktop.portal.Screenshot"
REQUEST = "org.freedesktop.portal.Request"
WATCHER = "org.kde.StatusNotifierWatcher"
CONTROL = "org.morvalen.StandIn"


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    """A request handle whose Response is sent once the method that made it has returned."""

    def __init__(self, bus, path, response, results):
        super().__init__(bus, path)
        GLib.idle_add(self._answer, response, results)

    def _answer(self, response, results):
        self.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
        self.remove_from_connection()
        return False

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST)
    def Close(self):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.portal = portal

    @dbus.service.method("org.freedesktop.portal.Session")
    def Close(self):
        self.portal.sessions.pop(self.__dbus_object_path__, None)
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.sessions = {}  # session path -> {shortcut id: properties}
        self.screenshot = ("", 2)  # picture file, response
        self.given = []  # the files handed out
        self.work = tempfile.mkdtemp(prefix="standin-")

    def request(self, sender, options, response, results):
        token = str(options.get("handle_token", "t"))
        path = f"{PORTAL_PATH}/request/{sender_part(sender)}/{token}"
        Request(self.bus, path, response, results)
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface in (SHORTCUTS, SCREENSHOT) and name == "version":
            return dbus.UInt32(1 if interface == SHORTCUTS else 2)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        path = f"{PORTAL_PATH}/session/{sender_part(sender)}/{options.get('session_handle_token', 's')}"
        Session(self.bus, path, self)
        self.sessions[path] = {}
        return self.request(sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        bound = {str(i): {"description": str(p.get("description", "")), "trigger": str(p.get("preferred_trigger", ""))}
                 for i, p in shortcuts}
        self.sessions[str(session)] = bound
        answer = [(dbus.String(i), dbus.Dictionary({"description": p["description"], "trigger_description": p["trigger"]}, signature="sv"))
                  for i, p in bound.items()]
        return self.request(sender, options, 0, {"shortcuts": dbus.Array(answer, signature="(sa{sv})")})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session, shortcuts):
        pass

    @dbus.service.method(SCREENSHOT, in_signature="sa{sv}", out_signature="o", sender_keyword="sender")
    def Screenshot(self, parent, options, sender=None):
        picture, response = self.screenshot
        results = {}
        if response == 0:
            given = os.path.join(self.work, f"Screenshot-{len(self.given) + 1}.png")
            shutil.copyfile(picture, given)
            self.given.append(given)
            results["uri"] = dbus.String("file://" + given)
        return self.request(sender, options, response, results)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0)}[name]


class Control(dbus.service.Object):
    def __init__(self, bus, portal, watcher):
        super().__init__(bus, "/StandIn")
        self.portal = portal
        self.watcher = watcher

    @dbus.service.method(CONTROL, out_signature="s")
    def State(self):
        """The items registered, the shortcuts of each open session, and the pictures handed out
        with whether each file is still there."""
        return json.dumps({"items": self.watcher.items, "sessions": self.portal.sessions,
                           "pictures": [[g, os.path.exists(g)] for g in self.portal.given]}, ensure_ascii=False)

    @dbus.service.method(CONTROL, in_signature="s")
    def Fire(self, shortcut):
        for session, bound in self.portal.sessions.items():
            if shortcut in bound:
                when = dbus.UInt64(GLib.get_monotonic_time() // 1000)
                self.portal.Activated(dbus.ObjectPath(session), shortcut, when, dbus.Dictionary({}, signature="sv"))
                self.portal.Deactivated(dbus.ObjectPath(session), shortcut, when, dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="ss")
    def Reassign(self, shortcut, trigger):
        """The user gives a shortcut another trigger in the desktop's settings."""
        for session, bound in self.portal.sessions.items():
            if shortcut in bound:
                bound[shortcut]["trigger"] = trigger
                listed = [(dbus.String(i), dbus.Dictionary({"description": p["description"], "trigger_description": p["trigger"]}, signature="sv"))
                          for i, p in bound.items()]
                self.portal.ShortcutsChanged(dbus.ObjectPath(session), dbus.Array(listed, signature="(sa{sv})"))

    @dbus.service.method(CONTROL, in_signature="su")
    def NextScreenshot(self, picture, response):
        self.portal.screenshot = (str(picture), int(response))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    watcher = Watcher(bus)
    Control(bus, portal, watcher)
    names = [dbus.service.BusName(WATCHER, bus)]
    if "--no-portal" not in sys.argv:
        names.append(dbus.service.BusName(PORTAL, bus))
    names.append(dbus.service.BusName(CONTROL, bus))
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()

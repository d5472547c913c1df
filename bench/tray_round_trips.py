#!/usr/bin/python3
"""Round trips over D-Bus to the program's tray item while the machine is busy.

Usage: bench/tray_round_trips.py [--program PATH] [--busy B] [--seconds S] [--server-delay D]

Starts the program on a private session bus with a status-notifier watcher (as a panel offers), then
asks every 0.25 s three things and times the answers, in phases of S seconds: idle; with B busy
loops beside; with the busy loops and a recording started and stopped through the tray menu (S/2);
with the busy loops and that recording's transcription by a slow external server on 127.0.0.1 (it
answers each upload after D seconds). The three calls tell apart where a wait comes
from: the bus daemon itself (GetId), the program's D-Bus thread (Peer.Ping, answered by Qt without
the main thread) and the tray item (Properties.Get of its Status, answered on the main thread).
Needs an X display (tools/test's services, or Xvfb) and Debian's python3-dbus and python3-gi.
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))


class Watcher(dbus.service.Object):
    """org.kde.StatusNotifierWatcher with a host registered; remembers the items."""

    def __init__(self, bus):
        self.items = []
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(sender)

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    # Qt reads the properties through an introspected interface, so they are listed here.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface><interface name="org.freedesktop.DBus.Properties">
<method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
</interface></node>"""

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s")}[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s")}


def slow_server(delay):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.reply(200, {"data": [{"id": "whisper-1"}]})

        def do_POST(self):
            self.server.uploads += 1
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            time.sleep(delay)
            self.reply(200, {"text": "Guten Tag.", "segments": [{"start": 0, "end": 2, "text": "Guten Tag."}]})

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    server.uploads = 0
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "RelWithDebInfo", "sesvira"))
    parser.add_argument("--busy", type=int, default=os.cpu_count())
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--server-delay", type=float, default=8)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="sesvira-tray-")
    # No service activation: the program must not start a keyring or anything else on this bus.
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as out:
        out.write('<busconfig><type>session</type><listen>unix:tmpdir=%s</listen><policy context="default">'
                  '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>'
                  '</policy></busconfig>' % work)
    bus_process = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus_process.stdout.readline().strip()
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    watcher = Watcher(bus)
    bus.request_name("org.kde.StatusNotifierWatcher")

    server = slow_server(args.server_delay)
    base = "http://127.0.0.1:%d/v1" % server.server_address[1]
    nowhere = "http://127.0.0.1:9/"
    home = os.path.join(work, "home")
    folder = os.path.join(work, "Aufnahmen")
    for path in (home, folder, os.path.join(work, "config", "Kestrova"), os.path.join(work, "run")):
        os.makedirs(path, exist_ok=True)
    os.chmod(os.path.join(work, "run"), 0o700)
    with open(os.path.join(work, "config", "Kestrova", "Sesvira.conf"), "w") as settings:
        settings.write("[General]\n")
        for key, value in {"folder": folder, "engine": "remote", "remoteEnabled": "true",
                           "remoteBaseURL": base, "remoteTranscriptionModel": "whisper-1",
                           "autoTranscribe": "true", "separateSpeakers": "false",
                           "recognizeVoices": "false", "autoSummarize": "false", "autoRecord": "false",
                           "helpBaseURL": nowhere, "siteURL": nowhere, "modelHubURL": nowhere}.items():
            settings.write("%s=%s\n" % (key, value))
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_DATA_HOME=os.path.join(work, "data"), XDG_STATE_HOME=os.path.join(work, "state"),
               XDG_CACHE_HOME=os.path.join(work, "cache"), XDG_RUNTIME_DIR=os.path.join(work, "run"))
    log = open(os.path.join(work, "program.log"), "w")
    program = subprocess.Popen([args.program], env=env, stdout=log, stderr=log)
    loop = GLib.MainLoop()
    busy = []
    try:
        deadline = time.monotonic() + 30
        while not watcher.items and time.monotonic() < deadline:
            GLib.MainContext.default().iteration(False)
            time.sleep(0.02)
        if not watcher.items:
            print("the program registered no tray item", file=sys.stderr)
            return 1
        item = watcher.items[-1].split("/")[0]
        calls = {
            "bus daemon GetId": (bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                 "org.freedesktop.DBus", "GetId", ()),
            "program Peer.Ping": (bus.get_object(item, "/StatusNotifierItem", introspect=False),
                                  "org.freedesktop.DBus.Peer", "Ping", ()),
            "tray item Get Status": (bus.get_object(item, "/StatusNotifierItem", introspect=False),
                                     dbus.PROPERTIES_IFACE, "Get", ("org.kde.StatusNotifierItem", "Status")),
        }
        results = {}

        def phase(name, seconds):
            times = {call: [] for call in calls}
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                for call, (proxy, interface, method, arguments) in calls.items():
                    started = time.monotonic()
                    try:
                        proxy.get_dbus_method(method, interface)(*arguments, timeout=120)
                        times[call].append(time.monotonic() - started)
                    except dbus.DBusException:
                        times[call].append(float("inf"))
                time.sleep(0.25)
            results[name] = times

        phase("idle", args.seconds)
        for _ in range(args.busy):
            busy.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
        phase("%d busy loops" % args.busy, args.seconds)
        # A short recording started and stopped through the tray menu, as a user would from the
        # panel; its end starts the transcription on the server.
        item_object = bus.get_object(item, "/StatusNotifierItem", introspect=False)
        menu_path = item_object.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = dbus.Interface(bus.get_object(item, menu_path, introspect=False), "com.canonical.dbusmenu")

        def click(label):
            def find(node):
                identifier, properties, children = node
                if str(properties.get("label", "")).replace("_", "") == label:
                    return identifier
                for child in children:
                    found = find(child)
                    if found is not None:
                        return found
                return None

            identifier = find(menu.GetLayout(0, -1, dbus.Array([], signature="s"))[1])
            if identifier is None:
                raise RuntimeError("no menu entry " + label)
            menu.Event(identifier, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

        click("Aufnahme starten")
        phase("%d busy loops, recording" % args.busy, args.seconds / 2)
        click("Aufnahme stoppen")
        phase("%d busy loops, server transcription" % args.busy, args.seconds)

        print("round trips in ms (median / 95th percentile / max, n), %d cores, program %s, %d uploads "
              "answered after %g s each, load average %s"
              % (os.cpu_count(), os.path.relpath(args.program), server.uploads, args.server_delay,
                 " ".join("%.1f" % x for x in os.getloadavg())))
        for name, times in results.items():
            print(name)
            for call, values in times.items():
                ordered = sorted(values)
                p95 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]
                print("  %-22s %8.1f %8.1f %8.1f  n=%d" % (call, statistics.median(ordered) * 1000,
                                                         p95 * 1000, ordered[-1] * 1000, len(ordered)))
        return 0
    finally:
        for loop_process in busy:
            loop_process.kill()
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()
        bus_process.kill()
        server.shutdown()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

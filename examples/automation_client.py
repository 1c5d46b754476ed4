#!/usr/bin/python3
"""A client of ZKRtu's automation object (Debian: apt install python3-dbus python3-gi).

Reads the server's time and a few items, links an item so that the server reports its
changes, optionally sends SetItemChange itself, and prints every event until it has seen
--events of them (or --seconds have passed).

    automation_client.py --item ST1.STAGE
    automation_client.py --item ST1.STAGE --send 4.25 --events 1
"""
import argparse
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

BUS_NAME = "org.zkrtu.ZKRtu.Automation"
PATH = "/org/zkrtu/ZKRtu/Automation"
IFACE = "org.zkrtu.ZKRtu.Automation1"
APP_ID = "{5A1E7C42-0B8D-4E3F-9C61-7D2A4B8E1F30}"  # this client's own application ID


def main():
    parser = argparse.ArgumentParser(description="ZKRtu automation client")
    parser.add_argument("--item", default="ST1.STAGE", help="DATA item to read and link")
    parser.add_argument("--send", metavar="DATA", help="send SetItemChange for the item with DATA")
    parser.add_argument("--events", type=int, default=0, help="stop after this many events (0: never)")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (0: never)")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    try:
        obj = bus.get_object(BUS_NAME, PATH)
    except dbus.exceptions.DBusException as e:
        print(f"automation_client: ZKRtu is not running ({e.get_dbus_message()})", file=sys.stderr)
        return 3
    rtu = dbus.Interface(obj, IFACE)
    props = dbus.Interface(obj, "org.freedesktop.DBus.Properties")

    loop = GLib.MainLoop()
    seen = 0

    def event(name, *texts):
        nonlocal seen
        print(name, *texts, flush=True)
        seen += 1
        if args.events and seen >= args.events:
            loop.quit()

    for name in ("OnItemChange", "OnAppShutdown", "OnHeartBeat"):
        bus.add_signal_receiver(lambda *a, name=name: event(name, *a), signal_name=name,
                                dbus_interface=IFACE, bus_name=BUS_NAME, path=PATH)

    try:
        print("IsAlive", rtu.IsAlive())
        print("CURRENT", props.Get(IFACE, "CURRENT"))
        print("IsPolling", props.Get(IFACE, "IsPolling"))
        print(args.item, rtu.GetSingleItem(args.item))
        rtu.SetItemLink(APP_ID, args.item)
        print("listening", flush=True)
        if args.send is not None:
            rtu.SetItemChange(APP_ID, args.item, args.send)
    except dbus.exceptions.DBusException as e:
        print(f"automation_client: {e.get_dbus_name()}: {e.get_dbus_message()}", file=sys.stderr)
        return 1

    if args.seconds:
        GLib.timeout_add(int(args.seconds * 1000), loop.quit)
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    return 0 if not args.events or seen >= args.events else 1


if __name__ == "__main__":
    sys.exit(main())

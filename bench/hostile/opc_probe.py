#!/usr/bin/python3
"""Hostile OPC clients against the real server: memory and a well-behaved client's answer times.

    bench/hostile/opc_probe.py [--build build] [--items 100000] [--reads 200] [--clients 1 20]

Starts, on a private D-Bus daemon: zksetup with a small generated site and zkrtu --headless.
A helper client creates ITEMS DATA items (requests of missing items create them empty), so
that a hostile client has that many to add. Then, for each count C in --clients, C hostile
clients at once each: CreateServer, AddGroup, AddItems of every item (10,000 a call, the
most one call may carry), Advise (and never reads its callbacks), READS asynchronous reads
of 10,000 items each, as fast as they are answered, and exit.
Meanwhile a well-behaved client reads one item every 100 ms (IOPCItemIO.Read) and zkrtu's
resident set is sampled every 50 ms. Reports per round: zkrtu's peak memory, the
well-behaved client's slowest and p99 answer, its failed calls, and how the hostile
clients' requests were answered. With --pokes N, one client then pokes N values of
--poke-bytes bytes (8 MiB unless said) into DATA items, and zkrtu's memory is reported.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "site"))
from bench_site import Site, free_port_block, percentile, rss_kib, wait_for  # noqa: E402
from gen_site import write_site  # noqa: E402

OPC = "org.zkrtu.ZKRtu.OPC"
ROOT = "/org/zkrtu/ZKRtu/OPC"
PER_CALL = 10000  # the server's array length of one call


def hostile_client(address, items, reads, result_fd):
    """Runs in a child process: one client that asks for everything and leaves."""
    import dbus
    bus = dbus.bus.BusConnection(address)
    out = {"added": 0, "reads_taken": 0, "reads_refused": 0, "error": ""}
    try:
        root = bus.get_object(OPC, ROOT)
        server_path = root.CreateServer(dbus_interface=OPC)
        server = bus.get_object(OPC, server_path)
        answer = server.AddGroup("", True, 1000, 1, dbus.Array([], signature="i"), dbus.Array([], signature="d"),
                                 2048, "IUnknown", dbus_interface=OPC + ".IOPCServer")
        group = bus.get_object(OPC, answer[-1])
        handles = []
        for first in range(0, items, PER_CALL):
            names = ["DATA.P.I%06d" % i for i in range(first, min(items, first + PER_CALL))]
            n = len(names)
            added = group.AddItems(dbus.Array([""] * n, signature="s"), dbus.Array(names, signature="s"),
                                   dbus.Array([True] * n, signature="b"),
                                   dbus.Array(range(first, first + n), signature="u"),
                                   dbus.Array([0] * n, signature="q"),
                                   dbus_interface=OPC + ".IOPCItemMgt", timeout=600)
            handles += [h for h, e in zip(added[1], added[-1]) if e == 0]
        out["added"] = len(handles)
        group.Advise(dbus_interface=OPC + ".IConnectionPoint")
        for t in range(reads):
            try:
                chunk = handles[(t * PER_CALL) % max(1, len(handles)):][:PER_CALL]
                r = group.Read(dbus.Array(chunk, signature="u"), dbus.UInt32(t + 1),
                               dbus_interface=OPC + ".IOPCAsyncIO2", timeout=600)
                if r[0] == 0 and all(e == 0 for e in r[-1]):
                    out["reads_taken"] += 1
                else:
                    out["reads_refused"] += 1
            except dbus.DBusException:
                out["reads_refused"] += 1
    except Exception as e:  # noqa: BLE001 - reported, not raised, from a child
        out["error"] = str(e)[:200]
    os.write(result_fd, (repr(out) + "\n").encode())
    os._exit(0)


class GoodClient(threading.Thread):
    def __init__(self, address, item):
        super().__init__(daemon=True)
        import dbus
        self.bus = dbus.bus.BusConnection(address)
        self.item = item
        self.stop = threading.Event()
        self.times = []
        self.failed = 0
        root = self.bus.get_object(OPC, ROOT)
        self.server = self.bus.get_object(OPC, root.CreateServer(dbus_interface=OPC))

    def run(self):
        import dbus
        while not self.stop.is_set():
            t = time.time()
            try:
                self.server.Read(dbus.Array([self.item], signature="s"), dbus.Array([0], signature="u"),
                                 dbus_interface=OPC + ".IOPCItemIO", timeout=30)
                self.times.append(time.time() - t)
            except dbus.DBusException:
                self.failed += 1
            self.stop.wait(0.1)


def make_items(address, count):
    """Creates the DATA items P.I000000.. by requesting them (a missing item is made empty)."""
    import dbus
    bus = dbus.bus.BusConnection(address)
    topic = dbus.Interface(bus.get_object("org.zkrtu.ZKRtu.DDE", "/org/zkrtu/ZKRtu/DDE/DATA"),
                           "org.zkrtu.ZKRtu.DDE.Topic")
    topic.Connect()
    made = 0
    for i in range(count):
        try:
            topic.Request("P.I%06d" % i)
            made += 1
        except dbus.DBusException:
            pass
    return made


def poke_flood(address, count, size):
    """One client writes `count` values of `size` bytes into DATA items; returns the refusals."""
    import dbus
    bus = dbus.bus.BusConnection(address)
    topic = dbus.Interface(bus.get_object("org.zkrtu.ZKRtu.DDE", "/org/zkrtu/ZKRtu/DDE/DATA"),
                           "org.zkrtu.ZKRtu.DDE.Topic")
    topic.Connect()
    value = "x" * size
    refused = 0
    for i in range(count):
        try:
            topic.Poke("P.BIG%03d" % (i % 1000), value, timeout=120)
        except dbus.DBusException:
            refused += 1
    return refused


def run(args):
    site = Site(args)
    try:
        first = free_port_block(1)
        write_site(site.dir, 4, 1, 1, first)
        bus = site.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                         stdout=subprocess.PIPE, text=True)
        address = bus.stdout.readline().strip()
        site.env["DBUS_SESSION_BUS_ADDRESS"] = address
        db = os.path.join(site.dir, "setup.db")
        subprocess.run([site.program("tools/zksetup/zksetup"), "--db", db, "import",
                        os.path.join(site.dir, "setup.ini")], env=site.env, check=True, capture_output=True)
        site.start([site.program("tools/zksetup/zksetup"), "--db", db],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = open(os.path.join(site.dir, "zkrtu.out"), "w")
        rtu = site.start([site.program("ui/zkrtu"), "--headless"], stdout=log, stderr=subprocess.STDOUT)
        wait_for("zkrtu's DATA topic", lambda: site.dde("request", "DATA", "$ISPOLLING").stdout.strip() in
                 ("NO", "YES"), 120, 0.5)
        t = time.time()
        made = make_items(address, args.items)
        print("zkrtu up; %d DATA items made in %.1f s; resident %d MiB" % (made, time.time() - t,
                                                                            rss_kib(rtu.pid) // 1024), flush=True)
        print("| hostile clients | zkrtu peak | good client: slowest | p99 | failed | hostile: items added, "
              "reads taken / refused |")
        print("|---|---|---|---|---|---|")
        for count in args.clients:
            good = GoodClient(address, "DATA.P.I000001")
            peak = [rss_kib(rtu.pid)]
            sampling = threading.Event()

            def sample():
                while not sampling.is_set():
                    peak[0] = max(peak[0], rss_kib(rtu.pid))
                    time.sleep(0.05)
            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            good.start()
            time.sleep(1)
            children = []
            for _ in range(count):
                r, w = os.pipe()
                pid = os.fork()
                if pid == 0:
                    os.close(r)
                    hostile_client(address, args.items, args.reads, w)
                os.close(w)
                children.append((pid, r))
            results = []
            for pid, r in children:
                with os.fdopen(r) as f:
                    results.append(eval(f.read() or "{}"))  # noqa: S307 - our own child's repr
                os.waitpid(pid, 0)
            time.sleep(5)  # the server lets go of what the clients held
            after5 = rss_kib(rtu.pid)
            time.sleep(args.settle)
            good.stop.set()
            good.join()
            sampling.set()
            sampler.join()
            errors = [x.get("error") for x in results if x.get("error")]
            print("| %d | %d MiB (5 s after: %d MiB, %d s after: %d MiB) | %.0f ms | %.0f ms | %d | %s items, %d / %d%s |" % (
                count, peak[0] // 1024, after5 // 1024, args.settle + 5, rss_kib(rtu.pid) // 1024, max(good.times or [0]) * 1000,
                percentile(good.times, 99) * 1000, good.failed,
                "/".join(sorted({str(x.get("added")) for x in results})),
                sum(x.get("reads_taken", 0) for x in results), sum(x.get("reads_refused", 0) for x in results),
                ("; errors: " + "; ".join(errors[:2])) if errors else ""), flush=True)
        if args.pokes:
            before = rss_kib(rtu.pid)
            peak = [before]
            sampling = threading.Event()

            def sample_pokes():
                while not sampling.is_set():
                    peak[0] = max(peak[0], rss_kib(rtu.pid))
                    time.sleep(0.05)
            sampler = threading.Thread(target=sample_pokes, daemon=True)
            sampler.start()
            t = time.time()
            refused = poke_flood(address, args.pokes, args.poke_bytes)
            took = time.time() - t
            time.sleep(5)
            sampling.set()
            sampler.join()
            print("pokes: %d of %d bytes in %.1f s, %d refused; zkrtu %d MiB before, peak %d MiB, %d MiB 5 s after"
                  % (args.pokes, args.poke_bytes, took, refused, before // 1024, peak[0] // 1024,
                     rss_kib(rtu.pid) // 1024), flush=True)
        if args.hold:
            print("holding zkrtu (pid %d) for %d s" % (rtu.pid, args.hold), flush=True)
            time.sleep(args.hold)
    finally:
        site.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--items", type=int, default=100000)
    p.add_argument("--reads", type=int, default=200)
    p.add_argument("--clients", type=int, nargs="+", default=[1, 20])
    p.add_argument("--settle", type=int, default=25, help="seconds to watch memory after the clients left")
    p.add_argument("--pokes", type=int, default=0, help="then one client pokes this many large values")
    p.add_argument("--poke-bytes", type=int, default=8 << 20)
    p.add_argument("--hold", type=int, default=0, help="seconds to keep the programs running at the end")
    p.add_argument("--keep", action="store_true")
    run(p.parse_args())


if __name__ == "__main__":
    main()

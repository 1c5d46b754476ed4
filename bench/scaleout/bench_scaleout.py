#!/usr/bin/env python3
"""Several servers sharing one setup on PostgreSQL: what a reinitialization costs, and what
one round of polls costs with three servers on one machine.

    bench/scaleout/bench_scaleout.py reinit [--stations 10000] [--times 5]
    bench/scaleout/bench_scaleout.py poll [--servers 3] [--stations 1000] [--rounds 2]

Both start a throw-away PostgreSQL (initdb in a temporary folder, a Unix socket there, synced
writes as a real installation) and give every server a private D-Bus daemon, a registry file
and a home folder of its own, as tests/scaleout/ does.

reinit: the site of bench/site/gen_site.py (N stations x 10 sensors over ten TCP ports)
whose server record and poll group are server ZK1's. Once with zksetup on a SQLite file and
once on PostgreSQL (same setup, same run), zkrtu --headless --server ZK1 starts and
registers every station's items; then, TIMES times, another server announces a change
(SetupChanged with another identity) and the time until zkrtu says "Setup loaded" again is
taken, with the CPU of zkrtu, zksetup and the database server meanwhile. No station is
connected: this is the reinitialization itself, not the polls after it.

poll: SERVERS servers, each with its own N stations x 10 sensors on two TCP ports of its
own and a poll group it owns, all in one setup on PostgreSQL. Each server runs zksetup
--pg --server, zkrtu --headless --server, one zkstation per port and zkdde advising its
stations' POLL,S,CURRENT items. Every server's group is poked at the same moment; the round
ends when every station of every server has its final status. Round 1 follows a RESETSETUP,
so every record is read from zksetup and so from PostgreSQL; round 2 is a running site's
poll, with the records kept in zkrtu.
"""
import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "site"))
from gen_site import station_name, write_site  # noqa: E402
from bench_site import AdviseReader, Site, cpu_seconds, established, free_port_block, percentile, wait_for  # noqa: E402


class TempPostgres:
    """initdb in a temporary folder, a server on a Unix socket there; as root it runs as postgres."""

    def __init__(self, root):
        bins = sorted(d for d in (os.path.join("/usr/lib/postgresql", v, "bin") for v in os.listdir("/usr/lib/postgresql"))
                      if os.path.exists(os.path.join(d, "initdb")))
        if not bins:
            raise RuntimeError("no PostgreSQL server programs in /usr/lib/postgresql/*/bin")
        self.bin = bins[-1]
        self.dir = os.path.join(root, "pg")
        os.makedirs(self.dir)
        self.as_user = []
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            os.chmod(root, 0o755)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        data = os.path.join(self.dir, "data")
        subprocess.run(self.as_user + [os.path.join(self.bin, "initdb"), "-D", data, "-A", "trust", "-U", "postgres"],
                       check=True, capture_output=True)
        subprocess.run(self.as_user + [os.path.join(self.bin, "pg_ctl"), "-D", data, "-l", os.path.join(self.dir, "log"),
                                       "-w", "-o", "-k %s -c listen_addresses=''" % self.dir, "start"],
                       check=True, capture_output=True)
        self.data = data

    def uri(self, db="postgres"):
        return "postgresql://postgres@/%s?host=%s" % (db, self.dir)

    def sql(self, statement, db="postgres"):
        return subprocess.run(["psql", "-X", "-A", "-t", "-d", self.uri(db), "-c", statement], check=True,
                              capture_output=True, text=True).stdout

    def cpu(self):
        """CPU seconds of the server and its backends."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            master = int(f.readline())
        total = cpu_seconds(master)
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == master:
                            total += cpu_seconds(int(entry))
                except (OSError, ValueError, IndexError):
                    pass
        return total

    def close(self):
        subprocess.run(self.as_user + [os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "fast", "stop"],
                       capture_output=True)


class StatusReader(threading.Thread):
    """zkrtu's status lines (standard error) with the time each arrived."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lock = threading.Lock()
        self.lines = []

    def run(self):
        for raw in self.stream:
            with self.lock:
                self.lines.append((time.time(), raw.rstrip("\n")))

    def count(self, text):
        with self.lock:
            return sum(1 for _, line in self.lines if text in line)

    def last(self, text):
        with self.lock:
            times = [t for t, line in self.lines if text in line]
        return times[-1] if times else None


class Server(Site):
    """One server of the site: its own bus, registry, home folder and programs."""

    def __init__(self, args, name, root):
        super().__init__(args)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, "home", "LOG"))
        self.name = name
        self.env["ZKRTU_REGISTRY"] = os.path.join(self.dir, "registry.ini")
        self.env["QT_QPA_PLATFORM"] = "no-such-platform"
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                         stdout=subprocess.PIPE, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.bus = bus
        self.status = None
        self.rtu = self.setup = None

    def write_registry(self, connections):
        with open(self.env["ZKRTU_REGISTRY"], "w") as f:
            f.write("[Settings]\nHome=%s/\n[Network]\nMaxConnections=%d\nIdleTimeout=0\n"
                    % (os.path.join(self.dir, "home"), connections))

    def start_setup(self, store):
        self.setup = self.start([self.program("tools/zksetup/zksetup")] + store + ["--server", self.name],
                                stdout=open(os.path.join(self.dir, "zksetup.out"), "w"), stderr=subprocess.STDOUT)
        wait_for(self.name + "'s zksetup", lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.zkrtu.Setup"], env=self.env, capture_output=True,
            text=True).stdout.strip().endswith("true"), 120, 0.2)

    def start_rtu(self):
        self.rtu = self.start([self.program("ui/zkrtu"), "--headless", "--server", self.name],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.status = StatusReader(self.rtu.stderr)
        self.status.start()
        wait_for(self.name + "'s DATA topic", lambda: self.dde("request", "DATA", "$ISPOLLING").stdout.strip() in
                 ("NO", "YES"), 900, 0.5)

    def announce_change(self):
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.zkrtu.Setup", "/org/zkrtu/Setup",
                        "org.zkrtu.Setup1.SetupChanged", "string:bench-other-server"], env=self.env, check=True,
                       capture_output=True)


def own_site(site_dir, name):
    """gen_site's setup made server `name`'s: its server record keyed, its group owned."""
    path = os.path.join(site_dir, "setup.ini")
    with open(path) as f:
        text = f.read()
    text = text.replace("[Server]\n", "[Server %s]\n" % name, 1)
    text = text.replace("[PollGroup 1]\n", "[PollGroup 1]\nServer = %s\n" % name, 1)
    with open(path, "w") as f:
        f.write(text)
    return path


def import_setup(server, store, ini):
    t = time.time()
    imp = subprocess.run([server.program("tools/zksetup/zksetup")] + store + ["import", ini], env=server.env,
                         capture_output=True, text=True)
    if imp.returncode != 0:
        raise RuntimeError("zksetup import failed: " + imp.stdout + imp.stderr)
    return time.time() - t


def run_reinit(args):
    root = tempfile.mkdtemp(prefix="zk-scaleout-")
    pg = TempPostgres(root)
    rows = []
    try:
        site_dir = os.path.join(root, "site")
        write_site(site_dir, args.stations, 10, args.sensors, free_port_block(10))
        ini = own_site(site_dir, "ZK1")
        pg.sql("CREATE DATABASE zksetup")
        for kind, store in (("SQLite", ["--db", os.path.join(root, "setup.db")]),
                            ("PostgreSQL", ["--pg", pg.uri("zksetup")])):
            server = Server(args, "ZK1-" + kind, root)
            server.name = "ZK1"
            try:
                server.write_registry(args.stations + 100)
                imported = import_setup(server, store, ini)
                server.start_setup(store)
                t = time.time()
                server.start_rtu()
                started = time.time() - t
                print("%s: import %.1f s, zkrtu up with every station's items %.1f s" % (kind, imported, started),
                      flush=True)
                walls, cpus = [], []
                for i in range(args.times):
                    time.sleep(2)  # past the pause zkrtu keeps between two reinitializations
                    loads = server.status.count("Setup loaded")
                    c0 = (cpu_seconds(server.rtu.pid), cpu_seconds(server.setup.pid), pg.cpu())
                    t0 = time.time()
                    server.announce_change()
                    wait_for("reinitialization %d" % (i + 1), lambda: server.status.count("Setup loaded") > loads,
                             600, 0.01)
                    walls.append(server.status.last("Setup loaded") - t0)
                    c1 = (cpu_seconds(server.rtu.pid), cpu_seconds(server.setup.pid), pg.cpu())
                    cpus.append(tuple(b - a for a, b in zip(c0, c1)))
                    print("  reinitialization %d: %.3f s; CPU zkrtu %.2f s, zksetup %.2f s, database %.2f s"
                          % (i + 1, walls[-1], cpus[-1][0], cpus[-1][1], cpus[-1][2]), flush=True)
                rows.append((kind, imported, started, walls, cpus))
            finally:
                server.close()
        print()
        print("| setup store | stations x sensors | import | zkrtu up | reinitialization p50 / max | "
              "CPU zkrtu | CPU zksetup | CPU database |")
        print("|---|---|---|---|---|---|---|---|")
        for kind, imported, started, walls, cpus in rows:
            mean = [sum(c[k] for c in cpus) / len(cpus) for k in range(3)]
            print("| %s | %d x %d | %.1f s | %.1f s | %.3f / %.3f s | %.2f s | %.2f s | %.2f s |"
                  % (kind, args.stations, args.sensors, imported, started, percentile(walls, 50), max(walls),
                     mean[0], mean[1], mean[2]))
    finally:
        pg.close()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    return 0


def write_servers_site(out, servers, stations, ports, sensors, first_port):
    """One setup for `servers` servers ZK1..: server i's stations (letter A, B, ... then a
    number) on its own `ports` TCP ports, in its own poll group. Returns, per server, its name,
    stations, ports and the zkstation configuration of each port."""
    os.makedirs(out, exist_ok=True)
    sensor_names = ["V%02d" % k for k in range(1, sensors + 1)]
    plan, everyone = [], []
    lines = ["[DataServer]", "DataStore =", ""]
    for i in range(servers):
        name = "ZK%d" % (i + 1)
        names = [chr(ord("A") + i) + station_name(k, stations)[1:] for k in range(1, stations + 1)]
        everyone += names
        port_names = ["NET%d" % (i * ports + j + 1) for j in range(ports)]
        tcp = [first_port + i * ports + j for j in range(ports)]
        port_of = {n: port_names[k % ports] for k, n in enumerate(names)}
        lines += ["[Server %s]" % name, "MasterID = ZKRTU", "Ports = " + ",".join(port_names),
                  "PollGroups = " + ",".join(str(g + 1) for g in range(servers)), ""]
        for p, number in zip(port_names, tcp):
            lines += ["[Port %s]" % p, "PortType = 4", "Protocol = TCP", "LocalPort = %d" % number,
                      "RemotePort = %d" % number, "ComProtocol = RLP", "AckDelay = 10000", "ResponseTimeout = 10000",
                      "Retries = 1", ""]
        for n in names:
            lines += ["[Station %s]" % n, "RtuName = %s" % n, "Addresses = %s" % n, "Ports = %s" % port_of[n],
                      "IpAddress = 127.0.0.1", "PollType = 3", ""]
            for s in sensor_names:
                lines += ["[Sensor %s.%s]" % (n, s), "Equation = X*0.01", "Decimals = 2", ""]
        lines += ["[PollGroup %d]" % (i + 1), "Name = %sALL" % name, "Server = %s" % name,
                  "Stations = " + ",".join(names), "Interval = 0", "Offset = 0", "PollTypeOverride = 3", ""]
        configs = []
        for p, number in zip(port_names, tcp):
            text = ["[simulator]", "master = ZKRTU"]
            for n in names:
                if port_of[n] == p:
                    text += ["[station %s]" % n, "address = %s" % n, "site_type = M520"]
                    text += sum((["[sensor %s.%s]" % (n, s), "generator = sine", "mean = 240", "amplitude = 30",
                                  "period = 3600"] for s in sensor_names), [])
            path = os.path.join(out, "stations-%s.ini" % p)
            with open(path, "w") as f:
                f.write("\n".join(text) + "\n")
            configs.append((path, number))
        plan.append((name, names, configs, i + 1))
    with open(os.path.join(out, "setup.ini"), "w") as f:
        f.write("\n".join(["[General]", "Stations = " + ",".join(everyone), ""] + lines))
    return plan


def run_poll(args):
    root = tempfile.mkdtemp(prefix="zk-scaleout-")
    pg = TempPostgres(root)
    servers = []
    try:
        n_ports = args.servers * args.ports
        first = free_port_block(n_ports)
        plan = write_servers_site(os.path.join(root, "site"), args.servers, args.stations, args.ports, args.sensors,
                                  first)
        pg.sql("CREATE DATABASE zksetup")
        store = ["--pg", pg.uri("zksetup")]
        for name, _, _, _ in plan:
            s = Server(args, name, root)
            s.write_registry(args.stations + 100)
            servers.append(s)
        print("site: %d servers x %d stations x %d sensors, import %.1f s"
              % (args.servers, args.stations, args.sensors,
                 import_setup(servers[0], store, os.path.join(root, "site", "setup.ini"))), flush=True)
        t = time.time()
        for s in servers:
            s.start_setup(store)
            s.start_rtu()
        print("servers up with their items: %.1f s" % (time.time() - t), flush=True)
        t = time.time()
        for s, (_, _, configs, _) in zip(servers, plan):
            for path, port in configs:
                s.start([s.program("tools/zkstation/zkstation"), "--config", path, "--tcp-connect",
                         "127.0.0.1:%d" % port, "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("every connection", lambda: established(first, n_ports) >= args.servers * args.stations, 600, 1.0)
        print("stations connected: %.1f s" % (time.time() - t), flush=True)
        time.sleep(2)

        readers = []
        for s, (_, names, _, _) in zip(servers, plan):
            advise = s.start([s.program("tools/zkdde/zkdde"), "--batched", "advise", "CONTROL"] +
                             ["POLL,%s,CURRENT" % n for n in names] + ["RESETSETUP", "BENCH,READY"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            reader = AdviseReader(advise.stdout)
            reader.start()
            readers.append(reader)
        for s, reader in zip(servers, readers):
            def ready(s=s, reader=reader):
                s.dde("poke", "CONTROL", "BENCH,READY", str(time.time()))
                return any(e[2] == "BENCH,READY" for e in reader.since(0)[0])
            wait_for(s.name + "'s advise links", ready, 600, 1.0)

        results = []
        for r in range(1, args.rounds + 1):
            if r == 1:
                for s, reader in zip(servers, readers):
                    _, index = reader.since(0)
                    s.dde("poke", "CONTROL", "RESETSETUP", "10")
                    wait_for("RESETSETUP", lambda: any(e[2] == "RESETSETUP" and e[3] == "1"
                                                       for e in reader.since(index)[0]), 300, 0.2)
            starts = [reader.since(0)[1] for reader in readers]
            cpu0 = [(cpu_seconds(s.rtu.pid), cpu_seconds(s.setup.pid), cpu_seconds(s.bus.pid)) for s in servers]
            db0 = pg.cpu()
            t0 = time.time()
            pokes = [threading.Thread(target=s.dde, args=("poke", "CONTROL", "POLLGROUP,%d" % group, "10"),
                                      kwargs={"timeout": 600}) for s, (_, _, _, group) in zip(servers, plan)]
            for p in pokes:
                p.start()
            finals = [dict() for _ in servers]

            def all_final():
                for reader, start, final in zip(readers, starts, finals):
                    for (t, topic, item, value) in reader.since(start)[0]:
                        if topic == "CONTROL" and item.startswith("POLL,") and value in ("1", "2") and t >= t0 - 0.5:
                            final.setdefault(item, (t, value))
                return all(len(f) >= args.stations for f in finals)
            wait_for("round %d" % r, all_final, args.round_bound, 0.2)
            for p in pokes:
                p.join()
            cpu1 = [(cpu_seconds(s.rtu.pid), cpu_seconds(s.setup.pid), cpu_seconds(s.bus.pid)) for s in servers]
            db = pg.cpu() - db0
            per = []
            for s, final, c0, c1 in zip(servers, finals, cpu0, cpu1):
                times = [t - t0 for (t, _) in final.values()]
                per.append((s.name, max(times), percentile(times, 50), sum(1 for (_, v) in final.values() if v == "2"),
                            c1[0] - c0[0], c1[1] - c0[1], c1[2] - c0[2]))
            wall = max(p[1] for p in per)
            results.append((r, wall, per, db))
            print("round %d: all %d stations polled in %.2f s; database CPU %.2f s" % (r, args.servers * args.stations,
                                                                                      wall, db), flush=True)
            for p in per:
                print("  %s: last %.2f s, p50 %.2f s, %d failed; CPU zkrtu %.2f s, zksetup %.2f s, bus %.2f s" % p,
                      flush=True)
            time.sleep(2)
        print()
        print("| round | server | stations x sensors | its stations polled | p50 | failed | CPU zkrtu | CPU zksetup | "
              "CPU bus |")
        print("|---|---|---|---|---|---|---|---|---|")
        for (r, wall, per, db) in results:
            for (name, last, p50, failed, rtu, setup, bus) in per:
                print("| %d | %s | %d x %d | %.2f s | %.2f s | %d | %.2f s | %.2f s | %.2f s |"
                      % (r, name, args.stations, args.sensors, last, p50, failed, rtu, setup, bus))
            print("| %d | all, and PostgreSQL | %d x %d | %.2f s | | | database %.2f s | | |"
                  % (r, args.servers * args.stations, args.sensors, wall, db))
        return 0
    finally:
        for s in reversed(servers):
            s.close()
        pg.close()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="what", required=True)
    r = sub.add_parser("reinit", help="reinitialization of one server, SQLite against PostgreSQL")
    r.add_argument("--stations", type=int, default=10000)
    r.add_argument("--times", type=int, default=5)
    q = sub.add_parser("poll", help="several servers on one machine, one round of polls each")
    q.add_argument("--servers", type=int, default=3)
    q.add_argument("--stations", type=int, default=1000, help="stations of each server")
    q.add_argument("--ports", type=int, default=2, help="TCP ports of each server")
    q.add_argument("--rounds", type=int, default=2)
    q.add_argument("--round-bound", type=float, default=900, help="seconds one round may take at most")
    for x in (r, q):
        x.add_argument("--sensors", type=int, default=10)
        x.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
        x.add_argument("--keep", action="store_true", help="keep the folders (logs, setup)")
    a = p.parse_args()
    sys.exit(run_reinit(a) if a.what == "reinit" else run_poll(a))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The real programs polling a generated site: how long one round of polls of every station
takes and what it costs.

    bench/site/bench_site.py --stations 1000 --ports 10 --sensors 10 [--build build] [--rounds 2]

Generates the site with gen_site.py in a temporary folder and starts, on a private D-Bus
daemon of its own: zksetup serving the imported setup, zkrtu --headless, one zkstation per
port whose stations each connect to their port over TCP (--tcp-connect), and zkdde advising
every station's CONTROL item POLL,S,CURRENT. Once every station is connected it pokes
POLLGROUP,1 (all stations, current values) and waits until every item has its final status
("1" done or "2" failed). Per round it reports the wall time from the poke to the last final
status, p50/p99 of the per-station times, the failures, and the CPU seconds of zkrtu, zksetup
and the bus daemon (the stations and zkdde are the benchmark's own and not counted). Memory:
zkrtu's resident set before the stations connect and after the last round, per station.

The first round follows a RESETSETUP and reads every record from the setup server; later
rounds are what a site sees on every poll.

With --mqtt a mosquitto broker of its own runs beside them (set_tcp_nodelay true, as docs/mqtt.md
advises: with Nagle the broker alone made a 25-34 ms p99), zkrtu's MQTT front end publishes to
it, and mosquitto_sub subscribes to every DATA topic with QoS 1; each station logs its frames
(zkstation --log). Per round it reports, over the stations, the time from the station's
Curdata reply leaving it to the subscriber having the first and the last of that station's
DATA messages (p50/p99/max; the stations log with millisecond stamps).

With --paced RATE a round pokes each station's POLL,S,CURRENT in turn, RATE stations a second,
instead of POLLGROUP,1 for all at once: the latency of a site whose polls are spread out
rather than of one burst of every station.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from gen_site import write_site  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime
    except OSError:
        return 0.0


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def free_port_block(count):
    """A first port with `count` free TCP ports from it (checked by binding)."""
    for base in range(21000, 60000, 97):
        socks = []
        try:
            for i in range(count):
                s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                s.bind(("::", base + i))
                socks.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free block of %d ports" % count)


def established(first, count):
    """Established TCP connections whose local port is one of the site's ports."""
    out = subprocess.run(["ss", "-Htn", "state", "established"], capture_output=True, text=True).stdout
    n = 0
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 4:
            continue
        local = parts[2]
        port = int(local.rsplit(":", 1)[1])
        if first <= port < first + count:
            n += 1
    return n


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


class AdviseReader(threading.Thread):
    """Reads zkdde advise lines: 'YYYY-MM-DD HH:MM:SS.mmm  TOPIC  ITEM  VALUE'."""

    LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})  (\S+)  (.*?)  (.*)$")

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lock = threading.Lock()
        self.events = []  # (epoch seconds, topic, item, value)

    def run(self):
        for raw in self.stream:
            m = self.LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            t = time.mktime(time.strptime(m.group(1)[:19], "%Y-%m-%d %H:%M:%S")) + int(m.group(1)[20:]) / 1000.0
            with self.lock:
                self.events.append((t, m.group(2), m.group(3), m.group(4)))

    def since(self, index):
        with self.lock:
            return self.events[index:], len(self.events)


class MqttReader(threading.Thread):
    """Reads mosquitto_sub -F '%U %t' lines: arrival (epoch seconds) and topic."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lock = threading.Lock()
        self.events = []  # (epoch seconds, topic)

    def run(self):
        for raw in self.stream:
            parts = raw.rstrip("\n").split(" ", 1)
            if len(parts) != 2:
                continue
            try:
                t = float(parts[0])
            except ValueError:
                continue
            with self.lock:
                self.events.append((t, parts[1]))

    def between(self, t0, t1):
        with self.lock:
            return [e for e in self.events if t0 <= e[0] <= t1]


TX_LINE = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) TX to=\S+ from=(\S+) no=\d+ OK (.*?) \|")


def station_replies(logs, t0, t1):
    """Per station, the time its first Curdata reply in [t0, t1] left it (from zkstation --log)."""
    day = time.mktime(time.localtime(t0)[:3] + (0, 0, 0, 0, 0, -1))
    sent = {}
    for path in logs:
        try:
            f = open(path, errors="replace")
        except OSError:
            continue
        with f:
            for line in f:
                m = TX_LINE.match(line)
                if not m or "Curdata" not in m.group(6).split():
                    continue
                t = day + int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + int(m.group(4)) / 1000.0
                if t < t0 - 1 and t + 86400 <= t1:
                    t += 86400  # past midnight
                if t0 - 0.5 <= t <= t1:
                    sent.setdefault(m.group(5).upper(), t)
    return sent


def reply_to_subscriber(replies, events, prefix):
    """Per station, (first, last) arrival of its DATA messages after its reply, minus the reply."""
    arrivals = {}
    for (t, topic) in events:
        if not topic.startswith(prefix) or topic.endswith("/value"):
            continue
        station = topic[len(prefix):].split(".", 1)[0].upper()
        sent = replies.get(station)
        if sent is None or t < sent:
            continue
        first, last = arrivals.get(station, (t, t))
        arrivals[station] = (min(first, t), max(last, t))
    return [(first - replies[s], last - replies[s]) for s, (first, last) in arrivals.items()]


class Site:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.dir = tempfile.mkdtemp(prefix="zk-site-")
        self.procs = []
        self.env = dict(os.environ)
        self.env["ZKRTU_REGISTRY"] = os.path.join(self.dir, "registry.ini")
        self.env.pop("DISPLAY", None)

    def program(self, rel):
        return os.path.join(self.build, rel)

    def start(self, argv, **kw):
        def more_files():
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        p = subprocess.Popen(argv, env=self.env, preexec_fn=more_files, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        deadline = time.time() + 15
        for p in reversed(self.procs):
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if not self.args.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def dde(self, *args, timeout=60):
        return subprocess.run([self.program("tools/zkdde/zkdde")] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=timeout)


class PokesDone:
    returncode = 0


def paced_pokes(address, names, rate):
    """Pokes POLL,S,CURRENT for each station, `rate` a second, on the control topic."""
    import dbus  # python3-dbus: only this mode needs it
    bus = dbus.bus.BusConnection(address)
    control = dbus.Interface(bus.get_object("org.zkrtu.ZKRtu.DDE", "/org/zkrtu/ZKRtu/DDE/CONTROL"),
                             "org.zkrtu.ZKRtu.DDE.Topic")
    start = time.time()
    for i, name in enumerate(names):
        delay = start + i / float(rate) - time.time()
        if delay > 0:
            time.sleep(delay)
        control.Poke("POLL,%s,CURRENT" % name, "10")
    bus.close()
    return PokesDone()


def wait_for(what, done, bound_s, step=0.2):
    deadline = time.time() + bound_s
    while time.time() < deadline:
        if done():
            return True
        time.sleep(step)
    raise RuntimeError("gave up waiting for " + what)


def run(args):
    site = Site(args)
    n, m = args.stations, args.ports
    try:
        first = free_port_block(m)
        t = time.time()
        names = write_site(site.dir, n, m, args.sensors, first)
        mqtt = None
        if args.mqtt:
            broker_port = free_port_block(1) + 50
            conf = os.path.join(site.dir, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "max_queued_messages 1000000\nset_tcp_nodelay true\n" % broker_port)
            site.start(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(os.path.join(site.dir, "registry.ini"), "a") as f:
                f.write("[MQTT]\nEnabled=1\nHost=127.0.0.1\nPort=%d\nQueueLimit=1000000\n" % broker_port)
            wait_for("mosquitto", lambda: subprocess.run(
                ["mosquitto_pub", "-p", str(broker_port), "-t", "bench/ping", "-m", "1"],
                capture_output=True).returncode == 0, 30, 0.2)
            sub = site.start(["mosquitto_sub", "-p", str(broker_port), "-q", "1", "-t", "zkrtu/ZKRTU/DATA/#",
                              "-F", "%U %t"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            mqtt = MqttReader(sub.stdout)
            mqtt.start()
        print("site: %d stations x %d sensors over %d TCP ports (%d..%d) in %s, generated in %.1f s"
              % (n, args.sensors, m, first, first + m - 1, site.dir, time.time() - t), flush=True)

        bus = site.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                         stdout=subprocess.PIPE, text=True)
        site.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

        db = os.path.join(site.dir, "setup.db")
        t = time.time()
        imp = subprocess.run([site.program("tools/zksetup/zksetup"), "--db", db, "import",
                              os.path.join(site.dir, "setup.ini")], env=site.env, capture_output=True, text=True)
        if imp.returncode != 0:
            raise RuntimeError("zksetup import failed: " + imp.stdout + imp.stderr)
        print("zksetup import: %.1f s" % (time.time() - t), flush=True)
        setup = site.start([site.program("tools/zksetup/zksetup"), "--db", db],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        log = open(os.path.join(site.dir, "zkrtu.out"), "w")
        t = time.time()
        rtu = site.start([site.program("ui/zkrtu"), "--headless"], stdout=log, stderr=subprocess.STDOUT)
        wait_for("zkrtu's DATA topic", lambda: site.dde("request", "DATA", "$ISPOLLING").stdout.strip() in
                 ("NO", "YES"), 300, 0.5)
        print("zkrtu up, items registered: %.1f s" % (time.time() - t), flush=True)
        rss_before = rss_kib(rtu.pid)

        t = time.time()
        per_port = {}
        station_logs = []
        for j in range(1, m + 1):
            cfg = os.path.join(site.dir, "stations-NET%d.ini" % j)
            extra = []
            if mqtt:
                station_logs.append(os.path.join(site.dir, "stations-NET%d.log" % j))
                extra = ["--log", station_logs[-1]]
            site.start([site.program("tools/zkstation/zkstation"), "--config", cfg, "--tcp-connect",
                        "127.0.0.1:%d" % (first + j - 1), "--quiet"] + extra,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("%d connections" % n, lambda: established(first, m) >= n, 600, 1.0)
        print("stations connected: %.1f s" % (time.time() - t), flush=True)
        time.sleep(2)  # the last stations' first frames
        rss_connected = rss_kib(rtu.pid)

        items = ["POLL,%s,CURRENT" % s for s in names]
        advise = site.start([site.program("tools/zkdde/zkdde"), "--batched", "advise", "CONTROL"] + items +
                            ["RESETSETUP", "BENCH,READY"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
        reader = AdviseReader(advise.stdout)
        reader.start()
        mark = [0]

        def ready():
            site.dde("poke", "CONTROL", "BENCH,READY", str(mark[0] + 1))
            mark[0] += 1
            events, _ = reader.since(0)
            return any(e[2] == "BENCH,READY" for e in events)
        wait_for("zkdde's advise links", ready, 600, 1.0)

        counted = {"zkrtu": rtu.pid, "zksetup": setup.pid, "bus": bus.pid}
        results = []
        for r in range(1, args.rounds + 1):
            if r == 1:
                # The stations' first frames made zkrtu read their records: a setup reset
                # drops them, so the first round reads every record from zksetup again.
                _, reset_index = reader.since(0)
                site.dde("poke", "CONTROL", "RESETSETUP", "10")
                wait_for("RESETSETUP", lambda: any(e[2] == "RESETSETUP" and e[3] == "1"
                                                   for e in reader.since(reset_index)[0]), 300, 0.2)
            _, start_index = reader.since(0)
            cpu0 = {k: cpu_seconds(p) for k, p in counted.items()}
            t0 = time.time()
            if args.paced:
                poke = paced_pokes(site.env["DBUS_SESSION_BUS_ADDRESS"], names, args.paced)
            else:
                poke = site.dde("poke", "CONTROL", "POLLGROUP,1", "10", timeout=600)
            final = {}

            def all_final():
                events, _ = reader.since(start_index)
                for (t, topic, item, value) in events:
                    if topic == "CONTROL" and item.startswith("POLL,") and value in ("1", "2") and t >= t0 - 0.5:
                        final.setdefault(item, (t, value))
                return len(final) >= n
            wait_for("round %d" % r, all_final, args.round_bound, 0.2)
            t1 = max(t for (t, _) in final.values())
            cpu1 = {k: cpu_seconds(p) for k, p in counted.items()}
            times = [t - t0 for (t, _) in final.values()]
            failed = sum(1 for (_, v) in final.values() if v == "2")
            cpu = {k: cpu1[k] - cpu0[k] for k in counted}
            results.append((r, t1 - t0, percentile(times, 50), percentile(times, 99), failed, cpu,
                            poke.returncode))
            print("round %d: all %d polled in %.2f s (p50 %.2f s, p99 %.2f s), %d failed; CPU zkrtu %.2f s, "
                  "zksetup %.2f s, bus %.2f s" % (r, n, t1 - t0, percentile(times, 50), percentile(times, 99),
                                                  failed, cpu["zkrtu"], cpu["zksetup"], cpu["bus"]), flush=True)
            time.sleep(2)
            if mqtt:
                replies = station_replies(station_logs, t0, t1)
                wait_for("the round's MQTT messages", lambda: not mqtt.between(time.time() - 1.0, time.time()), 120, 0.5)
                events = mqtt.between(t0 - 0.5, time.time())
                if events:
                    print("round %d MQTT: %d messages from %.2f s to %.2f s after the poke"
                          % (r, len(events), events[0][0] - t0, events[-1][0] - t0), flush=True)
                lat = reply_to_subscriber(replies, events, "zkrtu/ZKRTU/DATA/")
                firsts = [1000 * a for (a, _) in lat]
                lasts = [1000 * b for (_, b) in lat]
                print("round %d MQTT: %d of %d stations' replies reached the subscriber; reply to first message "
                      "p50 %.1f / p99 %.1f / max %.1f ms; to the station's last message p50 %.1f / p99 %.1f / "
                      "max %.1f ms" % (r, len(lat), n, percentile(firsts, 50), percentile(firsts, 99),
                                       max(firsts or [float("nan")]), percentile(lasts, 50), percentile(lasts, 99),
                                       max(lasts or [float("nan")])), flush=True)
        rss_after = rss_kib(rtu.pid)

        print()
        print("| round | stations x sensors / ports | wall until all polled | p50 / p99 | failed | "
              "CPU zkrtu | CPU zksetup | CPU bus | CPU in all |")
        print("|---|---|---|---|---|---|---|---|---|")
        for (r, wall, p50, p99, failed, cpu, _) in results:
            print("| %d | %d x %d / %d | %.2f s | %.2f / %.2f s | %d | %.2f s | %.2f s | %.2f s | %.2f s |"
                  % (r, n, args.sensors, m, wall, p50, p99, failed, cpu["zkrtu"], cpu["zksetup"], cpu["bus"],
                     sum(cpu.values())))
        print()
        print("zkrtu resident: %d KiB with the setup loaded, %d KiB with every station connected, %d KiB after "
              "the rounds: %.1f KiB per station (connected and polled)"
              % (rss_before, rss_connected, rss_after, (rss_after - rss_before) / float(n)))
        return 0
    finally:
        site.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--stations", type=int, default=1000)
    p.add_argument("--ports", type=int, default=10)
    p.add_argument("--sensors", type=int, default=10)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--round-bound", type=float, default=600, help="seconds one round may take at most")
    p.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    p.add_argument("--keep", action="store_true", help="keep the site's folder (logs, setup)")
    p.add_argument("--paced", type=float, default=0,
                   help="poke each station's poll in turn, this many a second, instead of all at once")
    p.add_argument("--mqtt", action="store_true",
                   help="publish through a broker of its own and time each station's reply to a subscriber")
    sys.exit(run(p.parse_args()))


if __name__ == "__main__":
    main()

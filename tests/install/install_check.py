#!/usr/bin/env python3
"""Checks of the installed form of ZKRtu: the Debian packages, the systemd units and the
system bus policy. One check per run:

    install_check.py package|units|policy SOURCE_DIR BUILD_DIR

Exit 0 passed, 1 failed, 77 skipped (ctest SKIP_RETURN_CODE)."""
import grp
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def skip(message):
    print("SKIPPED: " + message)
    sys.exit(SKIP)


def run(args, timeout=120, check=True, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        fail("%s exited %d\n%s%s" % (" ".join(args), result.returncode, result.stdout, result.stderr))
    return result


def need(*programs):
    for program in programs:
        if not shutil.which(program):
            skip(program + " is not installed (scripts/setup installs it)")


# --- package ----------------------------------------------------------------------------

SERVER_FILES = [
    "./usr/bin/zkrtu", "./usr/bin/zkrtu-gui", "./usr/bin/zksetup", "./usr/bin/zkdatastore",
    "./usr/share/man/man1/zkrtu.1.gz", "./usr/share/man/man1/zksetup.1.gz",
    "./usr/share/man/man1/zkdatastore.1.gz", "./usr/share/man/man1/zkrtu-gui.1.gz",
    "./usr/lib/systemd/system/zkrtu.service", "./usr/lib/systemd/system/zksetup.service",
    "./usr/lib/systemd/user/zkrtu.service", "./usr/lib/systemd/user/zksetup.service",
    "./usr/lib/sysusers.d/zkrtu.conf",
    "./usr/share/dbus-1/system.d/org.zkrtu.conf",
    "./usr/share/dbus-1/system-services/org.zkrtu.Setup.service",
    "./usr/share/dbus-1/services/org.zkrtu.Setup.service",
    "./usr/share/dbus-1/services/org.zkrtu.ZKRtu.OPC.service",
    "./usr/share/dbus-1/interfaces/org.zkrtu.ZKRtu.Automation1.xml",
    "./usr/share/dbus-1/interfaces/org.zkrtu.ZKRtu.DDE.Topic.xml",
    "./usr/share/dbus-1/interfaces/org.zkrtu.Setup1.xml",
    "./usr/share/dbus-1/interfaces/org.zkrtu.DataStore.xml",
    "./usr/share/zkrtu/help/index.html",
    "./usr/share/doc/zkrtu/install.md", "./usr/share/doc/zkrtu/copyright",
    "./usr/share/doc/zkrtu/examples/demo-setup.ini",
    "./usr/share/doc/zkrtu/examples/systemd/clock.conf",
    "./usr/share/doc/zkrtu/examples/dbus/zkrtu-read-everyone.conf",
]
TOOL_FILES = ["./usr/bin/" + p for p in ("zkstation", "zkdde", "zkrlp", "zkcalc", "zkopc", "zkusers")] + \
             ["./usr/share/man/man1/%s.1.gz" % p for p in ("zkstation", "zkdde", "zkrlp", "zkcalc", "zkopc", "zkusers")] + \
             ["./usr/share/doc/zkrtu-tools/copyright"]


def listing(deb):
    out = run(["dpkg-deb", "-c", deb]).stdout
    return {line.split()[-1] if " -> " not in line else line.split()[-3] for line in out.splitlines()}


def check_package(source, build):
    need("cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian", "fakeroot")
    with tempfile.TemporaryDirectory(prefix="zk-pkg-") as out:
        run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
            timeout=240, cwd=build)
        debs = {os.path.basename(d).split("_")[0]: os.path.join(out, d) for d in os.listdir(out) if d.endswith(".deb")}
        if set(debs) != {"zkrtu", "zkrtu-tools"}:
            fail("cpack made %s, expected zkrtu and zkrtu-tools" % sorted(debs))
        for name, expected in (("zkrtu", SERVER_FILES), ("zkrtu-tools", TOOL_FILES)):
            files = listing(debs[name])
            missing = [f for f in expected if f not in files]
            if missing:
                fail("%s lacks %s" % (name, missing))
        # The units name the programs where the package puts them.
        extracted = os.path.join(out, "root")
        os.mkdir(extracted)
        run(["dpkg-deb", "-x", debs["zkrtu"], extracted])
        text = open(os.path.join(extracted, "usr/lib/systemd/system/zkrtu.service")).read()
        if "ExecStart=/usr/bin/zkrtu --headless --system" not in text:
            fail("zkrtu.service does not start /usr/bin/zkrtu:\n" + text)
        # Dependencies come from the shared libraries (dpkg-shlibdeps).
        for name in debs:
            depends = run(["dpkg-deb", "-f", debs[name], "Depends"]).stdout
            if "libc6" not in depends or (name == "zkrtu" and "libqt6dbus6" not in depends):
                fail("%s Depends lacks the shared libraries' packages: %s" % (name, depends))
        # Lintian: warnings are allowed, errors are not.
        result = run(["lintian", "--no-tag-display-limit", debs["zkrtu"], debs["zkrtu-tools"]],
                     timeout=240, check=False)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        print(result.stdout)
        if errors:
            fail("lintian errors:\n" + "\n".join(errors))


# --- units ------------------------------------------------------------------------------

def check_units(source, build):
    need("systemd-analyze")
    with tempfile.TemporaryDirectory(prefix="zk-units-") as stage:
        # A staged installation with its own prefix: the units name programs that exist.
        for component in ("server", "tools"):
            run(["cmake", "--install", build, "--prefix", stage, "--component", component])
        system = [os.path.join(stage, "lib/systemd/system", u) for u in ("zkrtu.service", "zksetup.service")]
        user = [os.path.join(stage, "lib/systemd/user", u) for u in ("zkrtu.service", "zksetup.service")]
        for unit in system + user:
            text = open(unit).read()
            match = re.search(r"^ExecStart=(\S+)", text, re.M)
            if not match or not os.access(match.group(1), os.X_OK):
                fail("%s: ExecStart does not name an installed program" % unit)
        # A drop-in of the examples applies to the system unit.
        dropin = os.path.join(stage, "lib/systemd/system/zkrtu.service.d")
        os.makedirs(dropin)
        shutil.copy(os.path.join(stage, "share/doc/zkrtu/examples/systemd/clock.conf"), dropin)
        runtime = os.path.join(stage, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, SYSTEMD_LOG_LEVEL="notice")
        for mode, units in (([], system), (["--user"], user)):
            result = run(["systemd-analyze"] + mode + ["verify", "--man=no"] + units, check=False, env=env)
            ours = [line for line in (result.stdout + result.stderr).splitlines() if stage in line]
            if result.returncode != 0 or ours:
                fail("systemd-analyze %s verify: exit %d\n%s%s" %
                     (" ".join(mode), result.returncode, result.stdout, result.stderr))
        # The service user and groups, made by systemd-sysusers into a copy of this host's
        # user tables: zkrtu with its own group, in dialout; the read group beside it.
        if shutil.which("systemd-sysusers") and os.access("/etc/shadow", os.R_OK):
            root = os.path.join(stage, "sysroot")
            os.makedirs(os.path.join(root, "etc"))
            for table in ("passwd", "group", "shadow", "gshadow"):
                if os.path.exists("/etc/" + table):
                    shutil.copy("/etc/" + table, os.path.join(root, "etc"))
            run(["systemd-sysusers", "--root=" + root, os.path.join(stage, "lib/sysusers.d/zkrtu.conf")])
            passwd = open(os.path.join(root, "etc/passwd")).read()
            groups = {line.split(":")[0]: line.strip().split(":")[3].split(",")
                      for line in open(os.path.join(root, "etc/group")) if line.count(":") == 3}
            if not re.search(r"^zkrtu:x:\d+:\d+:[^:]*:/var/lib/zkrtu:", passwd, re.M) or \
                    "zkrtu" not in groups or "zkrtu-read" not in groups or "zkrtu" not in groups.get("dialout", []):
                fail("sysusers.d/zkrtu.conf did not make the user and groups:\n" + passwd[-300:])
        # The activation file names the unit and the program of the installation.
        activation = open(os.path.join(stage, "share/dbus-1/system-services/org.zkrtu.Setup.service")).read()
        if "SystemdService=zksetup.service" not in activation or \
                "Exec=%s/bin/zksetup --system" % stage not in activation:
            fail("org.zkrtu.Setup system activation file:\n" + activation)


# --- policy -----------------------------------------------------------------------------

DEFAULT_POLICY = """
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
"""


def pick_groups():
    """Two existing groups none of whose members matter here, for control and read."""
    names = [g.gr_name for g in grp.getgrall() if g.gr_gid not in (0, 65534)]
    for control, read in (("users", "audio"), ("dialout", "video"), ("plugdev", "staff")):
        if control in names and read in names:
            return grp.getgrnam(control), grp.getgrnam(read)
    if len(names) < 2:
        skip("no two groups to stand for the control and read groups")
    return grp.getgrnam(names[0]), grp.getgrnam(names[1])


def check_policy(source, build):
    need("dbus-daemon", "dbus-send", "setpriv")
    if os.geteuid() != 0:
        skip("the policy test starts clients under other users: run as root")
    zksetup = os.path.join(build, "tools/zksetup/zksetup")
    if not os.access(zksetup, os.X_OK):
        fail("zksetup is not built: " + zksetup)
    service = pwd.getpwnam("daemon")      # stands for the service user zkrtu
    outsider = pwd.getpwnam("nobody")
    control, read = pick_groups()
    template = open(os.path.join(source, "dist/dbus/org.zkrtu.conf.in")).read()
    policy = (template.replace("@ZK_SERVICE_USER@", service.pw_name)
              .replace("@ZK_CONTROL_GROUP@", control.gr_name).replace("@ZK_READ_GROUP@", read.gr_name))
    with tempfile.TemporaryDirectory(prefix="zk-policy-") as tmp:
        os.chmod(tmp, 0o755)
        socket = os.path.join(tmp, "system_bus_socket")
        open(os.path.join(tmp, "org.zkrtu.conf"), "w").write(policy)
        open(os.path.join(tmp, "bus.conf"), "w").write(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            "<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>%s"
            "<include>%s</include><includedir>%s</includedir></busconfig>\n" % (
                socket, DEFAULT_POLICY, os.path.join(tmp, "org.zkrtu.conf"), os.path.join(tmp, "system.d")))
        os.mkdir(os.path.join(tmp, "system.d"))
        state = os.path.join(tmp, "state")
        os.mkdir(state)
        os.chown(state, service.pw_uid, service.pw_gid)
        address = "unix:path=" + socket
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address, ZKRTU_REGISTRY=os.path.join(state, "registry.ini"),
                   XDG_DATA_HOME=state, XDG_CONFIG_HOME=state, HOME=state, QT_QPA_PLATFORM="offscreen")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        bus = subprocess.Popen(["dbus-daemon", "--config-file", os.path.join(tmp, "bus.conf"), "--nofork"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        processes = []
        try:
            deadline = time.time() + 20
            while not os.path.exists(socket):
                if bus.poll() is not None:
                    fail("dbus-daemon refused the policy:\n" + bus.stdout.read())
                if time.time() > deadline:
                    fail("dbus-daemon did not start")
                time.sleep(0.05)

            def as_user(user, groups):
                ids = ",".join(str(g) for g in groups) if groups else None
                return ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid] + \
                       (["--groups=" + ids] if ids else ["--clear-groups"])

            def zksetup_as(user, groups, folder):
                return as_user(user, groups) + [zksetup, "--system", "--db", os.path.join(folder, "zksetup.db")]

            # Only the service user may own org.zkrtu.Setup.
            elsewhere = os.path.join(tmp, "intruder")
            os.mkdir(elsewhere)
            os.chown(elsewhere, outsider.pw_uid, outsider.pw_gid)
            intruder = run(zksetup_as(outsider, [control.gr_gid], elsewhere), timeout=30, check=False, env=env)
            if intruder.returncode == 0 or "already served" not in intruder.stderr:
                fail("a user other than the service user could serve org.zkrtu.Setup: %d %s"
                     % (intruder.returncode, intruder.stderr))
            def wait_for_name(name, process, output=None):
                deadline = time.time() + 20
                while True:
                    owner = run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                                check=False, env=env)
                    if "boolean true" in owner.stdout:
                        return
                    if process.poll() is not None:
                        fail("%s as the service user did not serve %s:\n%s" % (
                            process.args, name, output() if output else process.stdout.read()))
                    if time.time() > deadline:
                        fail("%s did not appear on the bus" % name)
                    time.sleep(0.1)

            server = subprocess.Popen(zksetup_as(service, [], state), env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
            processes.append(server)
            wait_for_name("org.zkrtu.Setup", server)

            def call(groups, member, *args):
                result = run(as_user(outsider, groups) + [
                    "dbus-send", "--system", "--print-reply", "--reply-timeout=5000", "--dest=org.zkrtu.Setup",
                    "/org/zkrtu/Setup", "org.zkrtu.Setup1." + member] + list(args), check=False, env=env)
                return result.returncode == 0, result.stdout + result.stderr

            login = ("UserLogin", "string:policy-test", "string:OPERATOR", "string:")
            read_call = ("GetValue", "string:PolicyTest")
            write_call = ("PutValue", "string:PolicyTest", "string:1")
            cases = [
                ("control group", [control.gr_gid], login, True),
                ("control group", [control.gr_gid], write_call, True),
                ("control group", [control.gr_gid], read_call, True),
                ("read group", [read.gr_gid], read_call, True),
                ("read group", [read.gr_gid], login, False),
                ("read group", [read.gr_gid], write_call, False),
                ("no group", [], read_call, False),
                ("no group", [], login, False),
            ]
            for who, groups, (member, *args), allowed in cases:
                ok, text = call(groups, member, *args)
                if ok != allowed:
                    fail("%s calling %s: %s, expected %s\n%s" %
                         (who, member, "answered" if ok else "refused", "answered" if allowed else "refused", text))
                if not allowed and "AccessDenied" not in text:
                    fail("%s calling %s failed for another reason than the policy:\n%s" % (who, member, text))

            # The server itself on this bus as the service user: it takes the setup from
            # zksetup and offers the DDE-style and OPC services under the same policy.
            # The operator's import (docs/install.md): the file on standard input, as the service
            # user, into the served database, with --notify.
            with open(os.path.join(source, "examples/demo-setup.ini")) as setup_file:
                imported = subprocess.run(zksetup_as(service, [], state) + ["--notify", "import", "-"], env=env,
                                          stdin=setup_file, capture_output=True, text=True, timeout=60)
            if imported.returncode != 0 or "imported" not in imported.stdout:
                fail("import as the service user: %d\n%s%s" % (imported.returncode, imported.stdout, imported.stderr))

            # Its stderr stands for the journal's stream, as under systemd: JOURNAL_STREAM names it.
            zkrtu = os.path.join(build, "ui/zkrtu")
            journal_path = os.path.join(tmp, "journal.txt")
            journal = open(journal_path, "w")
            stream = os.fstat(journal.fileno())
            rtu = subprocess.Popen(as_user(service, []) + [zkrtu, "--headless", "--system"], stdout=journal,
                                   stderr=journal, env=dict(env, JOURNAL_STREAM="%d:%d" % (stream.st_dev, stream.st_ino)))
            journal.close()
            processes.append(rtu)
            for name in ("org.zkrtu.ZKRtu.DDE", "org.zkrtu.ZKRtu.OPC", "org.zkrtu.ZKRtu.Automation"):
                wait_for_name(name, rtu, lambda: open(journal_path).read())

            def send(groups, destination, path, method, *args):
                result = run(as_user(outsider, groups) + [
                    "dbus-send", "--system", "--print-reply", "--reply-timeout=5000", "--dest=" + destination,
                    path, method] + list(args), check=False, env=env)
                # Refused by the bus, or delivered (answered, or an error of the server's own).
                return "AccessDenied" not in result.stdout + result.stderr, result.stdout + result.stderr

            dde = ("org.zkrtu.ZKRtu.DDE", "/org/zkrtu/ZKRtu/DDE/CONTROL", "org.zkrtu.ZKRtu.DDE.Topic.")
            opc = ("org.zkrtu.ZKRtu.OPC", "/org/zkrtu/ZKRtu/OPC/Server1", "org.zkrtu.ZKRtu.OPC.")
            auto = ("org.zkrtu.ZKRtu.Automation", "/org/zkrtu/ZKRtu/Automation", "org.zkrtu.ZKRtu.")
            server_cases = [
                ("control group", [control.gr_gid], dde, "Poke", ["string:ST1", "string:POLL"], True),
                ("control group", [control.gr_gid], opc, "IOPCSyncIO.Write", ["array:uint32:1", "array:uint32:1"], True),
                ("read group", [read.gr_gid], dde, "Request", ["string:TOPICS"], True),
                ("read group", [read.gr_gid], dde, "Poke", ["string:ST1", "string:POLL"], False),
                ("read group", [read.gr_gid], dde, "Execute", ["string:[POLL ST1]"], False),
                ("read group", [read.gr_gid], opc, "IOPCSyncIO.Write", ["array:uint32:1", "array:uint32:1"], False),
                ("read group", [read.gr_gid], opc, "IOPCItemIO.WriteVQT", ["array:string:X", "array:uint32:1"], False),
                # Reading in OPC needs items in a group; the server bounds what they cost.
                ("read group", [read.gr_gid], opc, "IOPCItemMgt.AddItems",
                 ["array:string:", "array:string:DATA.X", "array:boolean:true", "array:uint32:1", "array:uint16:0"], True),
                ("read group", [read.gr_gid], opc, "IOPCAsyncIO2.Read", ["array:uint32:1", "uint32:1"], True),
                ("read group", [read.gr_gid], opc, "IOPCAsyncIO2.Refresh2", ["uint16:1", "uint32:1"], True),
                ("no group", [], opc, "IOPCItemMgt.AddItems",
                 ["array:string:", "array:string:DATA.X", "array:boolean:true", "array:uint32:1", "array:uint16:0"], False),
                ("no group", [], dde, "Request", ["string:TOPICS"], False),
                ("control group", [control.gr_gid], auto, "Automation1.SetSingleItem", ["string:X", "string:1"], True),
                ("read group", [read.gr_gid], auto, "Automation1.GetSingleItem", ["string:X"], True),
                ("read group", [read.gr_gid], auto, "Automation1.SetSingleItem", ["string:X", "string:1"], False),
                ("read group", [read.gr_gid], auto, "Automation1.Control.SetItemChange",
                 ["string:A", "string:ST1", "string:POLL"], False),
            ]

            def check_server_cases(cases):
                for who, groups, (destination, path, prefix), member, args, allowed in cases:
                    delivered, text = send(groups, destination, path, prefix + member, *args)
                    if delivered != allowed:
                        fail("%s calling %s on %s: %s, expected %s\n%s" % (
                            who, member, destination, "delivered" if delivered else "refused",
                            "delivered" if allowed else "refused", text))

            check_server_cases(server_cases)

            # The site's choice "every local user may read" (docs/install.md): the example file
            # in the bus's local folder, then a reload as the package's postinst does.
            shutil.copy(os.path.join(build, "dist/zkrtu-read-everyone.conf"), os.path.join(tmp, "system.d"))
            run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.ReloadConfig"], env=env)
            check_server_cases([
                ("no group", [], dde, "Request", ["string:TOPICS"], True),
                ("no group", [], dde, "Poke", ["string:ST1", "string:POLL"], False),
                ("no group", [], opc, "IOPCSyncIO.Write", ["array:uint32:1", "array:uint32:1"], False),
                ("no group", [], ("org.zkrtu.Setup", "/org/zkrtu/Setup", "org.zkrtu.Setup1."), "GetValue",
                 ["string:PolicyTest"], True),
                ("no group", [], ("org.zkrtu.Setup", "/org/zkrtu/Setup", "org.zkrtu.Setup1."), "UserLogin",
                 ["string:policy-test", "string:OPERATOR", "string:"], False),
                ("control group", [control.gr_gid], dde, "Poke", ["string:ST1", "string:POLL"], True),
            ])

            # SIGTERM (systemctl stop) ends the server in order; every line it wrote carries a
            # journal priority.
            rtu.terminate()
            if rtu.wait(timeout=30) != 0:
                fail("zkrtu ended with %d on SIGTERM:\n%s" % (rtu.returncode, open(journal_path).read()))
            lines = open(journal_path).read().splitlines()
            unprefixed = [line for line in lines if not re.match(r"^<[346]>", line)]
            print("\n".join(lines))
            if not lines or unprefixed:
                fail("zkrtu's status lines lack the journal priority:\n" + "\n".join(unprefixed or ["(no lines)"]))
            if not any(line.startswith("<6>") and "Running headless" in line for line in lines):
                fail("no info line 'Running headless' among:\n" + "\n".join(lines))
            if not any("Setup loaded: stations" in line and "stations none" not in line for line in lines):
                fail("zkrtu did not load the imported setup:\n" + "\n".join(lines))
        finally:
            for process in list(reversed(processes)) + [bus]:
                if process and process.poll() is None:
                    process.terminate()
                    try:
                        process.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        process.kill()


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("package", "units", "policy"):
        print(__doc__)
        return 2
    {"package": check_package, "units": check_units, "policy": check_policy}[sys.argv[1]](sys.argv[2], sys.argv[3])
    print("passed: " + sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())

// zkrtu: the telemetry front-end server.
//
//   zkrtu [DEBUG] [--headless] [--system] [--help] [--version]
//
// This program is the server core alone: Qt Core and Qt D-Bus, no widgets and no platform
// plugin, so it runs as a service. With a display and without --headless it hands over to
// zkrtu-gui beside it, which wraps the same core in the operator windows.
#include <QCoreApplication>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/server_core.h"
#include "core/list_helpers.h"

namespace {

constexpr const char* kUsage =
    "Usage: zkrtu [DEBUG] [--headless] [--system|--session] [--help] [--version]\n"
    "\n"
    "The ZK Rtu telemetry front-end server. It takes its setup from the setup server\n"
    "zksetup (started when it is not running), polls the stations of the setup's ports and\n"
    "serves tags and commands on the D-Bus session bus (or the system bus).\n"
    "\n"
    "  DEBUG        (first argument) show the Debug menu in the window\n"
    "  --headless   run without windows: status and port lines go to stderr and to\n"
    "               LOG/zkrtu.log in the home folder (chosen when there is no display)\n"
    "  --system     serve and call on the D-Bus system bus (an unattended site; also\n"
    "               ZKRTU_BUS=system in the environment); --session is the default\n"
    "  --help       print this text and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "An empty setup: import one with 'zksetup import FILE.ini' (see docs/setup.md).\n"
    "SIGTERM or SIGINT shut the server down in order, saving the value file.\n";

bool NoDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return std::strcmp(platform, "offscreen") == 0 || std::strcmp(platform, "minimal") == 0;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return !(x && *x) && !(wayland && *wayland);
}

// The windowed program beside this one.
std::string GuiProgram() {
    std::vector<char> path(4096);
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return "zkrtu-gui";
    std::string self(path.data(), static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "zkrtu-gui";
}

} // namespace

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("zkrtu %s\n", ZK_VERSION_TEXT);
            return 0;
        }
        if (a == "--headless") headless = true;
        else if (a == "--system" || a == "--session") continue;
        else if (!(i == 1 && zk::SameText(a, "DEBUG"))) {
            std::fprintf(stderr, "zkrtu: unknown option '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }
    const bool debug = argc > 1 && zk::SameText(argv[1], "DEBUG");
    if (!headless && !NoDisplay()) {
        const std::string gui = GuiProgram();
        ::execv(gui.c_str(), argv);
        std::fprintf(stderr, "zkrtu: cannot start the windows (%s: %s); running headless\n", gui.c_str(),
                     std::strerror(errno));
    }

    QCoreApplication app(argc, argv);
    zk::ServerCoreOptions options;
    options.debug = debug;
    options.bus = zk::ChooseBus(argc, argv);
    // zksetup and zkdatastore, when this server starts them, serve on the same bus.
    if (options.bus == zk::BusKind::System) qputenv("ZKRTU_BUS", "system");
    zk::ServerCore core(options);
    int exitCode = 0;
    if (!core.ClaimInstance(exitCode)) return exitCode;
    zk::THeadlessShell shell;
    core.Build(shell, true);
    shell.Bind(&core.Lifecycle());
    QObject::connect(&shell, &zk::THeadlessShell::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    core.Log().PostStatus("Running headless: no windows are shown, status lines go to this log");
    core.Start();
    return app.exec();
}

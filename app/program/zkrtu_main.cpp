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

#include "app/server_command_line.h"
#include "app/server_core.h"

namespace {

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
    const zk::ServerCommandLine line = zk::ParseServerCommandLine(argc, argv, "zkrtu", true);
    if (line.exit) return *line.exit;
    const bool headless = line.headless;
    const bool debug = line.debug;
    if (!headless && !NoDisplay()) {
        const std::string gui = GuiProgram();
        ::execv(gui.c_str(), argv);
        std::fprintf(stderr, "zkrtu: cannot start the windows (%s: %s); running headless\n", gui.c_str(),
                     std::strerror(errno));
    }

    QCoreApplication app(argc, argv);
    zk::ServerCoreOptions options;
    options.debug = debug;
    options.serverName = line.serverName;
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

// zkrtu-gui: the telemetry front-end server with its operator windows.
//
//   zkrtu-gui [DEBUG] [--system|--session] [--help] [--version]
//
// zkrtu starts this program when there is a display. It builds the same server core as
// zkrtu --headless and adds the main window as the lifecycle's shell, a Communication
// Monitor window per port (each attaches to its port's runtime in the core) and the schedule
// panel of the core's poll groups.
#include <QApplication>
#include <QDir>

#include "app/data_store_link.h"
#include "app/data_store_part.h"
#include "app/server_command_line.h"
#include "app/server_core.h"
#include "platform/qt/bus_choice.h"
#include "ui/interactive_polling_wiring.h"
#include "ui/monitor_set.h"
#include "ui/poll_group_wiring.h"
#include "ui/rtu_control_wiring.h"
#include "ui/rtu_parms_wiring.h"
#include "ui/stations_wiring.h"
#include "ui/tag_view_wiring.h"
#include "ui/trend_wiring.h"
#include "ui/zk_durireza_form.h"

int main(int argc, char** argv) {
    // --help and --version answer before anything starts, as zkrtu's do.
    const zk::ServerCommandLine line = zk::ParseServerCommandLine(argc, argv, "zkrtu-gui", false);
    if (line.exit) return *line.exit;
    const bool debug = line.debug;

    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("ZK Rtu"));
    QApplication::setQuitOnLastWindowClosed(false);
    zk::ServerCoreOptions options;
    options.debug = debug;
    options.serverName = line.serverName;
    options.bus = zk::ChooseBus(app.arguments());
    if (options.bus == zk::BusKind::System) qputenv("ZKRTU_BUS", "system");
    zk::ServerCore core(options);
    int exitCode = 0;
    if (!core.ClaimInstance(exitCode)) return exitCode;

    zk::TZKDurIrezaForm window(core.Status(), debug);
    window.SetHelpFolder(QStringLiteral(ZK_HELP_DIR));
    if (!QDir(QStringLiteral(ZK_HELP_DIR)).exists()) {
        // Installed: the help pages beside the program's share folder, else the home folder's.
        const QString installed = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/zkrtu/help");
        window.SetHelpFolder(QDir(installed).exists() ? QDir::cleanPath(installed) : core.Home() + QStringLiteral("help"));
    }
    core.Build(window, false);
    zk::RtuLifecycle& lifecycle = core.Lifecycle();
    window.Bind(&lifecycle);

    // The windows observe the core and send it commands: a monitor window per port the core
    // starts, the schedule panel of the core's poll groups. Closing them stops nothing.
    zk::TMonitorSet monitors(window, core.PortRuntimes(), core.Ports());
    zk::TPollGroupWiring pollGroups(window, core.PollGroups());
    // "Edit Setup Parameters": the editor of the server's own setup record.
    zk::TRtuParmsWiring setupEditor(window, lifecycle);
    zk::TInteractivePollingWiring interactivePolling(window, lifecycle, core.Ports(), core.MainExecutor().Clock());
    // "Perform Control Functions": on-demand commands; its pause switch asks the data store.
    zk::TRtuControlWiring control(window, lifecycle, core.Ports(), core.MainExecutor().Clock(),
                                  [&core](bool pause, std::function<void(const std::string&)> done) {
                                      zk::DataStorePart* store = core.DataStore();
                                      if (!store) {
                                          if (done) done("The data store cannot be reached");
                                          return;
                                      }
                                      store->Pause().PauseStorage(pause, [done](const zk::PauseResult& result) {
                                          if (done) done(result.Ok() ? std::string() : result.message);
                                      });
                                  },
                                  [&core] {
                                      if (core.DataStore()) core.DataStore()->Pause().Release();
                                  });

    zk::TTagViewWiring tagView(window, lifecycle);  // "Tag View": the live DATA values
    zk::TStationsWiring stations(window, lifecycle);  // "Stations": every station's health at a glance
    // Trends of archived and live values, read from the data store on the server's bus.
    zk::TTrendWiring trends(window, lifecycle, zk::EnvironmentBus());
    QObject::connect(&tagView, &zk::TTagViewWiring::trendRequested, &trends, &zk::TTrendWiring::Open);
    QObject::connect(&stations, &zk::TStationsWiring::TrendRequested, &trends, &zk::TTrendWiring::Open);
    QObject::connect(&window, &zk::TZKDurIrezaForm::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    core.Start();
    window.show();
    const int rc = app.exec();
    window.Bind(nullptr);
    return rc;
}

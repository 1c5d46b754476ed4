// zkrtu: the telemetry front-end server with its operator window.
//
//   zkrtu [DEBUG] [--headless]
//
// DEBUG as the first argument shows the Debug menu. --headless (or no display at all) runs
// on the offscreen platform: the same server, its status lines on the log only.
#include <QApplication>

#include "core/text_format.h"
#include <QDBusConnection>
#include <QDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/rtu_lifecycle.h"
#include "app/dde_part.h"
#include "app/registry_users.h"
#include "app/server_identity.h"
#include "app/setup_connection.h"
#include "app/single_instance.h"
#include "app/status_log.h"
#include "frontends/port_registry.h"
#include "app/status_router.h"
#include "app/termination_signals.h"
#include "platform/clock.h"
#include "platform/qt/registry.h"
#include "ui/monitor_set.h"
#include "ui/poll_group_wiring.h"
#include "ui/zk_durireza_form.h"

namespace {

bool HasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], wanted) == 0) return true;
    return false;
}

bool NoDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return false;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return !(x && *x) && !(wayland && *wayland);
}

QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform complains about window hints it cannot apply; that is noise on
// a server's log.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) return;
    if (g_defaultHandler) g_defaultHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv) {
    const bool debug = argc > 1 && QString::fromLocal8Bit(argv[1]).compare(QLatin1String("DEBUG"), Qt::CaseInsensitive) == 0;
    const bool headless = HasArgument(argc, argv, "--headless") || NoDisplay();
    if (headless) qputenv("QT_QPA_PLATFORM", "offscreen");
    g_defaultHandler = qInstallMessageHandler(QuietHandler);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZK Rtu"));
    QApplication::setApplicationDisplayName(QStringLiteral("ZK Rtu"));
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt has set the process locale by now; date and time texts use its separators.
    zk::SetHostDateTimeSeparators(zk::DateTimeSeparators::FromLocale());

    zk::Registry registry(zk::DefaultRegistryPath());
    const QString home = zk::InitHome(registry);
    zk::StatusLogFile log;
    log.SetFolder((home + QStringLiteral("LOG")).toStdString());

    zk::SingleInstance single(QDBusConnection::sessionBus());
    switch (single.Claim()) {
    case zk::SingleInstance::Role::Second:
        std::fprintf(stderr, "zkrtu: ZK Rtu is already running; it was asked to come to the front%s%s\n",
                     single.LastError().isEmpty() ? "" : ": ", single.LastError().toLocal8Bit().constData());
        return 0;
    case zk::SingleInstance::Role::Failed:
        log.PostStatus("Running without the single-instance name: " + single.LastError().toStdString());
        break;
    case zk::SingleInstance::Role::First:
        break;
    }

    const zk::IClock& clock = zk::SystemClock::Instance();
    zk::StatusRouter router(&log, clock);
    zk::TZKDurIrezaForm window(router, debug);
    window.SetHelpFolder(QStringLiteral(ZK_HELP_DIR));
    if (!QDir(QStringLiteral(ZK_HELP_DIR)).exists()) window.SetHelpFolder(home + QStringLiteral("help"));

    zk::SetupClientOptions setupOptions;
    setupOptions.Identity = QString::fromLatin1(zk::kServerIdentity);
    zk::DBusSetupConnection setup(setupOptions);

    zk::RtuLifecycleOptions options;
    options.home = home.toStdString();
    options.dataFile = (home + QStringLiteral("RTUDATA.DAT")).toStdString();
    options.debug = debug;
    options.logFolder = [&log](const std::string& folder) { log.SetFolder(folder); };
    // The DDE-style service; its advise side must exist before the databases.
    zk::TPortRegistry ports;   // the communication monitors' port runtimes by port name
    auto ddePart = std::make_unique<zk::DdeServicePart>(QDBusConnection::sessionBus(), ports);
    zk::RtuLifecycle lifecycle(window, router, setup, clock, options);
    lifecycle.SetAdviseSink(&ddePart->AdviseSink());
    lifecycle.AddPart(std::move(ddePart));
    setup.SetLifecycle(&lifecycle);
    zk::RegistryUserDirectory users(registry);
    lifecycle.SetUserDirectory(&users);
    window.Bind(&lifecycle);

    // ---- Parts built by later issues plug in here, before FormCreate: ----
    // Communication monitors, one per RLP port; COMn devices from the registry's [Ports].
    zk::TMonitorSet monitors(window, lifecycle, ports, zk::LoadComPortMap(zk::DefaultRegistryPath()));
    lifecycle.SetPortMonitors(&monitors);
    zk::TPollGroupWiring pollGroups(window, lifecycle, clock);  // poll groups and the schedule panel
    pollGroups.Host().SetPorts(&ports);  // poll groups queue through the dispatcher's port router
    // lifecycle.AddPart(...);           automation, data store link
    // window.SetActionAvailable("OptionsControlFunctions1", true);  and so on

    QObject::connect(&single, &zk::SingleInstance::activateRequested, &window, [&window] { window.RestoreAndActivate(); });
    zk::TerminationSignals termination;
    QObject::connect(&termination, &zk::TerminationSignals::terminationRequested, &lifecycle,
                     [&lifecycle] { lifecycle.OnTerminationSignal(); });
    QObject::connect(&window, &zk::TZKDurIrezaForm::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    if (headless) log.PostStatus("Running headless: no windows are shown, status lines go to this log");
    lifecycle.FormCreate();
    window.show();
    QTimer::singleShot(0, &lifecycle, [&lifecycle] { lifecycle.FormShow(); });
    const int rc = app.exec();
    window.Bind(nullptr);
    return rc;
}

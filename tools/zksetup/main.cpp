// zksetup: the setup server of ZKRtu on D-Bus, and import/export of setup files.
#include "platform/version.h"
#include "app/access_level.h"
#include "app/setup_dbus.h"
#include "core/program_time.h"
#include "platform/atomic_file.h"
#include "platform/qt/bus_choice.h"
#include "platform/qt/bus_name.h"
#include "platform/qt/registry.h"
#include "tools/zksetup/bus_disconnect_watch.h"
#include "tools/zksetup/command_line.h"
#include "tools/zksetup/setup_file.h"
#include "tools/zksetup/setup_review.h"
#include "tools/zksetup/setup_events_serve.h"
#include "tools/zksetup/setup_service.h"
#include "tools/zksetup/setup_store_choice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSettings>

#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

namespace {

using zk::ZkSetupOptions;

// --system, or else ZKRTU_BUS unless --session was given.
zk::BusKind Kind(const ZkSetupOptions& o) {
    return o.SystemBus ? zk::BusKind::System : zk::ChooseBus(QCoreApplication::arguments());
}

QDBusConnection Bus(const ZkSetupOptions& o) { return zk::BusConnection(Kind(o)); }

zk::SetupDefaults Defaults(const QString& home) {
    zk::SetupDefaults d;
    d.Home = home.toStdString();
    d.Now = zk::SecondsNow();
    return d;
}

// A text of the registry file ("Setup/Postgres", "Settings/ServerName"); empty when absent.
std::string RegistryText(const QString& key) {
    return QSettings(zk::DefaultRegistryPath(), QSettings::IniFormat).value(key).toString().trimmed().toStdString();
}

std::string OwnServerName(const ZkSetupOptions& o) {
    return o.ServerNameGiven ? o.ServerName : RegistryText(QStringLiteral("Settings/ServerName"));
}

// --pg or --db when given, else the registry's PostgreSQL database, else zksetup.db at home.
zk::SetupStoreLocation ConfiguredStore(const ZkSetupOptions& o, const QString& home) {
    using Kind = zk::SetupStoreLocation::Kind;
    if (!o.PgConnInfo.empty()) return {Kind::Postgres, o.PgConnInfo};
    if (!o.DbPath.empty()) return {Kind::Sqlite, o.DbPath};
    if (auto pg = RegistryText(QStringLiteral("Setup/Postgres")); !pg.empty()) return {Kind::Postgres, pg};
    return {Kind::Sqlite, (home + "zksetup.db").toStdString()};
}

// `attach` joins the service to what a shared setup adds (zk::ServeShared) before it is served.
int Serve(const ZkSetupOptions& o, zk::ISetupStore& store, const zk::SetupStoreLocation& location,
          const std::function<void(zk::SetupService&)>& attach = {}) {
    zk::SetupBook book(store, OwnServerName(o));
    zk::SetupService service(book);
    if (attach) attach(service);
    service.SetDatabasePath(QString::fromStdString(location.ForClients()));
    QDBusConnection bus = Bus(o);
    if (!bus.isConnected()) {
        std::cerr << "zksetup: cannot connect to the " << zk::BusKindName(Kind(o))
                  << " bus: " << bus.lastError().message().toStdString() << "\n";
        return 1;
    }
    if (!bus.registerObject(zk::kSetupObjectPath, &service,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
        std::cerr << "zksetup: cannot register " << zk::kSetupObjectPath.toStdString() << "\n";
        return 1;
    }
    if (!zk::ClaimBusName(bus, zk::kSetupServiceName)) {
        std::cerr << "zksetup: " << zk::kSetupServiceName.toStdString()
                  << " is already served on this bus (another zksetup runs)\n";
        return 1;
    }
    // A zksetup started by zkrtu outlives the session that started it (it is re-parented to
    // init); once its bus is gone nobody can reach it, so it ends with the bus.
    zk::BusDisconnectWatch watch(bus);
    QObject::connect(&watch, &zk::BusDisconnectWatch::Disconnected, [&] {
        std::cerr << "zksetup: the " << zk::BusKindName(Kind(o)) << " bus closed the connection; stopping\n";
        QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

// The text of FILE, or of standard input for "-"; nullopt (with a message) when it cannot be read.
std::optional<std::string> ReadSetupText(const std::string& file) {
    std::string text;
    if (file == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
        return text;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "zksetup: cannot read " << file << "\n";
        return std::nullopt;
    }
    text.assign(std::istreambuf_iterator<char>(in), {});
    return text;
}

std::string ShownName(const std::string& file) { return file == "-" ? "<stdin>" : file; }

// A setup file read whole; its line-level errors are printed and answer nullopt.
std::optional<zk::SetupFileParse> ReadSetupFile(const ZkSetupOptions& o, const QString& home) {
    auto text = ReadSetupText(o.File);
    if (!text) return std::nullopt;
    auto parse = zk::ParseSetupFile(*text, ShownName(o.File), Defaults(home));
    for (const auto& w : parse.Warnings) std::cerr << w.Text() << " (warning)\n";
    if (!parse.Errors.empty()) {
        for (const auto& e : parse.Errors) std::cerr << e.Text() << "\n";
        return std::nullopt;
    }
    return parse;
}

// Access texts are enciphered; a known one starts with the level digit once deciphered.
bool AccessKnown(std::string_view access) {
    const std::string plain = zk::DecipherStoredValue(access);
    return !plain.empty() && (plain[0] == '1' || plain[0] == '2' || plain[0] == '3');
}

std::vector<zk::TSetupProblem> Check(const zk::SetupContent& content) {
    zk::TSetupCheckOptions options;
    options.AccessKnown = AccessKnown;
    return zk::CheckSetup(zk::SetupForCheck(content), options);
}

// The store an import, export, check or diff acts on: --pg or --db, else the one the running
// setup service serves (so that these commands reach the setup the running server reads),
// else the registry's PostgreSQL database, else zksetup.db in the home folder.
zk::SetupStoreLocation DatabaseFor(const ZkSetupOptions& o, const QString& home) {
    if (!o.PgConnInfo.empty() || !o.DbPath.empty()) return ConfiguredStore(o, home);
    QDBusConnection bus = Bus(o);
    if (zk::BusNameHasOwner(bus, zk::kSetupServiceName)) {
        auto call = QDBusMessage::createMethodCall(zk::kSetupServiceName, zk::kSetupObjectPath, zk::kSetupInterface,
                                                   QStringLiteral("DatabasePath"));
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QString path = reply.arguments().first().toString();
            if (!path.isEmpty()) return zk::SetupStoreLocation::FromClientAnswer(path.toStdString());
        }
        std::cerr << "zksetup: the running setup service does not say which database it serves; using the configured one\n";
    }
    return ConfiguredStore(o, home);
}

int CheckCommand(const ZkSetupOptions& o, const QString& home) {
    if (o.File.empty()) {
        const auto location = DatabaseFor(o, home);
        const auto store = zk::OpenSetupStore(location, zk::StoreOpening::MustExist);
        const auto count = zk::ReportSetupProblems(Check(store->Snapshot()), location.Shown(), nullptr, std::cout);
        return zk::SetupCheckExitCode(count, o.Strict);
    }
    auto parse = ReadSetupFile(o, home);
    if (!parse) return 2;
    const auto count = zk::ReportSetupProblems(Check(parse->Content), ShownName(o.File), &parse->Places, std::cout);
    return zk::SetupCheckExitCode(count, o.Strict);
}

// What is stored now; an empty setup when there is no database yet (nothing is created).
zk::SetupContent StoredNow(const zk::SetupStoreLocation& location) {
    try {
        return zk::OpenSetupStore(location, zk::StoreOpening::MustExist)->Snapshot();
    } catch (const zk::SetupStoreMissing& e) {
        std::cerr << "zksetup: " << e.what() << ": everything would be new\n";
        return {};
    }
}

int DiffCommand(const ZkSetupOptions& o, const QString& home) {
    auto parse = ReadSetupFile(o, home);
    if (!parse) return 1;
    std::cout << zk::DiffSetups(StoredNow(DatabaseFor(o, home)), parse->Content, parse->Places);
    return std::cout ? 0 : 1;
}

int Import(const ZkSetupOptions& o, const QString& home) {
    auto parse = ReadSetupFile(o, home);
    if (!parse) {
        std::cerr << "zksetup: import refused, the stored setup is unchanged\n";
        return 1;
    }
    const auto count = zk::ReportSetupProblems(Check(parse->Content), ShownName(o.File), &parse->Places, std::cerr);
    const auto location = DatabaseFor(o, home);
    if (o.DryRun) {
        std::cout << zk::DiffSetups(StoredNow(location), parse->Content, parse->Places);
        if (count.Errors > 0 && !o.Force) {
            std::cerr << "zksetup: this import would be refused: " << count.Errors << " error(s)\n";
            return 1;
        }
        return 0;
    }
    if (count.Errors > 0) {
        if (!o.Force) {
            std::cerr << "zksetup: import refused: " << count.Errors
                      << " error(s) (--force imports anyway); the stored setup is unchanged\n";
            return 1;
        }
        std::cerr << "zksetup: importing despite " << count.Errors << " error(s) (--force)\n";
    }
    const auto store = zk::OpenSetupStore(location, zk::StoreOpening::Create);
    // One transaction, committed only once every record is written.
    {
        const auto replacement = store->BeginReplacement();
        for (const auto& r : parse->Content.Records) replacement->Put(r);
        zk::SetupContent rest;
        rest.Values = parse->Content.Values;
        rest.User = parse->Content.User;
        replacement->Commit(rest);
    }
    std::cout << "zksetup: imported " << parse->Content.Records.size() << " records and "
              << parse->Content.Values.size() << " named values from " << o.File << " into " << location.Shown() << "\n";
    if (o.Notify) {
        QDBusConnection bus = Bus(o);
        if (zk::BusNameHasOwner(bus, zk::kSetupServiceName)) {
            auto call = QDBusMessage::createMethodCall(zk::kSetupServiceName, zk::kSetupObjectPath,
                                                       zk::kSetupInterface, QStringLiteral("SetupChanged"));
            call << QStringLiteral("zksetup-import");
            bus.call(call, QDBus::Block, 5000);
        } else {
            std::cerr << "zksetup: no running setup service to notify\n";
        }
    }
    return 0;
}

int Export(const ZkSetupOptions& o, const QString& home) {
    const auto store = zk::OpenSetupStore(DatabaseFor(o, home), zk::StoreOpening::MustExist);
    const std::string text = zk::FormatSetupFile(store->Snapshot(), Defaults(home));
    if (o.File == "-") {
        std::cout << text;
        return std::cout ? 0 : 1;
    }
    // Written beside the target and renamed over it, so a failed export never leaves half a file.
    std::string error;
    if (!zk::WriteFileAtomically(o.File, text, &error)) {
        std::cerr << "zksetup: cannot write " << o.File << ": " << error << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (zk::PrintVersionIfAsked(argc, argv, "zksetup")) return 0;
    QCoreApplication app(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto line = zk::ParseZkSetupCommandLine(args);
    if (!line.Options) {
        std::cerr << "zksetup: " << line.Error << "\nTry 'zksetup --help' for the options.\n";
        return 2;
    }
    const ZkSetupOptions& o = *line.Options;
    if (o.Action == ZkSetupOptions::Command::Help) {
        std::cout << zk::ZkSetupUsage();
        return 0;
    }
    try {
        zk::Registry registry(zk::DefaultRegistryPath());
        const QString home = zk::InitHome(registry);
        switch (o.Action) {
        case ZkSetupOptions::Command::Import: return Import(o, home);
        case ZkSetupOptions::Command::Export: return Export(o, home);
        case ZkSetupOptions::Command::Check: return CheckCommand(o, home);
        case ZkSetupOptions::Command::Diff: return DiffCommand(o, home);
        default: {
            const auto location = ConfiguredStore(o, home);
            if (location.Type == zk::SetupStoreLocation::Kind::Postgres) {
                // A shared setup: served from a local copy while the database is away, and
                // joined to the other machines' events.
                const std::string copy =
                    o.CachePath.empty() ? zk::DefaultSetupCachePath(home, OwnServerName(o)) : o.CachePath;
                return zk::ServeShared(
                    location.Where, [location] { return zk::OpenSetupStore(location, zk::StoreOpening::Create); },
                    copy, zk::DefaultRegistryPath(), [&](zk::ISetupStore& store, const std::function<void(zk::SetupService&)>& attach) {
                        return Serve(o, store, location, attach);
                    });
            }
            const auto store = zk::OpenSetupStore(location, zk::StoreOpening::Create);
            return Serve(o, *store, location);
        }
        }
    } catch (const std::exception& e) {
        std::cerr << "zksetup: " << e.what() << "\n";
        // A check that could not look at the setup has not found it clean.
        return o.Action == ZkSetupOptions::Command::Check ? 2 : 1;
    }
}

// zksetup: the setup server of ZKRtu on D-Bus, and import/export of setup files.
#include "platform/version.h"
#include "app/setup_dbus.h"
#include "core/program_time.h"
#include "platform/atomic_file.h"
#include "platform/qt/bus_choice.h"
#include "platform/qt/bus_name.h"
#include "platform/qt/registry.h"
#include "tools/zksetup/bus_disconnect_watch.h"
#include "tools/zksetup/command_line.h"
#include "tools/zksetup/setup_file.h"
#include "tools/zksetup/setup_service.h"
#include "tools/zksetup/sqlite_setup_store.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <fstream>
#include <iostream>
#include <iterator>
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

int Serve(const ZkSetupOptions& o, zk::SqliteSetupStore& store) {
    zk::SetupBook book(store);
    zk::SetupService service(book);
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

int Import(const ZkSetupOptions& o, zk::SqliteSetupStore& store, const QString& home) {
    std::string text;
    if (o.File == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(o.File, std::ios::binary);
        if (!in) {
            std::cerr << "zksetup: cannot read " << o.File << "\n";
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Records go to the database as they are read, inside one transaction that is only
    // committed when the whole file was good.
    zk::SqliteSetupStore::Replacement replacement(store);
    std::size_t records = 0;
    auto parse = zk::ParseSetupFile(text, o.File == "-" ? "<stdin>" : o.File, Defaults(home),
                                    [&](zk::StoredRecord&& r) {
                                        replacement.Put(r);
                                        ++records;
                                    });
    for (const auto& w : parse.Warnings) std::cerr << w.Text() << " (warning)\n";
    if (!parse.Errors.empty()) {
        for (const auto& e : parse.Errors) std::cerr << e.Text() << "\n";
        std::cerr << "zksetup: import refused, the stored setup is unchanged\n";
        return 1;
    }
    std::string().swap(text);
    replacement.Commit(parse.Content);
    std::cout << "zksetup: imported " << records << " records and "
              << parse.Content.Values.size() << " named values from " << o.File << "\n";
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

int Export(const ZkSetupOptions& o, zk::SqliteSetupStore& store, const QString& home) {
    const std::string text = zk::FormatSetupFile(store.Snapshot(), Defaults(home));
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
        const std::string db = o.DbPath.empty() ? (home + "zksetup.db").toStdString() : o.DbPath;
        zk::SqliteSetupStore store(db);
        switch (o.Action) {
        case ZkSetupOptions::Command::Import: return Import(o, store, home);
        case ZkSetupOptions::Command::Export: return Export(o, store, home);
        default: return Serve(o, store);
        }
    } catch (const std::exception& e) {
        std::cerr << "zksetup: " << e.what() << "\n";
        return 1;
    }
}

// zkdatastore: ZKRtu's data store. It owns org.zkrtu.DataStore (the name ZKRtu's watchdog
// looks for), follows every change of ZKRtu's DATA items and appends them to an archive
// (SQLite by default, PostgreSQL on request); `query` and `export` read the history back.
#include "platform/qt/bus_choice.h"
#include "platform/version.h"
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QSettings>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/data_store_names.h"
#include "app/server_name.h"
#include "app/termination_signals.h"
#include "platform/qt/bus_name.h"
#include "platform/qt/registry.h"
#include "tools/zkdatastore/archive_store.h"
#include "tools/zkdatastore/archiver.h"
#include "tools/zkdatastore/command_line.h"
#include "tools/zkdatastore/datastore_service.h"
#include "tools/zkdatastore/zkrtu_feed.h"

namespace {

using zk::DataStoreOptions;

void Status(const std::string& text) {
    const std::string stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    std::fprintf(stderr, "%s    zkdatastore: %s\n", stamp.c_str(), text.c_str());
    std::fflush(stderr);
}

// Quoting is added only when the field holds a comma, a quote or a line end, and each quote inside
// is doubled: a"b becomes "a""b".
std::string Csv(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Columns are only ever added at the end: scripts read the first four by position.
constexpr const char* kCsvHeader = "item,time,value,quality,server_time,server\n";

// An unknown quality or server time gives an empty field; the fields follow the order of
// kCsvHeader.
void CsvLine(std::ostream& out, const zk::ArchiveRow& r) {
    out << Csv(r.item) << ',' << zk::FormatUserTime(r.stampMs) << ',' << Csv(r.value) << ','
        << (r.quality ? std::to_string(*r.quality) : std::string()) << ','
        << (r.serverMs ? zk::FormatUserTime(*r.serverMs) : std::string()) << ',' << Csv(r.server) << '\n';
}

int Query(const DataStoreOptions& o, zk::IArchiveStore& store) {
    zk::ArchiveQuery q{o.item, o.fromMs, o.toMs};
    if (o.csv) std::cout << kCsvHeader;
    std::int64_t n = 0;
    store.Query(q, [&](const zk::ArchiveRow& r) {
        if (o.csv) CsvLine(std::cout, r);
        else std::cout << zk::FormatUserTime(r.stampMs) << "  " << r.value << (r.server.empty() ? "" : "  ") << r.server << '\n';
        ++n;
        // The stream's state is returned to the store, so the read stops once stdout fails, for
        // example on a closed pipe.
        return static_cast<bool>(std::cout);
    });
    std::cout.flush();
    // Finding no rows is only reported on stderr; the exit code still depends on stdout alone.
    if (n == 0) std::cerr << "zkdatastore: no history of " << zk::ArchiveItemName(o.item) << " in " << store.Describe() << "\n";
    return std::cout ? 0 : 1;
}

int Export(const DataStoreOptions& o, zk::IArchiveStore& store) {
    zk::ArchiveQuery q{std::nullopt, o.fromMs, o.toMs};
    // "-" writes to stdout directly, with no temporary file and no count message.
    if (o.file == "-") {
        std::cout << kCsvHeader;
        store.Query(q, [](const zk::ArchiveRow& r) {
            CsvLine(std::cout, r);
            return static_cast<bool>(std::cout);
        });
        std::cout.flush();
        return std::cout ? 0 : 1;
    }
    // Written beside the target and renamed over it: a failed export leaves no half file.
    const std::string temporary = o.file + ".part";
    {
        // trunc replaces a .part file left behind by an earlier export.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::cerr << "zkdatastore: cannot write " << temporary << "\n";
            return 1;
        }
        out << kCsvHeader;
        std::int64_t n = 0;
        store.Query(q, [&](const zk::ArchiveRow& r) {
            CsvLine(out, r);
            ++n;
            return static_cast<bool>(out);
        });
        out.flush();
        // The check follows the flush, so a write error still held in the buffer is also caught
        // before the partial file is removed.
        if (!out) {
            std::cerr << "zkdatastore: cannot write " << temporary << "\n";
            std::filesystem::remove(temporary);
            return 1;
        }
        std::cerr << "zkdatastore: exported " << n << " values to " << o.file << "\n";
    }
    std::error_code ec;
    // The stream was closed when the block above ended, so the rename moves a complete file. The
    // error_code form reports a failure instead of throwing it.
    std::filesystem::rename(temporary, o.file, ec);
    if (ec) {
        std::cerr << "zkdatastore: cannot rename " << temporary << " to " << o.file << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}

int Serve(const DataStoreOptions& o, zk::IArchiveStore& store, const std::string& server) {
    // With an address the program opens a private connection named "zkdatastore"; otherwise it
    // uses the bus chosen by the --bus option.
    QDBusConnection bus = o.address.empty()
                              ? zk::BusConnection(zk::ChooseBus(o.bus))
                              : QDBusConnection::connectToBus(QString::fromStdString(o.address), QStringLiteral("zkdatastore"));
    if (!bus.isConnected()) {
        Status("cannot connect to the bus: " + bus.lastError().message().toStdString());
        return 1;
    }
    zk::Archiver::Options archiving;
    archiving.server = server;
    zk::Archiver archiver(store, Status, archiving);
    archiver.LoadLatest();
    zk::ZkRtuFeed feed(bus, QString::fromStdString(o.service), archiver, Status);
    // The lambda captures these locals by reference. The service is declared after archiver and
    // feed and is destroyed before them, so the status text never reads an object that is gone.
    zk::DataStoreService service(archiver, [&] {
        return QStringLiteral("%1; %2; %3; %4 values stored, %5 waiting, %6 ignored while paused%7")
            .arg(QString::fromStdString(store.Describe()),
                 archiver.Paused() ? QStringLiteral("storing paused") : QStringLiteral("storing"))
            .arg(feed.Subscribed() ? QStringLiteral("following ") + QString::fromStdString(o.service)
                                   : QString::fromStdString(o.service) + QStringLiteral(" not followed"))
            .arg(archiver.Stored())
            .arg(static_cast<qlonglong>(archiver.Queued()))
            .arg(archiver.Ignored())
            .arg(archiver.LastError().empty() ? QString() : QStringLiteral("; last error: ") + QString::fromStdString(archiver.LastError()));
    }, &store);
    // The object is registered before the name is claimed, so a client that sees the name can
    // already call it.
    if (!bus.registerObject(QString::fromLatin1(zk::kDataStorePath), &service, QDBusConnection::ExportAllSlots)) {
        Status("cannot register " + std::string(zk::kDataStorePath) + " on the bus");
        return 1;
    }
    if (!zk::ClaimBusName(bus, QString::fromLatin1(zk::kDataStoreBusName))) {
        Status(std::string(zk::kDataStoreBusName) + " is already served on this bus (another zkdatastore runs)");
        return 1;
    }
    Status("archiving into " + store.Describe() + (server.empty() ? std::string() : " as server " + server));
    // Set before Start, so the first batch can already flush early whenever the archiver asks for
    // it, between the timer's ticks.
    feed.onBatch = [&] {
        if (archiver.ShouldFlush()) archiver.Flush();
    };
    feed.Start();

    QTimer flush;
    QObject::connect(&flush, &QTimer::timeout, [&] {
        archiver.Flush();
        // Started by ZKRtu, this program outlives the session that started it; once its bus
        // is gone nobody can reach it, so it ends with the bus.
        if (!bus.isConnected()) {
            Status("the bus closed the connection; stopping");
            QCoreApplication::quit();
        }
    });
    // The timer flushes every flushMs even when no batch has asked for a flush.
    flush.start(o.flushMs);
    zk::TerminationSignals termination;
    QObject::connect(&termination, &zk::TerminationSignals::terminationRequested, [&] { QCoreApplication::quit(); });
    const int rc = QCoreApplication::exec();
    // One last flush after the event loop ends; what it cannot store is reported by count.
    if (!archiver.Flush()) Status(std::to_string(archiver.Queued()) + " changes could not be stored before the end");
    Status("stopped; " + std::to_string(archiver.Stored()) + " values stored");
    return rc;
}

// The registry's DataStore/Archive: the archive to use when --db is not given; empty when unset.
std::string RegistryArchive() {
    // trimmed, so a value made only of spaces counts as unset.
    return QSettings(zk::DefaultRegistryPath(), QSettings::IniFormat)
        .value(QStringLiteral("DataStore/Archive"))
        .toString()
        .trimmed()
        .toStdString();
}

} // namespace

int main(int argc, char** argv) {
    // Answered before QCoreApplication is made and before the command line is parsed.
    if (zk::PrintVersionIfAsked(argc, argv, "zkdatastore")) return 0;
    QCoreApplication app(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto line = zk::ParseDataStoreCommandLine(args);
    if (!line.options) {
        std::cerr << "zkdatastore: " << line.error << "\nTry 'zkdatastore --help' for the options.\n";
        // Exit codes: 2 for a bad command line, 1 for a failure at run time, 0 for success.
        return 2;
    }
    const DataStoreOptions& o = *line.options;
    if (o.action == DataStoreOptions::Command::Help) {
        std::cout << zk::DataStoreUsage();
        return 0;
    }
    try {
        // --db, else the machine's registry (a site archiving into one shared PostgreSQL
        // database names it there, since zkrtu's watchdog starts this program without options),
        // else datastore.db at home.
        std::string target = o.db.empty() ? RegistryArchive() : o.db;
        if (target.empty()) {
            zk::Registry registry(zk::DefaultRegistryPath());
            target = (zk::InitHome(registry) + QStringLiteral("datastore.db")).toStdString();
        }
        // It runs on the machine of the server it archives for, and reads the same registry.
        const std::string server = zk::ChooseOwnServerName(o.server, zk::LoadRegistryServerName(zk::DefaultRegistryPath()));
        auto store = zk::OpenArchive(target);
        // Serve reports the upgrade with a time stamp through Status; query and export use plain
        // stderr, so stdout holds only data.
        if (const std::string note = store->UpgradeNote(); !note.empty()) {
            if (o.action == DataStoreOptions::Command::Serve) Status(note);
            else std::cerr << "zkdatastore: " << note << "\n";
        }
        switch (o.action) {
        case DataStoreOptions::Command::Query: return Query(o, *store);
        case DataStoreOptions::Command::Export: return Export(o, *store);
        // Every command other than Help, Query and Export serves.
        default: return Serve(o, *store, server);
        }
    } catch (const std::exception& e) {
        // Any std::exception raised while opening, reading or serving ends the program here with
        // code 1.
        std::cerr << "zkdatastore: " << e.what() << "\n";
        return 1;
    }
}

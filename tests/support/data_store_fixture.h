#pragma once
// zkdatastore's archive and D-Bus object inside a test process, for clients of its History
// call (the trend window, the web console). Link zkdatastore_lib; the test runs on a private
// session bus.
#include <QDBusConnection>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>

#include <vector>

#include "app/data_store_names.h"
#include "tools/zkdatastore/archiver.h"
#include "tools/zkdatastore/datastore_service.h"
#include "tools/zkdatastore/sqlite_archive.h"

namespace zk::test {

// zkdatastore's archive and bus object in this process, under its bus name: the last hour of
// ST1.STAGE once a minute, with an uncertain value, a bad one and a ten-minute silence.
struct DataStore {
    static constexpr qint64 kMinute = 60'000;
    DataStore() : store((dir.path() + "/archive.db").toStdString()), archiver(store, [](const std::string&) {}),
                  service(archiver, {}, &store) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        start = now - 60 * kMinute;
        std::vector<ArchiveRow> rows;
        for (int i = 0; i < 60; ++i) {
            if (i >= 30 && i < 40) continue;
            const int quality = i == 10 ? 68 : i == 20 ? 24 : 192;
            rows.push_back({"ST1.STAGE", QString::number(2.4 + 0.01 * i, 'f', 2).toStdString(), start + i * kMinute, quality, start + i * kMinute});
        }
        rows.push_back({"ST2.STAGE", "1.10", start, 192});
        store.Append(rows);
        QDBusConnection bus = QDBusConnection::sessionBus();
        registered = bus.registerObject(QString::fromLatin1(kDataStorePath), &service, QDBusConnection::ExportAllSlots) &&
                     bus.registerService(QString::fromLatin1(kDataStoreBusName));
    }
    ~DataStore() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QString::fromLatin1(kDataStoreBusName));
        bus.unregisterObject(QString::fromLatin1(kDataStorePath));
    }
    QTemporaryDir dir;
    SqliteArchive store;
    Archiver archiver;
    DataStoreService service;
    qint64 start = 0;
    bool registered = false;
};

} // namespace zk::test

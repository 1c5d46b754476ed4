#pragma once
// zkdatastore on D-Bus: org.zkrtu.DataStore at /org/zkrtu/DataStore. ZKRtu's watchdog looks
// for the name; its pause request (and anybody else, e.g. busctl) calls PauseStorage; the
// trend windows read the history with History.
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace zk {

class Archiver;
class IArchiveStore;

class DataStoreService final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.DataStore")
public:
    // `describe` gives the status text (archive, counters, feed state); History reads `store`
    // (none: History answers that there is no archive to read).
    DataStoreService(Archiver& archiver, std::function<QString()> describe, IArchiveStore* store = nullptr,
                     QObject* parent = nullptr);

public slots:
    // true: nothing is stored until PauseStorage(false).
    void PauseStorage(bool pause);
    bool Paused() const;
    QString Status() const;
    // The history of `items` with source times from fromMs to toMs (milliseconds since 1970
    // UTC, both included), by item in the order asked and then by time: the item of every row,
    // and in the out arguments its source time, value text and OPC DA quality word (-1: not
    // known). A range holding more than maxPoints rows (at most 200,000) is refused with
    // org.zkrtu.DataStore.Error.TooLarge, a malformed request with
    // org.freedesktop.DBus.Error.InvalidArgs. What waits to be stored is stored first, so the
    // answer holds every change received before the call.
    QStringList History(const QStringList& items, qlonglong fromMs, qlonglong toMs, uint maxPoints,
                        QList<qlonglong>& stamps, QStringList& values, QList<int>& qualities);

private:
    Archiver& archiver_;
    std::function<QString()> describe_;
    IArchiveStore* store_;
};

} // namespace zk

#pragma once
// zkdatastore on D-Bus: org.zkrtu.DataStore at /org/zkrtu/DataStore. ZKRtu's watchdog looks
// for the name; its pause request (and anybody else, e.g. busctl) calls PauseStorage.
#include <QDBusContext>
#include <QObject>
#include <QString>

#include <functional>

namespace zk {

class Archiver;

class DataStoreService final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.DataStore")
public:
    // `describe` gives the status text (archive, counters, feed state).
    DataStoreService(Archiver& archiver, std::function<QString()> describe, QObject* parent = nullptr);

public slots:
    // true: nothing is stored until PauseStorage(false).
    void PauseStorage(bool pause);
    bool Paused() const;
    QString Status() const;

private:
    Archiver& archiver_;
    std::function<QString()> describe_;
};

} // namespace zk

/*
 * Keeps the data store program running and carries pause requests to it. DataStoreStarter checks
 * whether the program runs and starts it if allowed. It then checks on the executor until the
 * program appears or the checks run out, and hands one outcome to every caller that asked
 * meanwhile. DataStoreLink chains EnsureDataStore, ConnectDataStore and the connection's
 * PauseStorage, turning each failure into a PauseResult. Its callbacks hold a weak pointer to
 * self_, so they do nothing once the link is destroyed.
 */
#include "app/data_store_link.h"

#include <utility>

namespace zk {

DataStoreStarter::DataStoreStarter(IDataStoreProgram& program, IExecutor& executor)
    : program_(program), executor_(executor) {}

bool DataStoreStarter::ProgramRuns() {
    try {
        return program_.IsRunning();
    } catch (...) {
        // A bus that cannot be asked counts as a data store that is not there.
        return false;
    }
}

void DataStoreStarter::EnsureDataStore(bool start, Done done) {
    // A non-empty waiting list means a start is under way. The caller joins it even when its own
    // start flag is false.
    if (!waiting_.empty()) {
        // A start is under way: its outcome is this caller's too.
        waiting_.push_back(std::move(done));
        return;
    }
    if (ProgramRuns()) {
        if (done) done(true);
        return;
    }
    // With start false, or with a start that failed or threw, done learns false at once.
    bool started = false;
    if (start) {
        try {
            started = program_.Start();
        } catch (...) {
            started = false;
        }
    }
    if (!started) {
        if (done) done(false);
        return;
    }
    // Counted only for a start the program accepted.
    ++starts_;
    waiting_.push_back(std::move(done));
    checksLeft_ = kStartChecks;
    // The first check comes one interval after the start. With 11 checks, a program that never
    // appears is given up after about 11 seconds.
    check_ = executor_.Schedule(kCheckInterval, [this] { Check(); });
}

void DataStoreStarter::Check() {
    // Decremented before looking, so kStartChecks is the total number of checks.
    --checksLeft_;
    if (ProgramRuns()) {
        Finish(true);
        return;
    }
    if (checksLeft_ <= 0) {
        Finish(false);
        return;
    }
    check_ = executor_.Schedule(kCheckInterval, [this] { Check(); });
}

void DataStoreStarter::Finish(bool running) {
    // Taken out first: a callback may ask for the data store again.
    std::vector<Done> waiting = std::move(waiting_);
    waiting_.clear();
    for (Done& done : waiting) {
        if (!done) continue;
        try {
            done(running);
        } catch (...) {
            // One caller's failure must not keep the answer from the others.
        }
    }
}

// ---------------------------------------------------------------------------------------

DataStoreLink::DataStoreLink(DataStoreStarter& starter, IDataStoreConnection& connection)
    : starter_(starter), connection_(connection), self_(std::make_shared<DataStoreLink*>(this)) {}

DataStoreLink::~DataStoreLink() { self_.reset(); }

void DataStoreLink::PauseStorage(bool pause, PauseDone done) {
    std::weak_ptr<DataStoreLink*> self = self_;
    // This callback may run later on the executor. It locks the weak token, so nothing happens
    // once the link is destroyed.
    starter_.EnsureDataStore(true, [self, pause, done = std::move(done)](bool running) {
        auto link = self.lock();
        if (!link) return;
        if (!running) {
            if (done)
                done({PauseOutcome::NotReached, "ZK DataStore is not running and could not be started"});
            return;
        }
        (*link)->Connected(pause, done);
    });
}

void DataStoreLink::Connected(bool pause, const PauseDone& done) {
    bool connected = false;
    try {
        connected = connection_.ConnectDataStore();
    } catch (...) {
        connected = false;
    }
    if (!connected) {
        // Released so that no reference remains after a failed connect.
        connection_.Release();
        if (done) done({PauseOutcome::NotReached, "ZK DataStore runs but could not be reached"});
        return;
    }
    std::weak_ptr<DataStoreLink*> self = self_;
    connection_.PauseStorage(pause, [self, pause, done](std::optional<std::string> error) {
        // If the link was destroyed before the answer, or the caller gave no done, the answer goes
        // nowhere.
        if (self.expired() || !done) return;
        if (error)
            done({PauseOutcome::Failed,
                  std::string("ZK DataStore failed to ") + (pause ? "pause" : "resume") + " storing: " + *error});
        else
            done({});
    });
}

void DataStoreLink::Release() { connection_.Release(); }

} // namespace zk

#pragma once
// ZKRtu's side of the data store program (zkdatastore): making sure it runs, and asking it to
// pause or resume its storing. The waits for a program that was just started are checks
// scheduled on the lifecycle's executor, one a second, so the event loop (and every window)
// keeps running while the data store comes up.
//
// Plain C++ over two small interfaces: the program (is it running, start it) and the
// connection to its service. The D-Bus implementations live in app/data_store_dbus.h; tests
// use fakes and a ManualExecutor.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/executor.h"

namespace zk {

// The data store program as a process.
class IDataStoreProgram {
public:
    virtual ~IDataStoreProgram() = default;
    // It runs when its service name has an owner.
    virtual bool IsRunning() = 0;
    // Starts it without waiting (RunProgram, minimized); false when it could not be started.
    virtual bool Start() = 0;
};

// The data store's service: one kept reference, and the pause call.
class IDataStoreConnection {
public:
    virtual ~IDataStoreConnection() = default;
    // Drops the kept reference and takes a new one to the running data store; false (and no
    // reference) when it cannot be reached.
    virtual bool ConnectDataStore() = 0;
    virtual void Release() = 0;
    // Asks the connected data store to pause (true) or resume (false). `done` gets nothing on
    // success or the data store's error text; it is not called once the connection is gone.
    virtual void PauseStorage(bool pause, std::function<void(std::optional<std::string> error)> done) = 0;
};

// EnsureDataStore: with start allowed and the program not running, start it and look for it
// once a second, at most 11 times, stopping as soon as it is there. Asked again while a start
// is under way, the caller waits for that start instead of starting a second program.
class DataStoreStarter {
public:
    static constexpr int kStartChecks = 11;
    static constexpr std::chrono::milliseconds kCheckInterval{1000};
    using Done = std::function<void(bool running)>;

    DataStoreStarter(IDataStoreProgram& program, IExecutor& executor);
    DataStoreStarter(const DataStoreStarter&) = delete;
    DataStoreStarter& operator=(const DataStoreStarter&) = delete;

    // `done` learns whether the program runs; when it runs already (or cannot be started)
    // `done` is called before this returns. Callbacks still waiting when the starter is
    // destroyed are dropped.
    void EnsureDataStore(bool start, Done done);
    bool Starting() const { return !waiting_.empty(); }
    // Programs started so far (a test and the status display count them).
    int Starts() const { return starts_; }

private:
    void Check();
    void Finish(bool running);
    bool ProgramRuns();

    IDataStoreProgram& program_;
    IExecutor& executor_;
    std::vector<Done> waiting_;
    int checksLeft_ = 0;
    int starts_ = 0;
    Timer check_;
};

// What became of a pause request.
enum class PauseOutcome {
    Done,        // the data store paused or resumed
    NotReached,  // it was not running and could not be started, or not connected
    Failed,      // it answered the call with an error
};

struct PauseResult {
    PauseOutcome outcome = PauseOutcome::Done;
    std::string message;  // empty when done; otherwise a sentence for the operator
    bool Ok() const { return outcome == PauseOutcome::Done; }
};

// The pause request of the RTU control window's pause switch and of the automation object:
// EnsureDataStore with start allowed, ConnectDataStore, then PauseStorage with the flag. It
// does not look at the DataStore setting: an installed but unconfigured data store is
// started by it. The answer comes through `done`, on the executor's thread, once the data
// store answered (or could not be reached).
class DataStoreLink {
public:
    using PauseDone = std::function<void(const PauseResult&)>;

    DataStoreLink(DataStoreStarter& starter, IDataStoreConnection& connection);
    ~DataStoreLink();
    DataStoreLink(const DataStoreLink&) = delete;
    DataStoreLink& operator=(const DataStoreLink&) = delete;

    void PauseStorage(bool pause, PauseDone done = {});
    // Lets the kept reference go (the control window closes, the server shuts down).
    void Release();

private:
    void Connected(bool pause, const PauseDone& done);

    DataStoreStarter& starter_;
    IDataStoreConnection& connection_;
    // Answers that arrive after the link is gone find this expired and do nothing.
    std::shared_ptr<DataStoreLink*> self_;
};

// The status text of a data store that would not start (the status line adds the full stop).
inline constexpr const char* kDataStoreStartError = "Error:  Unable to start ZK DataStore";

} // namespace zk

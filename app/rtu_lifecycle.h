#pragma once
// The server's lifecycle behind the main window: start, setup loading, registration of the
// system items, reinitialization, reaction to setup server events, the timers, the real-time
// value file and the orderly shutdown. It talks to the window only through IRtuShell, so the
// whole lifecycle runs (and is tested) without widgets.
#include <QObject>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/access_level.h"
#include "app/condition_wait.h"
#include "app/operator_session.h"
#include "frontends/advise_drain.h"
#include "app/rtu_shell.h"
#include "app/server_parts.h"
#include "app/time_change_detector.h"
#include "core/setup_cache.h"
#include "app/value_checkpoint.h"
#include "core/setup_records.h"
#include "core/setup_server.h"
#include "core/status_sink.h"
#include "core/tag_database.h"
#include "platform/clock.h"
#include "platform/executor.h"
#include "platform/process.h"

namespace zk {

// Reaching the setup server: make sure it runs (start it when absent) and connect. A server
// that has to be started is waited for as looks on `executor`, so `connected` and `done` may
// run later; at once when nothing had to be started.
class ISetupConnection {
public:
    virtual ~ISetupConnection() = default;
    // `connected` gets the connected server, or null when it is not running and could not
    // be started.
    virtual void Connect(IExecutor& executor, std::function<void(ISetupServer*)> connected) = 0;
    // Shutdown: stop listening to its events and let it go; a start under way is dropped.
    virtual void Release() = 0;
    // The setup server stopped answering: start it again when it is gone, as at start-up.
    // `done(true)` when it runs (again) afterwards.
    virtual void Restart(IExecutor&, std::function<void(bool running)> done) { done(false); }
};

struct RtuLifecycleOptions {
    std::string home;                    // home folder, ends with '/'
    std::filesystem::path dataFile;      // the real-time value file (RTUDATA.DAT)
    bool debug = false;                  // first argument "DEBUG"
    // Where the lifecycle's timers run (poll timer, heartbeat, pulse, data store watchdog,
    // time check). Null: the Qt loop of the lifecycle's thread. Tests pass a ManualExecutor.
    IExecutor* executor = nullptr;
    // Starts the programs of RunPrograms (RunProgram unless a test replaces it).
    std::function<bool(const std::string&)> runProgram;
    // Told the general setup's log folder after every setup load (the status log follows it).
    std::function<void(const std::string&)> logFolder;
    // How often the value file is written between shutdowns (app/value_checkpoint.h).
    ValueCheckpointSettings checkpoint;
    // The own server name (--server, else the registry's; app/server_name.h). Empty: the
    // general record's ServerName, and the identity of a single server.
    std::string serverName;
};

// Held by a part that goes on stopping after ShutdownStarting returned (it gives its clients
// a moment first): the program does not end while a hold is kept. Letting it go (or
// destroying it) says the part has stopped.
class ExitHold {
public:
    ExitHold() = default;
    explicit ExitHold(std::function<void()> release) : release_(std::move(release)) {}
    ~ExitHold() { Release(); }
    ExitHold(ExitHold&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    ExitHold& operator=(ExitHold&& other) noexcept {
        if (this != &other) {
            Release();
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    ExitHold(const ExitHold&) = delete;
    ExitHold& operator=(const ExitHold&) = delete;
    void Release() {
        if (auto release = std::exchange(release_, nullptr)) release();
    }
    bool Held() const { return static_cast<bool>(release_); }

private:
    std::function<void()> release_;
};

class RtuLifecycle final : public QObject {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 1000;
    static constexpr int kHeartBeatMs = 60000;
    static constexpr int kPulseMs = 200;
    static constexpr int kDataStoreMs = 60000;
    static constexpr int kTimeCheckMs = 1000;
    static constexpr int kCheckpointLookMs = 1000;
    // A setup change reloads no sooner than this after the previous reload ended, so that a
    // client announcing change after change costs one reload a second at most.
    static constexpr int kReinitSettleMs = 1000;
    // How often a reinitialization that waits for the polls under way looks at the ports.
    static constexpr int kPollsEndLookMs = 100;
    // A reinitialization gives the child windows it closed 10 s to go (a look every 10 ms),
    // then goes on without them.
    static constexpr int kChildrenGoneLookMs = 10;
    static constexpr int kChildrenGoneLooks = 1000;
    // The setup server may still be loading its setup: 10 s to finish (a look every 100 ms),
    // then the load counts as failed.
    static constexpr int kSetupLoadLookMs = 100;
    static constexpr int kSetupLoadLooks = 100;
    // Starting the setup server waits up to 11 seconds; a server that will not start is
    // tried again no sooner than this.
    static constexpr int kSetupRestartBackoffMs = 30000;

    RtuLifecycle(IRtuShell& shell, IStatusSink& status, ISetupConnection& setup, const IClock& clock,
                 RtuLifecycleOptions options, QObject* parent = nullptr);
    ~RtuLifecycle() override;

    // Hooks of the later parts; all optional, set before FormShow.
    void SetPortMonitors(IPortMonitors* monitors) { monitors_ = monitors; }
    void SetPollScheduler(IPollScheduler* scheduler) { scheduler_ = scheduler; }
    void AddPart(std::unique_ptr<IServerPart> part);
    // The service that publishes items to clients (the DDE-style service's advise side); the
    // databases are created with it, so it is set before FormCreate.
    void SetAdviseSink(IAdviseSink* sink) { adviseSink_ = sink; }
    // Without a directory nobody is configured: everybody has full access.
    void SetUserDirectory(IUserDirectory* users) { session_.SetUserDirectory(users); }
    // The operator: user, access level, login and the rights check of gated actions.
    OperatorSession& Users() { return session_; }
    IPortMonitors* PortMonitors() const { return monitors_; }
    IPollScheduler* PollScheduler() const { return scheduler_; }
    IRtuShell& Shell() { return shell_; }

    // Start: FormCreate builds the databases, FormShow connects, loads and starts; the
    // connection and the load may be waited for, and the start goes on after them.
    void FormCreate();
    void FormShow();
    // Reinitialization; ignored while one (or a forced shutdown) is in progress. It may end
    // later: it waits (on the executor) for the child windows to close and for the setup
    // server's load, and Busy() holds until it has ended.
    void FileResetAll1Execute();

    // The RESETSETUP command's message: variant 1 plain, 2 "ALL", 3 "DDE". Safe from any
    // thread; it is handled later on the main thread.
    void PostSetupReset(int variant);
    void HandleSetupReset(int variant);

    // Setup server events. A setup change from another client asks for a reinitialization
    // on the executor; changes that arrive while one is pending or running add one more, not
    // one each: a burst of announcements costs at most two reloads.
    void OnSetupChanged(const std::string& senderIdentity);
    void RequestReinitialize();
    bool ReinitializePending() const { return reinitPending_; }
    void OnShutdownCommand();
    // A call to the setup server went unanswered: reported once, and the server is started
    // again from the event loop (never inside the caller's call).
    void OnSetupUnreachable();
    int SetupRestarts() const { return setupRestarts_; }
    void OnUserChanged(const std::string& senderIdentity, const std::string& user,
                       const std::string& encipheredAccess);
    // SIGTERM or SIGINT: the same orderly shutdown as the setup server's command.
    void OnTerminationSignal();
    // The wall clock jumped.
    void OnTimeChange();

    // Shutdown. CloseQuery decides whether the window may close; `ask` shows the exit
    // confirmation (its argument: whether this user may shut down) and returns the answer.
    bool CloseQuery(const std::function<bool(bool mayShutDown)>& ask);
    void BeginShutdown();
    void FormClose();
    // A part that stops later than ShutdownStarting holds the program's end meanwhile.
    [[nodiscard]] ExitHold HoldExit();
    // Runs `then` once no part holds the exit any more: at once when none does, else on the
    // executor's task that lets the last hold go. The shells end the program with it.
    void WhenPartsStopped(Task then);

    // The poll timer's handler: stops the timer, runs the scheduler, restarts the timer.
    void PollTimerTimer();
    void SetTracing(bool on);

    // State for the window and for tests.
    bool Halted() const { return halted_; }
    bool Busy() const { return reinitializing_ || waitingForPolls_ || forcedShutdown_; }
    // A reinitialization waits for the polls under way to end ("FinishPollsBeforeReinit").
    bool WaitingForPolls() const { return waitingForPolls_; }
    bool ForcedShutdown() const { return forcedShutdown_; }
    bool Tracing() const { return tracing_; }
    bool PollTimerActive() const { return pollTimer_.IsActive(); }
    int PollTimerRuns() const { return pollTimerRuns_; }
    int ReinitializeCount() const { return reinitCount_; }
    // Counts the setup loads; what was cached from an older setup is stale.
    int SetupGeneration() const { return setupGeneration_; }
    bool DataStoreTimerActive() const { return dataStoreTimer_.IsActive(); }
    const ValueCheckpoint& Checkpoint() const { return checkpoint_; }
    IExecutor& Executor() { return *executor_; }
    const std::string& UserName() const { return session_.UserName(); }
    AccessFlags Access() const { return session_.Access(); }
    bool LoggedIn() const { return session_.LoggedIn(); }
    const std::string& Home() const { return options_.home; }
    // What a setup record falls back to: the home folder, now, this server's name.
    SetupDefaults Defaults() const;
    // This server's name: the own name, else the general record's ServerName. It decides the
    // poll groups this server owns and names its MQTT topics.
    std::string ServerName() const;
    // The own name alone (empty when the server has none).
    const std::string& OwnServerName() const { return options_.serverName; }
    // The identity of this server's setup announcements; events carrying it are its own.
    const std::string& Identity() const { return identity_; }
    const std::filesystem::path& DataFile() const { return options_.dataFile; }
    ISetupServer* Setup() const { return setupServer_; }
    IStatusSink& Status() { return status_; }
    const TGeneralSetup& General() const { return general_; }
    const TVUVAzevarSetup& Server() const { return server_; }
    const TDataServerSetup& DataServer() const { return dataServer_; }
    // The setup parameter editor's OK: its records are the process-wide ones from now on.
    // What the ports and poll groups copied at the last load changes with the next
    // reinitialization.
    void ReplaceSetupRecords(const TGeneralSetup& general, const TVUVAzevarSetup& server) {
        general_ = general;
        server_ = server;
    }

    // The databases' catalogue: item handles and the advise queue of this server's databases.
    TDataBaseCatalogue& Catalogue() { return catalogue_; }
    TZKRtuDataDatabase& Data() { return *data_; }
    TZKRtuAutoDatabase& Auto() { return *auto_; }
    TZKRtuControlDatabase& Control() { return *control_; }
    TZKRtuCommandDatabase& Command() { return *command_; }
    bool HasDatabases() const { return data_ != nullptr; }

private:
    void PostStatus(const std::string& text);
    void Connected(ISetupServer* connected);
    // The steps of a reinitialization, each after the wait before it: close the child
    // windows, retrieve the setup once the setup server has loaded it, start the ports and
    // the polls; at the end the next one is scheduled when changes were announced meanwhile.
    void ReinitializeNow();
    void RetrieveSetup();
    void SetupRetrieved(bool loaded);
    void EndReinitialize();
    // What the start does once its first setup load has ended.
    void FinishStartUp();
    void FinishSetupReset(int variant);
    // A shutdown began: the reinitialization or setup reset under way ends where it is.
    void AbandonSetupWork();
    bool Stopping() const { return shuttingDown_ || forcedShutdown_; }
    // A setup load: the cached records go, the setup server's load is waited for, then the
    // records are read.
    void BeginSetupLoad();
    bool SetupServerLoaded() const;
    void ReadSetup();
    // Looks again in a moment whether every port is idle; reinitializes once they are.
    void WaitForPollsToEnd();
    void RunPendingReinitialize();
    void SchedulePendingReinitialize();
    void PostError(const std::string& text);   // posts and brings the status window forward
    void CreatePortMonitors();
    void CloseChildren();
    void RegisterSystemItems();
    void RunPrograms();
    void EstablishUser();
    // Shutdown without the exit dialog (setup server command, termination signal).
    void ForceShutdown(const std::string& reason);
    void StartPolling();
    void LookAtCheckpoint();
    void StopPollTimer() { pollTimer_.Stop(); }
    template <typename F> void ForEachPart(F&& f);

    IRtuShell& shell_;
    IStatusSink& status_;
    ISetupConnection& setup_;
    const IClock& clock_;
    RtuLifecycleOptions options_;
    std::string identity_;
    // Before the parts and the databases, which hold on to it until they go.
    TDataBaseCatalogue catalogue_;

    IPortMonitors* monitors_ = nullptr;
    IPollScheduler* scheduler_ = nullptr;
    IAdviseSink* adviseSink_ = nullptr;
    std::vector<std::unique_ptr<IServerPart>> parts_;

    std::unique_ptr<AdviseDrain> adviseDrain_;
    std::unique_ptr<TZKRtuDataDatabase> data_;
    std::unique_ptr<TZKRtuAutoDatabase> auto_;
    std::unique_ptr<TZKRtuControlDatabase> control_;
    std::unique_ptr<TZKRtuCommandDatabase> command_;

    // The setup server behind the cache of records polls read (core/setup_cache.h).
    std::unique_ptr<TSetupCache> setupCache_;
    bool startingUp_ = false;  // from the first setup load until the items are registered
    ISetupServer* setupServer_ = nullptr;
    TGeneralSetup general_;
    TVUVAzevarSetup server_;
    TDataServerSetup dataServer_;

    std::unique_ptr<IExecutor> ownExecutor_;
    IExecutor* executor_;
    PeriodicTimer pollTimer_;
    PeriodicTimer heartBeatTimer_;
    PeriodicTimer pulseTimer_;
    PeriodicTimer dataStoreTimer_;
    PeriodicTimer timeCheckTimer_;
    PeriodicTimer checkpointTimer_;
    TimeChangeDetector timeChange_;
    ValueCheckpoint checkpoint_;

    bool halted_ = false;
    bool started_ = false;          // FormShow got past the setup server check
    bool reinitializing_ = false;
    bool forcedShutdown_ = false;
    bool resetInProgress_ = false;
    bool shuttingDown_ = false;
    bool closed_ = false;
    bool tracing_ = false;
    bool pollingStarted_ = false;
    bool reinitPending_ = false;    // a setup change waits for its reinitialization
    Timer reinitTask_;              // the posted run of the pending reinitialization
    bool waitingForPolls_ = false;
    Timer pollsEndLook_;            // the next look whether the polls under way have ended
    ConditionWait reinitWait_{*executor_};  // the reinitialization's wait under way
    ConditionWait resetWait_{*executor_};   // a setup reset's wait for the setup server's load
    std::uint32_t lastReinitEnd_ = 0;  // executor ticks
    bool reinitEnded_ = false;
    int pollTimerRuns_ = 0;
    int reinitCount_ = 0;
    int setupGeneration_ = 0;
    int setupRestarts_ = 0;
    int exitHolds_ = 0;
    std::vector<Task> afterPartsStopped_;
    Timer setupRestartTask_;
    bool setupRestartQueued_ = false;
    bool setupRestartTried_ = false;
    std::uint32_t lastSetupRestart_ = 0;  // executor ticks

    OperatorSession session_;
};

} // namespace zk

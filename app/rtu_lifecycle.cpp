#include "app/rtu_lifecycle.h"

#include "platform/qt/qt_executor.h"

#include <QMetaObject>

#include <cctype>
#include <exception>
#include <thread>

#include "app/server_identity.h"
#include "app/server_name.h"
#include "core/list_helpers.h"
#include "core/program_time.h"
#include "core/rating_tables.h"
#include "core/text_format.h"

namespace zk {

namespace {

// A list for the "Setup loaded" line: whole while it is short; a site with thousands of
// stations gets the first few and the count, not a line of tens of kilobytes.
std::string ShownList(const std::string& list) {
    constexpr std::size_t kShown = 20;
    if (list.empty()) return "none";
    const std::vector<std::string> fields = ListFields(list);
    if (fields.size() <= kShown) return list;
    std::string shown;
    for (std::size_t i = 0; i < kShown; ++i) AppendFormatList(shown, "%P", {fields[i]});
    return shown + ",... (" + std::to_string(fields.size()) + " in all)";
}

} // namespace

RtuLifecycle::RtuLifecycle(IRtuShell& shell, IStatusSink& status, ISetupConnection& setup,
                           const IClock& clock, RtuLifecycleOptions options, QObject* parent)
    : QObject(parent), shell_(shell), status_(status), setup_(setup), clock_(clock),
      options_(std::move(options)),
      identity_(ServerIdentityFor(options_.serverName)),
      ownExecutor_(options_.executor ? nullptr : std::make_unique<QtExecutor>()),
      executor_(options_.executor ? options_.executor : ownExecutor_.get()),
      pollTimer_(std::chrono::milliseconds(kPollIntervalMs), [this] { PollTimerTimer(); }),
      heartBeatTimer_(std::chrono::milliseconds(kHeartBeatMs),
                      [this] { ForEachPart([](IServerPart& p) { p.HeartBeat(); }); }),
      pulseTimer_(std::chrono::milliseconds(kPulseMs),
                  [this] {
                      pulseTimer_.Stop();
                      ForEachPart([](IServerPart& p) { p.Pulse(); });
                      if (!shuttingDown_) pulseTimer_.Start();
                  }),
      dataStoreTimer_(std::chrono::milliseconds(kDataStoreMs),
                      [this] { ForEachPart([](IServerPart& p) { p.DataStoreTick(); }); }),
      timeCheckTimer_(std::chrono::milliseconds(kTimeCheckMs),
                      [this] {
                          if (timeChange_.Check()) OnTimeChange();
                      }),
      checkpointTimer_(std::chrono::milliseconds(kCheckpointLookMs), [this] { LookAtCheckpoint(); }),
      timeChange_(clock), checkpoint_(options_.checkpoint),
      session_(shell, status, *executor_, identity_) {
    for (PeriodicTimer* t : {&pollTimer_, &heartBeatTimer_, &pulseTimer_, &dataStoreTimer_, &timeCheckTimer_, &checkpointTimer_})
        t->Bind(*executor_);
    if (!options_.runProgram) options_.runProgram = [](const std::string& cmd) {
        return RunProgram(cmd, ShowState::Minimized);
    };
    const SetupDefaults d = Defaults();
    general_ = DefaultGeneralSetup(d);
    server_ = DefaultServerSetup(d);
    dataServer_ = DefaultDataServerSetup(d);
}

RtuLifecycle::~RtuLifecycle() {
    // Parts that still hold the exit let it go as they are destroyed; whoever waited for
    // them is going as well.
    afterPartsStopped_.clear();
    // No advise record may be handed on once the parts (the service's advise side among them)
    // are gone; parts may refer to the databases, so they go before them.
    adviseDrain_.reset();
    parts_.clear();
}

void RtuLifecycle::AddPart(std::unique_ptr<IServerPart> part) {
    if (part) parts_.push_back(std::move(part));
}

template <typename F> void RtuLifecycle::ForEachPart(F&& f) {
    for (auto& part : parts_) {
        try {
            f(*part);
        } catch (...) {
            // A front end's failure must not stop the timers or the shutdown of the others.
        }
    }
}

void RtuLifecycle::PostStatus(const std::string& text) { status_.PostStatus(text); }

void RtuLifecycle::PostError(const std::string& text) {
    status_.PostStatus(text);
    shell_.BringStatusToFront();
}

SetupDefaults RtuLifecycle::Defaults() const {
    SetupDefaults d;
    d.Home = options_.home;
    d.Now = SecondsNow(clock_);
    d.ServerName = ServerName();
    return d;
}

std::string RtuLifecycle::ServerName() const { return EffectiveServerName(options_.serverName, general_.ServerName); }

void RtuLifecycle::FormCreate() {
    session_.ClearAccess();
    tracing_ = false;
    adviseDrain_ = std::make_unique<AdviseDrain>(catalogue_);
    data_ = std::make_unique<TZKRtuDataDatabase>(adviseSink_, catalogue_, &clock_);
    data_->SetAutoCreate(true, "");
    auto_ = std::make_unique<TZKRtuAutoDatabase>(adviseSink_, catalogue_, &clock_);
    auto_->SetAutoCreate(true, "0");
    control_ = std::make_unique<TZKRtuControlDatabase>(adviseSink_, catalogue_, &clock_);
    control_->SetAutoCreate(true, "0");
    command_ = std::make_unique<TZKRtuCommandDatabase>(adviseSink_, catalogue_, &clock_);
    command_->SetAutoCreate(true, "0");
    ForEachPart([this](IServerPart& p) { p.Start(*this); });
    heartBeatTimer_.Start();
    pulseTimer_.Start();
}

void RtuLifecycle::FormShow() {
    if (!data_) FormCreate();
    // A setup server that has to be started first takes up to 11 seconds.
    setup_.Connect(*executor_, [this](ISetupServer* connected) { Connected(connected); });
}

void RtuLifecycle::Connected(ISetupServer* connected) {
    // A shutdown while the setup server was being started: nothing is started after it.
    if (Stopping()) return;
    if (connected) {
        setupCache_ = std::make_unique<TSetupCache>(*connected);
        setupServer_ = setupCache_.get();
    }
    if (!setupServer_) {
        halted_ = true;
        shell_.ShowNewStatusWindow();
        PostError("Error 5: ZK Setup is not running.  Process halted");
        shell_.DisableSetupActions();
        return;
    }
    started_ = true;
    startingUp_ = true;
    // The rest of the start follows the first reinitialization (FinishStartUp), which may
    // wait for the setup server's load.
    FileResetAll1Execute();
}

void RtuLifecycle::FinishStartUp() {
    if (server_.SaveItems && !options_.dataFile.empty() && std::filesystem::exists(options_.dataFile)) {
        const ValueFileLoad load = data_->LoadDatabaseFile(options_.dataFile.string());
        if (const std::string line = load.StatusText(options_.dataFile); !line.empty()) PostStatus(line);
    }
    checkpoint_.MarkSaved(*data_, executor_->Clock().TickCount());
    checkpointTimer_.Start();
    if (!ListFields(general_.Stations).empty()) RegisterSystemItems();
    // Read in pages once the items are registered: the setup server answers one call at a
    // time, and the registration's calls would wait behind every page.
    startingUp_ = false;
    if (setupCache_) setupCache_->Preload();
    RunPrograms();
    EstablishUser();
    dataStoreTimer_.Start();
    timeChange_.Rebase();
    timeCheckTimer_.Start();
}

void RtuLifecycle::LookAtCheckpoint() {
    if (!data_ || !server_.SaveItems || shuttingDown_ || reinitializing_) return;
    checkpoint_.Look(*data_, options_.dataFile.string(), executor_->Clock().TickCount(), status_);
}

void RtuLifecycle::CloseChildren() {
    shell_.CloseAllChildWindows();
    // Ports kept without a window close with the windows.
    if (monitors_) monitors_->CloseAllPorts();
}

void RtuLifecycle::FileResetAll1Execute() {
    if (Busy() || !started_ || shuttingDown_) return;
    // This reload reads the setup as it is now, which covers every change announced so far.
    reinitPending_ = false;
    reinitTask_.Cancel();
    if (server_.FinishPollsBeforeReinit && monitors_ && !monitors_->AllPortsIdle()) {
        // The polls under way end first. The main thread is not held meanwhile: clients,
        // windows and a stop are served, and each look at the ports is a timer.
        StopPollTimer();
        PostStatus("Reinitialization waits for the polls under way to end");
        WaitForPollsToEnd();
        return;
    }
    ReinitializeNow();
}

void RtuLifecycle::WaitForPollsToEnd() {
    waitingForPolls_ = true;
    pollsEndLook_ = executor_->Schedule(std::chrono::milliseconds{kPollsEndLookMs}, [this] {
        if (shuttingDown_ || forcedShutdown_) {
            waitingForPolls_ = false;
            return;
        }
        if (!monitors_->AllPortsIdle()) {
            WaitForPollsToEnd();
            return;
        }
        waitingForPolls_ = false;
        // What was announced while the polls ended is read by this reload.
        reinitPending_ = false;
        reinitTask_.Cancel();
        ReinitializeNow();
    });
}

void RtuLifecycle::ReinitializeNow() {
    reinitializing_ = true;
    ++reinitCount_;
    StopPollTimer();
    CloseChildren();
    // A window may take its time to close; the main loop goes on meanwhile.
    reinitWait_.Start(std::chrono::milliseconds{kChildrenGoneLookMs}, kChildrenGoneLooks,
                      [this] { return shell_.ChildWindowCount() == 0; }, [this](bool) { RetrieveSetup(); });
}

void RtuLifecycle::RetrieveSetup() {
    shell_.ShowNewStatusWindow();
    PostStatus("Retrieving setup parameters from ZK Setup..");
    ClearTableCache();
    BeginSetupLoad();
    reinitWait_.Start(std::chrono::milliseconds{kSetupLoadLookMs}, kSetupLoadLooks, [this] { return SetupServerLoaded(); },
                      [this](bool loaded) { SetupRetrieved(loaded); });
}

void RtuLifecycle::SetupRetrieved(bool loaded) {
    if (loaded) ReadSetup();
    // A shutdown ends the waits; nothing may be started after one began.
    if (Stopping()) {
        AbandonSetupWork();
        return;
    }
    if (!loaded) {
        PostError("Error 6: An error occurred while retrieving parameters from ZKSetup");
        shell_.SetWindowStateNormal();
    } else {
        PostStatus("Setup loaded: stations " + ShownList(general_.Stations) + "; ports " + ShownList(server_.Ports));
        // A first start meets an empty setup: say where a setup comes from.
        if (general_.Stations.empty() && server_.Ports.empty())
            PostStatus("The setup has no stations and no ports: describe the site in a setup file and load it "
                       "with 'zksetup --notify import FILE.ini' (docs/setup.md; examples/demo-setup.ini is one)");
        CreatePortMonitors();
        StartPolling();
        shell_.CascadeChildren();
    }
    EndReinitialize();
}

void RtuLifecycle::EndReinitialize() {
    reinitializing_ = false;
    lastReinitEnd_ = executor_->Clock().TickCount();
    reinitEnded_ = true;
    // Changes announced while it ran (its waits let events in) may not be in what it read.
    if (reinitPending_ && !Stopping()) SchedulePendingReinitialize();
    if (startingUp_) FinishStartUp();
}

void RtuLifecycle::AbandonSetupWork() {
    reinitWait_.Cancel();
    resetWait_.Cancel();
    reinitializing_ = false;
    resetInProgress_ = false;
}

void RtuLifecycle::SchedulePendingReinitialize() {
    std::uint32_t delay = 0;
    if (reinitEnded_) {
        const std::uint32_t since = executor_->Clock().TickCount() - lastReinitEnd_;
        if (since < static_cast<std::uint32_t>(kReinitSettleMs)) delay = kReinitSettleMs - since;
    }
    reinitTask_ = executor_->Schedule(std::chrono::milliseconds{delay}, [this] { RunPendingReinitialize(); });
}

void RtuLifecycle::RequestReinitialize() {
    if (!started_ || shuttingDown_ || forcedShutdown_) return;
    const bool alreadyPending = reinitPending_;
    reinitPending_ = true;
    // A running reinitialization schedules the next one when it ends.
    if (alreadyPending || reinitializing_) return;
    SchedulePendingReinitialize();
}

void RtuLifecycle::RunPendingReinitialize() {
    if (!reinitPending_ || reinitializing_) return;
    FileResetAll1Execute();
}

void RtuLifecycle::BeginSetupLoad() {
    ++setupGeneration_;
    // Records kept since the last load may have changed: this load and the polls after it
    // read them afresh.
    if (setupCache_) setupCache_->Forget();
    if (scheduler_) scheduler_->ClearPollGroups();
}

bool RtuLifecycle::SetupServerLoaded() const { return IsSetupLoaded(setupServer_); }

void RtuLifecycle::ReadSetup() {
    // The records the polls need, a page per call, while the load goes on (at start, once
    // the items are registered).
    if (setupCache_ && !startingUp_) setupCache_->Preload();

    if (!GetGeneralSetup(setupServer_, Defaults(), general_)) {
        PostError("Error 7: Unable to retrieve General Setup parameters");
    } else if (options_.logFolder && !general_.LogPath.empty()) {
        options_.logFolder(general_.LogPath);
    }
    // Equations look their rating tables up in the general setup's table folder; a reload
    // may point it elsewhere, and the cache is dropped by the reinitialization anyway.
    SetTablePath(general_.TablePath);
    if (GetServerSetup(setupServer_, Defaults(), server_)) {
        if (scheduler_) scheduler_->BuildPollGroups(server_);
    } else {
        PostError("Error 700: Unable to retrieve ZK Rtu Setup parameters");
    }
    if (!GetDataServerSetup(setupServer_, Defaults(), dataServer_)) {
        PostError("Error 601: Unable to retrieve Data Storage Setup parameters");
    }
    // Every list is read whole whatever its length; a field no list may hold is said here,
    // not found out later from a station that is never polled.
    const std::pair<const char*, const std::string*> lists[] = {
        {"Stations of the General Setup", &general_.Stations},
        {"Ports of the ZK Rtu Setup", &server_.Ports},
        {"PollGroups of the ZK Rtu Setup", &server_.PollGroups},
        {"RunPrograms of the ZK Rtu Setup", &server_.RunPrograms},
    };
    for (const auto& [name, list] : lists)
        if (const std::string problem = ListReadProblem(name, *list); !problem.empty()) PostError(problem);
}

void RtuLifecycle::CreatePortMonitors() {
    for (const std::string& port : ListFields(server_.Ports)) {
        if (port.empty() || GetPortProtocolIndex(setupServer_, port) != 1) continue;
        if (!monitors_) {
            PostStatus("Port " + port + " not started: communication monitors are not part of this build");
            continue;
        }
        bool ok = false;
        try {
            ok = monitors_->CreatePortMonitor(port);
        } catch (...) {
            ok = false;
        }
        if (!ok) {
            PostError("Error 706: Unable to initialize Communication Monitor for " + port);
            shell_.SetWindowStateNormal();
        }
    }
}

void RtuLifecycle::StartPolling() {
    pollingStarted_ = true;
    if (scheduler_) scheduler_->SetLastTick(SecondsNow(clock_));
    PollTimerTimer();
    if (scheduler_) scheduler_->RefreshScheduleDisplay();
}

void RtuLifecycle::PollTimerTimer() {
    StopPollTimer();
    if (shuttingDown_) return;
    ++pollTimerRuns_;
    if (scheduler_) {
        try {
            scheduler_->PollTimerTimer();
        } catch (const std::exception& e) {
            PostStatus(std::string("Poll scheduler failed: ") + e.what());
        } catch (...) {
            PostStatus("Poll scheduler failed");
        }
    }
    pollTimer_.Start();
}

void RtuLifecycle::RegisterSystemItems() {
    try {
        for (const char* item : {"$TIMETAG", "$REALTIME", "$CURRENT", "$ALARM", "$LASTUPDATE", "$QUALITY"}) {
            data_->AddItem(item);
        }
        data_->AddItem("$ISPOLLING");
        data_->WriteValue("$ISPOLLING", "NO");
        data_->Notify("$ISPOLLING");
        control_->AddItem("EXECUTE");

        static constexpr const char* kStationFields[] = {
            "$LASTUPDATE", "$LASTALARM", "$TIMETAG", "$REALTIME", "$CURRENT", "$QUALITY", "$SETUP",
            "$STATUS",     "$INBOX",     "$POLLSTATUS", "$OUTBOX", "$RXCOUNT", "$RXTOTAL", "$RXBAD",
            "$TXCOUNT",    "$TXBAD",     "$DDEPOKE", "$REQUEST", "$DECODE", "$BERTGOOD", "$BERTBAD",
            "$BERTDIST"};
        for (const std::string& station : ListFields(general_.Stations)) {
            if (station.empty()) continue;
            for (const char* field : kStationFields) data_->AddItem(FormatList("%p.%p", {station, field}));
            for (const char* kind : {"CURRENT", "DATE", "NEWEST"}) {
                control_->AddItem(FormatList("POLL,%p,%p", {station, kind}));
            }
            std::vector<std::string> sensors;
            try {
                sensors = GetStationSensors(setupServer_, station);
            } catch (...) {
                continue;
            }
            for (const std::string& sensor : sensors) {
                if (sensor.empty()) continue;
                data_->AddItem(FormatList("%p.%p", {station, sensor}));
                data_->AddItem(FormatList("%p.%p:2", {station, sensor}));
                control_->AddItem(FormatList("SENDTAG,%p,%p", {station, sensor}));
                control_->AddItem(FormatList("GETTAG,%p,%p", {station, sensor}));
            }
        }
    } catch (...) {
        // The registration stops where it failed; what is registered stays.
    }
}

void RtuLifecycle::RunPrograms() {
    for (const std::string& command : ListFields(server_.RunPrograms, true)) {
        if (command.empty()) continue;
        bool ok = false;
        try {
            ok = options_.runProgram(command);
        } catch (...) {
            ok = false;
        }
        if (!ok) PostError("Error 3: Unable to run " + command);
    }
}

void RtuLifecycle::EstablishUser() {
    session_.SetSetupServer(setupServer_);
    session_.Establish();
}

void RtuLifecycle::PostSetupReset(int variant) {
    QMetaObject::invokeMethod(this, [this, variant] { HandleSetupReset(variant); }, Qt::QueuedConnection);
}

namespace {
std::string SetupResetItem(int variant) {
    return variant == 2 ? "RESETSETUP,ALL" : variant == 3 ? "RESETSETUP,DDE" : "RESETSETUP";
}
} // namespace

void RtuLifecycle::HandleSetupReset(int variant) {
    if (resetInProgress_ || !started_ || Stopping() || !control_) return;
    resetInProgress_ = true;
    StopPollTimer();
    const std::string item = SetupResetItem(variant);
    control_->WriteValue(item, "8");
    control_->Notify(item);
    if (variant == 2) CloseChildren();
    if (variant != 1 && variant != 2) {
        FinishSetupReset(variant);
        return;
    }
    // A failed load is not reported here: the reset goes on with the records it had.
    BeginSetupLoad();
    resetWait_.Start(std::chrono::milliseconds{kSetupLoadLookMs}, kSetupLoadLooks, [this] { return SetupServerLoaded(); },
                     [this, variant](bool loaded) {
                         if (loaded) ReadSetup();
                         FinishSetupReset(variant);
                     });
}

void RtuLifecycle::FinishSetupReset(int variant) {
    resetInProgress_ = false;
    if (Stopping()) return;
    const std::string item = SetupResetItem(variant);
    if (variant == 2) {
        shell_.ShowNewStatusWindow();
        if (scheduler_) scheduler_->RefreshScheduleDisplay();
        CreatePortMonitors();
    }
    control_->WriteValue(item, "1");
    control_->Notify(item);
    if (scheduler_) scheduler_->SetLastTick(SecondsNow(clock_));
    if (pollingStarted_) pollTimer_.Start();
}

void RtuLifecycle::OnSetupChanged(const std::string& senderIdentity) {
    if (SameText(senderIdentity, identity_)) return;
    // Polls until the reload read the changed records, not the kept ones.
    if (setupCache_) setupCache_->Forget();
    // Only the first of a burst is worth a line: the others are folded into its reload.
    if (!reinitPending_) PostStatus("ReInitialize command received");
    RequestReinitialize();
}

void RtuLifecycle::OnSetupUnreachable() {
    if (!started_ || shuttingDown_ || forcedShutdown_ || setupRestartQueued_) return;
    if (setupRestartTried_ &&
        executor_->Clock().TickCount() - lastSetupRestart_ < static_cast<std::uint32_t>(kSetupRestartBackoffMs))
        return;
    setupRestartQueued_ = true;
    PostError("Error 5: ZK Setup is not answering; commands that need the setup cannot run. Starting it again");
    setupRestartTask_ = executor_->Schedule(std::chrono::milliseconds{0}, [this] {
        setupRestartQueued_ = false;
        if (shuttingDown_) return;
        ++setupRestarts_;
        setupRestartTried_ = true;
        lastSetupRestart_ = executor_->Clock().TickCount();
        // The start may take its 11 seconds; the back-off above keeps a second one away.
        auto restarted = [this](bool running) {
            // What the setup holds may have changed while it was away.
            if (running && setupCache_) setupCache_->Forget();
            PostStatus(running ? "ZK Setup is running again" : "Error 5: ZK Setup could not be started again");
        };
        try {
            setup_.Restart(*executor_, restarted);
        } catch (...) {
            restarted(false);
        }
    });
}

void RtuLifecycle::OnShutdownCommand() { ForceShutdown("Shutdown command received"); }

void RtuLifecycle::OnTerminationSignal() {
    // Ctrl+C reaches the whole process group, and the demo script follows up with SIGTERM.
    ForceShutdown("Shutdown signal received");
}

void RtuLifecycle::ForceShutdown(const std::string& reason) {
    if (shuttingDown_ || forcedShutdown_) return;
    PostStatus(reason);
    StopPollTimer();
    shell_.DisableMainActions();
    forcedShutdown_ = true;
    AbandonSetupWork();
    shell_.CloseMainWindow();
}

void RtuLifecycle::OnUserChanged(const std::string& senderIdentity, const std::string& user,
                                 const std::string& encipheredAccess) {
    if (SameText(senderIdentity, identity_)) return;
    session_.OnUserChanged(user, encipheredAccess);
}

void RtuLifecycle::OnTimeChange() {
    PostStatus("System time change detected");
    if (!pollingStarted_ || shuttingDown_) return;
    StopPollTimer();
    if (scheduler_) scheduler_->SetLastTick(SecondsNow(clock_) - 10);
    PollTimerTimer();
    if (scheduler_) scheduler_->RefreshScheduleDisplay();
}

void RtuLifecycle::SetTracing(bool on) {
    tracing_ = on;
    if (monitors_) monitors_->SetTracing(on);
    ForEachPart([this, on](IServerPart& p) { p.TracingChanged(on, options_.home); });
}

bool RtuLifecycle::CloseQuery(const std::function<bool(bool)>& ask) {
    if (shuttingDown_) return true;
    if (forcedShutdown_) return true;
    // A close request during a reinitialization would tear down what it is still building.
    if (reinitializing_ || resetInProgress_) {
        // Refused, but never silently: the operator learns why and when to try again.
        PostStatus("Exit refused: the server is reinitializing; try again when it has finished");
        return false;
    }
    const bool may = session_.HasRight(OperatorAction::CloseProgram);
    const bool answer = ask ? ask(may) : false;
    return may && answer;
}

void RtuLifecycle::BeginShutdown() {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    reinitPending_ = false;
    reinitTask_.Cancel();
    pollsEndLook_.Cancel();
    waitingForPolls_ = false;
    AbandonSetupWork();
    setupRestartTask_.Cancel();
    shell_.SetCaption("*** Shutting Down ZK Rtu ... Please Wait ***");
    StopPollTimer();
    timeCheckTimer_.Stop();
    checkpointTimer_.Stop();
    heartBeatTimer_.Stop();
    pulseTimer_.Stop();
    dataStoreTimer_.Stop();
    session_.Stop();
    ForEachPart([](IServerPart& p) { p.ShutdownStarting(kServerIdentity); });
    try {
        setup_.Release();
    } catch (...) {
    }
    setupServer_ = nullptr;
    session_.SetSetupServer(nullptr);
}

ExitHold RtuLifecycle::HoldExit() {
    ++exitHolds_;
    return ExitHold([this] {
        if (--exitHolds_ > 0) return;
        std::vector<Task> waiting = std::move(afterPartsStopped_);
        afterPartsStopped_.clear();
        for (Task& then : waiting) then();
    });
}

void RtuLifecycle::WhenPartsStopped(Task then) {
    if (exitHolds_ == 0) {
        then();
        return;
    }
    afterPartsStopped_.push_back(std::move(then));
}

void RtuLifecycle::FormClose() {
    if (closed_) return;
    if (!shuttingDown_) BeginShutdown();
    closed_ = true;
    try {
        CloseChildren();
        if (scheduler_) scheduler_->ClearPollGroups();
        // A start that ended before it read the value file would write an empty one over it.
        if (data_ && server_.SaveItems && started_ && !startingUp_ && !options_.dataFile.empty()) {
            const std::string caption = shell_.Caption();
            data_->SaveDatabaseFile(options_.dataFile.string(), [this, &caption](int percent) {
                shell_.SetCaption(caption + " - " + std::to_string(percent) + "%");
            });
            shell_.SetCaption(caption);
        }
    } catch (...) {
    }
    if (data_) {
        data_->Clear();
        auto_->Clear();
        control_->Clear();
        command_->Clear();
    }
}

} // namespace zk

#pragma once
// The hooks through which the later parts of the server plug into the lifecycle: port
// monitors, the poll group scheduler, and the service front ends with their timers.
#include <string>

#include "core/program_time.h"
#include "platform/free_memory.h"

namespace zk {

struct TVUVAzevarSetup;
class RtuLifecycle;
class TPollGroupList;

// One communication monitor per RLP port. The main window's implementation creates a child
// window "Communication Monitor (" + port + ")" with its port runtime.
class IPortMonitors {
public:
    virtual ~IPortMonitors() = default;
    // Creates, shows and initializes the monitor of `port`; false (or an exception) when it
    // could not be initialized, in which case the monitor is gone again.
    virtual bool CreatePortMonitor(const std::string& port) = 0;
    // No queued request and no running dialogue on any open monitor.
    virtual bool AllPortsIdle() const = 0;
    // Tracing switches every monitor's port log on or off.
    virtual void SetTracing(bool on) = 0;
    // Closes the ports that live without a window; windows close theirs with themselves.
    virtual void CloseAllPorts() {}
};

// The poll group scheduler and its display in the status window.
class IPollScheduler {
public:
    virtual ~IPollScheduler() = default;
    virtual void ClearPollGroups() = 0;
    virtual void BuildPollGroups(const TVUVAzevarSetup& serverSetup) = 0;
    // The scheduler's "last tick"; setting it back makes it recompute all due times.
    virtual void SetLastTick(ProgramTime seconds) = 0;
    // One pass of the scheduler. The lifecycle stops the poll timer before and restarts it after.
    virtual void PollTimerTimer() = 0;
    virtual void RefreshScheduleDisplay() = 0;
    // The TRIGGER command and the poll group menu items: runs group `number` at once;
    // false when there is no such group.
    virtual bool TriggerPollGroup(int /*number*/) { return false; }
    // The POLLINFO keys "STATUS", "GROUP", "TIME".
    virtual std::string PollInfo(const std::string& /*key*/) { return {}; }
    // The loaded groups with their due times (the station health's schedule); null: none.
    virtual const TPollGroupList* LoadedGroups() const { return nullptr; }
};

// A front end or service living as long as the main window (DDE service, automation object,
// data store link). Every call runs on the main thread; exceptions are caught and ignored.
class IServerPart {
public:
    virtual ~IServerPart() = default;
    // The databases exist; the part may register its service.
    virtual void Start(RtuLifecycle&) {}
    virtual void HeartBeat() {}       // every 60,000 ms
    virtual void Pulse() {}           // every 200 ms
    virtual void DataStoreTick() {}   // every 60,000 ms once the start completed
    virtual void TracingChanged(bool /*on*/, const std::string& /*homeFolder*/) {}
    // A confirmed shutdown begins: announce it to clients and stop serving.
    virtual void ShutdownStarting(const std::string& /*serverIdentity*/) {}
};

// Gives freed heap back to the system once a minute. Large values clients sent and had
// refused, or the items of clients that left, are freed at once, but the C library keeps the
// pages for reuse: without this the resident set stays where the largest burst took it
// (300 refused pokes of 8 MiB left 73 MiB resident where 16 MiB were in use).
class HeapTrimPart final : public IServerPart {
public:
    void HeartBeat() override { ReturnFreeMemoryToSystem(); }
};

} // namespace zk

/*
 * Test doubles for the port router, command host and status sink. Each one takes its answers from
 * public fields the test sets beforehand (refuse, dialogueRunning, statusOpen, setupProblem,
 * groups) and appends each call it receives to public vectors for later checks. RecordingPorts
 * owns one RecordingMonitor per running port, keyed by the upper-cased name, so FindMonitor
 * matches a port in any case. Switch and info calls get answers only for ports that have a
 * monitor. RecordingStatus alone guards its data with a mutex.
 */
#pragma once
// Doubles for what the dispatcher reaches outside itself: port runtimes that record what they
// are asked, a main window with a station table, and a status window that keeps its lines.
#include "core/setup_records.h"
#include "core/status_sink.h"
#include "dialogue/route_list.h"
#include "frontends/command_host.h"
#include "frontends/port_router.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zk::test {

// Keeps each accepted request in arrival order. When refuse is set, Enqueue returns false without
// moving from its argument, so the caller still owns the request.
class RecordingMonitor final : public IRequestPort {
public:
    bool Enqueue(std::unique_ptr<TRtuMsg>&& request) override {
        if (refuse) return false;
        requests.push_back(std::move(request));
        // The hook runs after the request is stored, so a callback that counts requests already
        // includes this one.
        if (onEnqueue) onEnqueue(*requests.back());
        return true;
    }
    bool refuse = false;
    // Runs inside Enqueue, as a port worker that reports before the producer returns would.
    std::function<void(const TRtuMsg&)> onEnqueue;
    std::vector<std::unique_ptr<TRtuMsg>> requests;
};

class RecordingPorts final : public IPortRouter {
public:
    // A running runtime for each named port.
    explicit RecordingPorts(std::set<std::string> running) {
        // Names that differ only in case collapse into one key, and that key gets a single
        // monitor.
        for (const auto& p : running) monitors[route_list::UpperCase(p)] = std::make_unique<RecordingMonitor>();
    }
    IRequestPort* FindMonitor(const std::string& port) override {
        auto i = monitors.find(route_list::UpperCase(port));
        return i == monitors.end() ? nullptr : i->second.get();
    }
    // Looks up the name exactly as given with at(), so the caller must pass the upper-cased key;
    // any other name throws std::out_of_range.
    RecordingMonitor& Monitor(const std::string& port) { return *monitors.at(port); }
    // Totals the requests held by every monitor; two on one port and one on another give 3.
    std::size_t Queued() const {
        std::size_t n = 0;
        for (const auto& m : monitors) n += m.second->requests.size();
        return n;
    }

    // Records each cancel as port and command joined by '|'. The hook receives only the command.
    // The call reports success only while dialogueRunning is false.
    bool Cancel(const std::string& port, const std::string& command) override {
        cancels.push_back(port + "|" + command);
        if (onCancel) onCancel(command);
        return !dialogueRunning;
    }
    // An unknown port gives nullopt. For a known port, operator[] inserts false on the first read,
    // so an unset switch reads as off and from then on appears in switches.
    std::optional<bool> GetSwitch(const std::string& port, TPortSwitch which) override {
        if (!FindMonitor(port)) return std::nullopt;
        return switches[{route_list::UpperCase(port), which}];
    }
    // Calls for unknown ports are dropped without a record. switchCalls keeps the port as passed,
    // while the key in switches is upper-cased.
    void SetSwitch(const std::string& port, TPortSwitch which, bool on) override {
        if (!FindMonitor(port)) return;
        switches[{route_list::UpperCase(port), which}] = on;
        switchCalls.push_back(port);
    }
    std::string GetPortInfo(const std::string& port, const std::string& key) override {
        if (!FindMonitor(port)) return {};
        // Only RXCOUNT has a value; any other key on a known port, and every key on an unknown
        // port, gives an empty string.
        return key == "RXCOUNT" ? "3" : std::string();
    }
    // Records the port even when no monitor exists for it.
    void ResetStatistics(const std::string& port) override { resets.push_back(port); }

    std::map<std::string, std::unique_ptr<RecordingMonitor>> monitors;
    bool dialogueRunning = false;
    std::function<void(const std::string& command)> onCancel;
    std::vector<std::string> cancels;
    std::map<std::pair<std::string, TPortSwitch>, bool> switches;
    std::vector<std::string> switchCalls;
    std::vector<std::string> resets;
};

class FakeHost final : public ICommandHost {
public:
    // On a miss, out is left untouched and false is returned.
    bool FindStation(const std::string& station, TStationSetup& out) override {
        auto i = stations.find(route_list::UpperCase(station));
        if (i == stations.end()) return false;
        out = i->second;
        return true;
    }
    std::string SetupProblem() override { return setupProblem; }
    void PostSetupReset(int variant) override { resets.push_back(variant); }
    // Every requested number is recorded, including unknown ones; the result is true only for
    // numbers placed in groups.
    bool TriggerPollGroup(int number) override {
        triggered.push_back(number);
        return groups.count(number) > 0;
    }
    std::optional<std::string> PollInfo(const std::string& key) override {
        // With statusOpen false this returns nullopt. Otherwise STATUS yields two CRLF-terminated
        // lines and any other key yields an empty string.
        if (!statusOpen) return std::nullopt;
        return key == "STATUS" ? std::string("line 1\r\nline 2\r\n") : std::string();
    }
    // Fills fixed delay, timeout and connect-string fields; RtuName is the name plus "RTU", so
    // "ST1" becomes "ST1RTU". The connect strings hold two quoted entries, and the first of them
    // contains a comma. Adding the same name again in any case replaces the earlier entry.
    void AddStation(const std::string& name, const std::string& ports, const std::string& addresses) {
        TStationSetup s;
        s.Name = name;
        s.RtuName = name + "RTU";
        s.Ports = ports;
        s.Addresses = addresses;
        s.AckDelays = "2,3";
        s.ResponseTimeouts = "10,20";
        s.ConnectStrings = "\"555,1\",\"10.0.0.1\"";
        stations[route_list::UpperCase(name)] = s;
    }

    std::map<std::string, TStationSetup> stations;
    std::vector<int> resets;
    std::set<int> groups;
    std::vector<int> triggered;
    bool statusOpen = true;
    std::string setupProblem;
};

class RecordingStatus final : public IStatusSink {
public:
    void PostStatus(const std::string& text) override {
        std::lock_guard lock(mutex);
        lines.push_back(text);
    }
    // Returns a copy taken under the lock, so the caller reads it without holding the mutex.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace zk::test

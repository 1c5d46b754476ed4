// The OPC update pulse: one client with 10 groups of 1,000 active items at 1,000 ms, 1 % of
// the values changing per update period. The pulse runs every 200 ms on the main thread, so
// its CPU time per 200 ms must stay under 5 ms (under 3 % of a core).
//
// BM_OpcPulse: one 200 ms pulse, averaged over the five pulses of an update period (the
// groups were made together, so all ten are due on the same pulse and idle on four).
// BM_OpcDuePulse: the pulse on which every group is due: 10,000 refreshes, 100 reported.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/tag_database.h"
#include "frontends/opc_environment.h"
#include "frontends/opc_group.h"
#include "frontends/opc_server.h"
#include "platform/clock.h"

namespace {

using namespace zk;
using namespace zk::opc;

constexpr int kGroups = 10;
constexpr int kItemsPerGroup = 1000;
constexpr int kItems = kGroups * kItemsPerGroup;
constexpr int kChangedPerPeriod = kItems / 100;

std::string ItemName(int i) { return "ST" + std::to_string(i / 100) + ".S" + std::to_string(i); }

class CountingCallback final : public IOPCDataCallback {
public:
    void OnDataChange(std::uint32_t, std::uint32_t, HRESULT, HRESULT, const std::vector<TOpcItemState>& items) override {
        changes += static_cast<std::int64_t>(items.size());
    }
    void OnReadComplete(std::uint32_t, std::uint32_t, HRESULT, HRESULT, const std::vector<TOpcItemState>&) override {}
    void OnWriteComplete(std::uint32_t, std::uint32_t, HRESULT, const std::vector<std::uint32_t>&,
                         const std::vector<HRESULT>&) override {}
    void OnCancelComplete(std::uint32_t, std::uint32_t) override {}
    std::int64_t changes = 0;
};

struct Setup {
    FakeClock clock;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
    TOpcEnvironment env{catalogue, clock};
    TDA3 server{env};
    CountingCallback callback;
    std::vector<std::shared_ptr<TOPCGroup>> groups;
    int next = 0;

    Setup() {
        for (int i = 0; i < kItems; ++i) {
            data.AddItem(ItemName(i));
            data.WriteValue(ItemName(i), std::to_string(i));
        }
        for (int g = 0; g < kGroups; ++g) {
            std::uint32_t handle = 0, revised = 0;
            std::shared_ptr<TOPCGroup> group;
            server.AddGroup("G" + std::to_string(g), true, 1000, static_cast<std::uint32_t>(g), std::nullopt,
                            std::nullopt, 2048, handle, revised, "IUnknown", &group);
            std::vector<TOPCItemDef> defs;
            for (int i = 0; i < kItemsPerGroup; ++i)
                defs.push_back({"", "DATA." + ItemName(g * kItemsPerGroup + i), true, static_cast<std::uint32_t>(i), VT_EMPTY});
            std::vector<TOPCItemResult> results;
            std::vector<HRESULT> errors;
            group->AddItems(defs, results, errors);
            group->ConnectCallback(&callback);
            groups.push_back(group);
        }
        Pulse(200);   // the first cycle reports every item once
    }
    void ChangeOnePercent() {
        for (int k = 0; k < kChangedPerPeriod; ++k) {
            const std::string name = ItemName((next * 97) % kItems);
            data.WriteValue(name, std::to_string(next));
            data.Notify(name);
            ++next;
        }
    }
    void Pulse(int ms) {
        clock.Advance(std::chrono::milliseconds(ms));
        env.Pulse();
    }
};

void BM_OpcPulse(benchmark::State& state) {
    Setup s;
    const std::int64_t before = s.callback.changes;
    int pulse = 0;
    for (auto _ : state) {
        if (pulse++ % 5 == 0) {
            state.PauseTiming();
            s.ChangeOnePercent();
            state.ResumeTiming();
        }
        s.Pulse(200);
    }
    state.counters["changes_per_pulse"] =
        benchmark::Counter(static_cast<double>(s.callback.changes - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpcPulse)->Unit(benchmark::kMicrosecond);

void BM_OpcDuePulse(benchmark::State& state) {
    Setup s;
    const std::int64_t before = s.callback.changes;
    for (auto _ : state) {
        state.PauseTiming();
        s.ChangeOnePercent();
        state.ResumeTiming();
        s.Pulse(1000);
    }
    state.counters["changes_per_pulse"] =
        benchmark::Counter(static_cast<double>(s.callback.changes - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpcDuePulse)->Unit(benchmark::kMicrosecond);

} // namespace

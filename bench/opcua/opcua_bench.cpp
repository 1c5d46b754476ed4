// OPC UA data changes end to end: the server over a real DATA database, one client on
// loopback with one subscription holding a monitored item on every item, and a worker thread
// that publishes changes at a fixed rate the way a port worker writes. Counts the
// notifications the client receives and how long after its write each one arrived.
//
//   opcua_bench [--items 10000] [--rate 1000] [--seconds 5]
#include <open62541.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/status_sink.h"
#include "core/tag_database.h"
#include "frontends/opcua_server.h"
#include "platform/executor.h"
#include "tests/support/free_tcp_port.h"

namespace {

using Clock = std::chrono::steady_clock;

class NoHost final : public zk::IOpcUaHost {
public:
    zk::TOpcUaLogin Login(const std::string&, const std::string&, const std::string&) override { return {}; }
    zk::TOpcUaCommandResult RunCommand(const std::string&, const std::string&) override { return {}; }
};

struct Receiver {
    std::vector<Clock::time_point>* written = nullptr;
    std::vector<double> latencyMs;
    std::size_t initial = 0;
    bool measuring = false;
};

void OnChange(UA_Client*, UA_UInt32, void* subContext, UA_UInt32, void*, UA_DataValue* value) {
    auto* r = static_cast<Receiver*>(subContext);
    if (!r->measuring) {
        ++r->initial;
        return;
    }
    if (!UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_DOUBLE])) return;
    const auto seq = static_cast<std::size_t>(*static_cast<const UA_Double*>(value->value.data));
    if (seq == 0 || seq > r->written->size()) return;
    const auto at = (*r->written)[seq - 1];
    r->latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string Item(std::size_t i) { return "ST" + std::to_string(i / 10) + ".S" + std::to_string(i % 10); }

} // namespace

int main(int argc, char** argv) {
    std::size_t items = 10000, rate = 1000, seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::size_t v = std::strtoul(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--items")) items = v;
        else if (!std::strcmp(argv[i], "--rate")) rate = v;
        else if (!std::strcmp(argv[i], "--seconds")) seconds = v;
    }
    zk::TDataBaseCatalogue catalogue;
    zk::TZKRtuDataDatabase data(nullptr, catalogue);
    data.SetAutoCreate(true, "");
    for (std::size_t i = 0; i < items; ++i) data.Publish(Item(i), "0", zk::TValueStamp{});
    zk::ManualExecutor main;
    NoHost host;
    zk::NullStatusSink status;
    zk::TOpcUaOptions options;
    options.port = static_cast<std::uint16_t>(zk::test::FreeLoopbackPort());
    options.maxMonitoredItemsPerSession = static_cast<std::uint32_t>(items);
    zk::TOpcUaServer server(options, {&data}, main, host, status);
    if (const std::string why = server.Start(); !why.empty()) {
        std::fprintf(stderr, "opcua_bench: %s\n", why.c_str());
        return 1;
    }
    while (server.Items() < items) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_ClientConfig_setDefault(&config);
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (UA_Client_connect(client, server.Url().c_str()) != UA_STATUSCODE_GOOD) return 1;
    std::vector<Clock::time_point> written(rate * seconds);
    Receiver receiver;
    receiver.written = &written;
    UA_CreateSubscriptionRequest sr = UA_CreateSubscriptionRequest_default();
    sr.requestedPublishingInterval = 100;
    sr.maxNotificationsPerPublish = 0;
    const UA_CreateSubscriptionResponse sub = UA_Client_Subscriptions_create(client, sr, &receiver, nullptr, nullptr);
    std::vector<std::string> ids(items);
    std::vector<UA_MonitoredItemCreateRequest> requests(items);
    std::vector<UA_Client_DataChangeNotificationCallback> callbacks(items, &OnChange);
    std::vector<void*> contexts(items, nullptr);
    for (std::size_t i = 0; i < items; ++i) {
        const std::string name = Item(i);
        ids[i] = "Objects/ZKRtu/Stations/ST" + std::to_string(i / 10) + "/S" + std::to_string(i % 10);
        requests[i] = UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, ids[i].data()));
        requests[i].requestedParameters.samplingInterval = 100;
        requests[i].requestedParameters.queueSize = 1;
    }
    const auto setupStart = Clock::now();
    for (std::size_t first = 0; first < items; first += 1000) {
        UA_CreateMonitoredItemsRequest mr;
        UA_CreateMonitoredItemsRequest_init(&mr);
        mr.subscriptionId = sub.subscriptionId;
        mr.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        mr.itemsToCreate = requests.data() + first;
        mr.itemsToCreateSize = std::min<std::size_t>(1000, items - first);
        UA_CreateMonitoredItemsResponse res = UA_Client_MonitoredItems_createDataChanges(
            client, mr, contexts.data() + first, callbacks.data() + first, nullptr);
        UA_CreateMonitoredItemsResponse_clear(&res);
    }
    while (receiver.initial < items && Clock::now() - setupStart < std::chrono::seconds(60))
        UA_Client_run_iterate(client, 10);
    const double setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();

    receiver.measuring = true;
    std::atomic<bool> done{false};
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    std::thread writer([&] {
        const std::size_t total = rate * seconds;
        for (std::size_t seq = 1; seq <= total; ++seq) {
            // Paced against the start, so a slow moment is caught up rather than lost.
            std::this_thread::sleep_until(start + std::chrono::microseconds(seq * 1'000'000 / rate));
            written[seq - 1] = Clock::now();
            data.Publish(Item((seq - 1) % items), std::to_string(seq), zk::TValueStamp{});
        }
        done = true;
    });
    while (!done || Clock::now() - start < std::chrono::seconds(seconds + 2)) UA_Client_run_iterate(client, 10);
    writer.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    std::vector<double> l = receiver.latencyMs;
    std::sort(l.begin(), l.end());
    const auto pct = [&](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))]; };
    std::printf("items %zu, monitored %zu (set up in %.2f s), %zu changes/s for %zu s\n", items, receiver.initial,
                setupSeconds, rate, seconds);
    std::printf("sent %zu received %zu (%.0f notifications/s over the writing time)\n", rate * seconds, l.size(),
                static_cast<double>(l.size()) / static_cast<double>(seconds));
    std::printf("latency write->client ms: p50 %.1f p99 %.1f max %.1f\n", pct(0.5), pct(0.99), l.empty() ? 0.0 : l.back());
    std::printf("process CPU (server, client and writer together): %.2f s in %.2f s = %.0f%% of one core\n", cpu, wall,
                100.0 * cpu / wall);
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    server.Stop();
    return 0;
}

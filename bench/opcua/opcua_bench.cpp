// OPC UA data changes end to end: the server over a real DATA database, one client on
// loopback with one subscription holding a monitored item on every item, and a worker thread
// that publishes changes at a fixed rate the way a port worker writes. Counts the
// notifications the client receives and how long after its write each one arrived.
//
// Then the same load through the MQTT front end in the same run, as the figure to beat: the
// worker's writes and notifications, the advise queue drained by a main thread, the session,
// a mosquitto broker the bench starts on loopback and a subscriber to every value topic.
//
//   opcua_bench [--items 10000] [--rate 1000] [--seconds 5] [--interval 100]
//
// --interval: the server's MinInterval and the sampling and publishing intervals the client
// asks for (ms).
#include <open62541.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/status_sink.h"
#include "core/tag_database.h"
#include "frontends/mqtt_session.h"
#include "frontends/opcua_server.h"
#include "platform/executor.h"
#include "platform/mosquitto_client.h"
#include "tests/mqtt/mqtt_test_support.h"
#include "tests/support/free_tcp_port.h"
#include "tests/support/mosquitto_broker.h"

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

// What a run measured.
struct Run {
    std::size_t sent = 0;
    std::vector<double> latencyMs;   // sorted
    double cpu = 0;
    double wall = 0;
    double Pct(double p) const {
        return latencyMs.empty() ? 0.0
                                 : latencyMs[std::min(latencyMs.size() - 1, static_cast<std::size_t>(p * latencyMs.size()))];
    }
};

// Writes `rate` changes a second for `seconds` from a worker thread, each the next item's
// new value, its sequence number; `turn` runs on this thread meanwhile and 2 s after.
template <class Write, class Turn>
Run Paced(std::size_t items, std::size_t rate, std::size_t seconds, std::vector<Clock::time_point>& written, Write write,
          Turn turn) {
    Run run;
    run.sent = rate * seconds;
    std::atomic<bool> done{false};
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    std::thread writer([&] {
        for (std::size_t seq = 1; seq <= run.sent; ++seq) {
            // Paced against the start, so a slow moment is caught up rather than lost.
            std::this_thread::sleep_until(start + std::chrono::microseconds(seq * 1'000'000 / rate));
            written[seq - 1] = Clock::now();
            write(Item((seq - 1) % items), std::to_string(seq));
        }
        done = true;
    });
    while (!done || Clock::now() - start < std::chrono::seconds(seconds + 2)) turn();
    writer.join();
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = CpuSeconds() - cpuBefore;
    return run;
}

std::optional<Run> RunOpcUa(std::size_t items, std::size_t rate, std::size_t seconds, double interval,
                            std::size_t& monitored, double& setupSeconds) {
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
    options.minIntervalMs = interval;
    zk::TOpcUaServer server(options, {&data}, main, host, status);
    if (const std::string why = server.Start(); !why.empty()) {
        std::fprintf(stderr, "opcua_bench: %s\n", why.c_str());
        return std::nullopt;
    }
    while (server.Items() < items) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_ClientConfig_setDefault(&config);
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (UA_Client_connect(client, server.Url().c_str()) != UA_STATUSCODE_GOOD) return std::nullopt;
    std::vector<Clock::time_point> written(rate * seconds);
    Receiver receiver;
    receiver.written = &written;
    UA_CreateSubscriptionRequest sr = UA_CreateSubscriptionRequest_default();
    sr.requestedPublishingInterval = interval;
    sr.maxNotificationsPerPublish = 0;
    const UA_CreateSubscriptionResponse sub = UA_Client_Subscriptions_create(client, sr, &receiver, nullptr, nullptr);
    std::vector<std::string> ids(items);
    std::vector<UA_MonitoredItemCreateRequest> requests(items);
    std::vector<UA_Client_DataChangeNotificationCallback> callbacks(items, &OnChange);
    std::vector<void*> contexts(items, nullptr);
    for (std::size_t i = 0; i < items; ++i) {
        ids[i] = "Objects/ZKRtu/Stations/ST" + std::to_string(i / 10) + "/S" + std::to_string(i % 10);
        requests[i] = UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, ids[i].data()));
        requests[i].requestedParameters.samplingInterval = interval;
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
    setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();
    monitored = receiver.initial;

    receiver.measuring = true;
    Run run = Paced(
        items, rate, seconds, written,
        [&](const std::string& item, const std::string& value) { data.Publish(item, value, zk::TValueStamp{}); },
        [&] { UA_Client_run_iterate(client, 10); });
    run.latencyMs = receiver.latencyMs;
    std::sort(run.latencyMs.begin(), run.latencyMs.end());
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    server.Stop();
    return run;
}

// A subscriber to every value topic: each value is a sequence number, its arrival timed.
class MqttReceiver {
public:
    MqttReceiver(int port, const std::vector<Clock::time_point>& written) : written_(written) {
        zk::MqttLinkOptions o;
        o.port = port;
        o.clientId = "zk-opcua-bench-receiver";
        zk::MqttLinkEvents e;
        e.connected = [this](bool ok, const std::string&) {
            if (ok) client_->Subscribe("bench/zk/#", 0);
            subscribed_ = ok;
        };
        e.message = [this](const std::string& topic, const std::string& payload) {
            // Each change is its JSON and its plain value; the value's arrival counts.
            if (topic.size() < 6 || topic.compare(topic.size() - 6, 6, "/value") != 0) return;
            const std::size_t seq = std::strtoul(payload.c_str(), nullptr, 10);
            std::lock_guard lock(mutex_);
            if (!measuring_ || seq == 0 || seq > written_.size()) return;
            latencyMs_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written_[seq - 1]).count());
        };
        client_ = std::make_unique<zk::MosquittoClient>(o, e);
        client_->Connect();
        for (int i = 0; i < 500 && !subscribed_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void Measure() {
        std::lock_guard lock(mutex_);
        measuring_ = true;
    }
    std::vector<double> Latencies() {
        std::lock_guard lock(mutex_);
        return latencyMs_;
    }

private:
    const std::vector<Clock::time_point>& written_;
    std::atomic<bool> subscribed_{false};
    std::mutex mutex_;
    bool measuring_ = false;
    std::vector<double> latencyMs_;
    std::unique_ptr<zk::MosquittoClient> client_;
};

std::optional<Run> RunMqtt(std::size_t items, std::size_t rate, std::size_t seconds) {
    zk::test::TempMosquitto broker;
    if (!broker.Available()) {
        std::fprintf(stderr, "opcua_bench: no MQTT run: %s\n", broker.Why().c_str());
        return std::nullopt;
    }
    std::vector<Clock::time_point> written(rate * seconds);
    MqttReceiver receiver(broker.Port(), written);
    zk::TDataBaseCatalogue catalogue;
    zk::test::SessionSink sink;
    zk::TZKRtuDataDatabase data(&sink, catalogue);
    data.SetAutoCreate(true, "");
    data.AdviseAllStart();
    zk::ManualExecutor executor;
    zk::NullStatusSink status;
    zk::TMqttSessionOptions so;
    so.prefix = "bench/zk";
    so.broker = "127.0.0.1:" + std::to_string(broker.Port());
    so.queueLimit = 1'000'000;
    zk::TMqttSession session(executor, status, so, {});
    sink.session = &session;
    zk::MqttLinkOptions o;
    o.port = broker.Port();
    o.clientId = "zk-opcua-bench-session";
    zk::MosquittoClient client(o, session.Events());
    session.Attach(client);
    session.Start();
    // The main thread of the server: drains the advise queue into the session and runs its
    // timers (a flush when the link was full) as the wall clock moves.
    auto ticked = Clock::now();
    const auto drain = [&] {
        if (catalogue.DrainAllAdvise() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ticked);
        ticked += passed;
        executor.AdvanceTime(passed);
    };
    while (session.State() != zk::MqttState::Connected) drain();
    // Every item once before the measurement, as the OPC UA run has them all monitored.
    for (std::size_t i = 0; i < items; ++i) {
        data.WriteValue(Item(i), "0");
        data.Notify(Item(i));
    }
    // That burst is more than the link takes at once: it drains a link's worth a flush.
    const auto settle = Clock::now();
    while ((session.Queued() > 0 || client.Waiting() > 0) && Clock::now() - settle < std::chrono::seconds(120)) drain();
    if (session.Queued() > 0) {
        std::fprintf(stderr, "opcua_bench: no MQTT run: the first values did not drain\n");
        return std::nullopt;
    }
    receiver.Measure();
    Run run = Paced(
        items, rate, seconds, written,
        [&](const std::string& item, const std::string& value) {
            data.WriteValue(item, value);
            data.Notify(item);
        },
        drain);
    run.latencyMs = receiver.Latencies();
    std::sort(run.latencyMs.begin(), run.latencyMs.end());
    session.Stop();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t items = 10000, rate = 1000, seconds = 5, interval = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::size_t v = std::strtoul(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--items")) items = v;
        else if (!std::strcmp(argv[i], "--rate")) rate = v;
        else if (!std::strcmp(argv[i], "--seconds")) seconds = v;
        else if (!std::strcmp(argv[i], "--interval")) interval = v;
    }
    std::size_t monitored = 0;
    double setupSeconds = 0;
    const std::optional<Run> ua = RunOpcUa(items, rate, seconds, static_cast<double>(interval), monitored, setupSeconds);
    if (!ua) return 1;
    std::printf("items %zu, monitored %zu (set up in %.2f s), %zu changes/s for %zu s, OPC UA intervals %zu ms\n",
                items, monitored, setupSeconds, rate, seconds, interval);
    const auto report = [&](const char* name, const Run& r) {
        std::printf("%s: sent %zu received %zu (%.0f/s over the writing time); latency write->client ms: p50 %.1f "
                    "p99 %.1f max %.1f; process CPU %.2f s in %.2f s = %.0f%% of one core\n",
                    name, r.sent, r.latencyMs.size(), static_cast<double>(r.latencyMs.size()) / static_cast<double>(seconds),
                    r.Pct(0.5), r.Pct(0.99), r.latencyMs.empty() ? 0.0 : r.latencyMs.back(), r.cpu, r.wall,
                    100.0 * r.cpu / r.wall);
    };
    report("OPC UA", *ua);
    const std::optional<Run> mqtt = RunMqtt(items, rate, seconds);
    if (!mqtt) return 1;
    report("MQTT  ", *mqtt);
    std::printf("p99 OPC UA / MQTT: %.1f ms / %.1f ms = %.2f\n", ua->Pct(0.99), mqtt->Pct(0.99),
                mqtt->Pct(0.99) > 0 ? ua->Pct(0.99) / mqtt->Pct(0.99) : 0.0);
    return 0;
}

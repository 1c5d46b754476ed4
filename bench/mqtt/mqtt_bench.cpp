// Changes per second the MQTT front end carries end to end — a port worker's WriteValue and
// Notify, the advise queue, the session, libmosquitto, a mosquitto broker on loopback, a
// subscriber — against what mosquitto itself carries in the same run from a plain
// libmosquitto publisher. A standalone driver: it starts its own broker.
//
//   mqtt_bench [--changes N] [--items N] [--seconds S]
//
// Scenarios:
//   raw        a plain publisher sending what a change costs (its JSON and its plain value,
//              QoS 1, retained) as fast as it goes
//   unpaced    a worker writes and notifies as fast as it can; each change is two messages
//   paced      the worker writes 10,000 changes/s for S seconds
// A subscriber (QoS 0) counts what arrives; "/s" is first publish to last receipt.
#include "core/status_sink.h"
#include "core/tag_database.h"
#include "frontends/mqtt_session.h"
#include "platform/mosquitto_client.h"
#include "tests/mqtt/mqtt_test_support.h"
#include "tests/support/mosquitto_broker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace zk {
namespace {

using Clock = std::chrono::steady_clock;

class Counter {
public:
    explicit Counter(int port) {
        MqttLinkOptions o;
        o.port = port;
        o.clientId = "zk-bench-counter";
        MqttLinkEvents e;
        e.connected = [this](bool ok, const std::string&) {
            if (ok) client_->Subscribe("bench/#", 0);
            subscribed_ = ok;
        };
        e.message = [this](const std::string& topic, const std::string&) {
            if (topic.size() >= 6 && topic.compare(topic.size() - 6, 6, "/value") == 0) {
                ++count_;
                last_ = Clock::now().time_since_epoch().count();
            }
        };
        client_ = std::make_unique<MosquittoClient>(o, e);
        client_->Connect();
        for (int i = 0; i < 500 && !subscribed_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    void Reset() { count_ = 0; }
    long Count() const { return count_; }
    Clock::time_point Last() const { return Clock::time_point(Clock::duration(last_.load())); }
    // Waits until `n` arrived or nothing arrived for two seconds.
    void WaitFor(long n) {
        long seen = -1;
        auto quietSince = Clock::now();
        while (count_ < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (count_ != seen) {
                seen = count_;
                quietSince = Clock::now();
            } else if (Clock::now() - quietSince > std::chrono::seconds(2)) {
                return;
            }
        }
    }

private:
    std::atomic<bool> subscribed_{false};
    std::atomic<long> count_{0};
    std::atomic<Clock::rep> last_{0};
    std::unique_ptr<MosquittoClient> client_;
};

struct Figures {
    long sent = 0;
    long received = 0;
    double seconds = 0;
    double PerSecond() const { return seconds > 0 ? received / seconds : 0; }
};

// What arrived of `n` sent since `start`, once all came or nothing more came for two seconds.
Figures Counted(Counter& counter, long n, Clock::time_point start) {
    counter.WaitFor(n);
    Figures f;
    f.sent = n;
    f.received = counter.Count();
    f.seconds = std::chrono::duration<double>(counter.Last() - start).count();
    return f;
}

std::string Payload() { return ChangePayload("1234.5", 46368.25, 46368.25, Quality::Good); }

Figures Raw(int port, Counter& counter, long n, int items) {
    MqttLinkOptions o;
    o.port = port;
    o.clientId = "zk-bench-raw";
    std::atomic<bool> up{false};
    MqttLinkEvents e;
    e.connected = [&](bool ok, const std::string&) { up = ok; };
    MosquittoClient pub(o, e);
    pub.Connect();
    while (!up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    counter.Reset();
    const std::string payload = Payload();
    const auto start = Clock::now();
    // The traffic of one change: its JSON and its plain value, QoS 1, retained.
    for (long i = 0; i < n; ++i) {
        const std::string topic = "bench/raw/DATA/ST1.TAG" + std::to_string(i % items);
        const std::string value = std::to_string(i);
        while (!pub.Publish(topic, payload, 1, true).empty()) std::this_thread::yield();
        while (!pub.Publish(topic + "/value", value, 1, true).empty()) std::this_thread::yield();
    }
    const Figures f = Counted(counter, n, start);
    pub.Disconnect();
    return f;
}

class NullSink final : public IStatusSink {
public:
    void PostStatus(const std::string& text) override { std::fprintf(stderr, "status: %s\n", text.c_str()); }
};

// `rate` 0: as fast as the worker goes; otherwise changes per second for `seconds`.
Figures EndToEnd(int port, Counter& counter, long n, int items, long rate, double seconds, double* workerSeconds) {
    TDataBaseCatalogue catalogue;
    test::SessionSink sink;
    TZKRtuDataDatabase data(&sink, catalogue);
    data.SetAutoCreate(true, "");
    data.AdviseAllStart();
    ManualExecutor executor;
    NullSink status;
    TMqttSessionOptions so;
    so.prefix = "bench/zk";
    so.broker = "127.0.0.1:" + std::to_string(port);
    so.queueLimit = 1'000'000;
    TMqttSession session(executor, status, so, {});
    sink.session = &session;
    MqttLinkOptions o;
    o.port = port;
    o.clientId = "zk-bench-session";
    MosquittoClient client(o, session.Events());
    session.Attach(client);
    session.Start();
    while (session.State() != MqttState::Connected) {
        executor.RunPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<std::string> names;
    for (int i = 0; i < items; ++i) names.push_back("ST1.TAG" + std::to_string(i));
    if (rate > 0) n = static_cast<long>(rate * seconds);
    counter.Reset();
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread worker([&] {
        for (long i = 0; i < n; ++i) {
            if (rate > 0) {
                const auto due = start + std::chrono::nanoseconds(static_cast<long long>(1e9 * i / rate));
                while (Clock::now() < due) std::this_thread::sleep_until(due);
            }
            const std::string& name = names[static_cast<std::size_t>(i % items)];
            data.WriteValue(name, std::to_string(i));
            data.Notify(name);
        }
        *workerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        done = true;
    });
    // The main thread: drains the advise queue into the session, as the server's does.
    while (!done || catalogue.AdviseQueue().Size() > 0) {
        if (catalogue.DrainAllAdvise() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        executor.RunPending();
    }
    worker.join();
    const Figures f = Counted(counter, n, start);
    session.Stop();
    return f;
}

int Main(int argc, char** argv) {
    long changes = 200000;
    int items = 1000;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--changes")) changes = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--items")) items = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    }
    test::TempMosquitto broker;
    if (!broker.Available()) {
        std::fprintf(stderr, "mqtt_bench: %s\n", broker.Why().c_str());
        return 1;
    }
    Counter counter(broker.Port());
    const Figures raw = Raw(broker.Port(), counter, changes, items);
    double worker = 0;
    const Figures fast = EndToEnd(broker.Port(), counter, changes, items, 0, 0, &worker);
    const double fastWorker = worker;
    const Figures paced = EndToEnd(broker.Port(), counter, 0, items, 10000, seconds, &worker);

    std::printf("| scenario | changes sent | received | lost | seconds | changes/s | vs. mosquitto alone |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    std::printf("| mosquitto alone: plain libmosquitto publisher | %ld | %ld | %ld | %.2f | %.0f | 1.00 |\n", raw.sent,
                raw.received, raw.sent - raw.received, raw.seconds, raw.PerSecond());
    std::printf("| front end, unpaced (the worker wrote them in %.2f s) | %ld | %ld | %ld | %.2f | %.0f | %.2f |\n",
                fastWorker, fast.sent, fast.received, fast.sent - fast.received, fast.seconds, fast.PerSecond(),
                fast.PerSecond() / raw.PerSecond());
    std::printf("| front end, 10,000 changes/s for %.0f s (last arrival %.0f ms after the last write) | %ld | %ld | %ld | %.2f | %.0f | - |\n",
                seconds, (paced.seconds - worker) * 1000.0, paced.sent, paced.received, paced.sent - paced.received,
                paced.seconds, paced.PerSecond());
    return 0;
}

} // namespace
} // namespace zk

int main(int argc, char** argv) { return zk::Main(argc, argv); }

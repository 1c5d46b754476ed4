// Advise fan-out: 1,000 DATA items changing 10 times a second (10,000 changes/s) watched by
// five client processes, against the bus's own limit measured in the same run by a trivial
// emitter that sends the same signal shape as fast as it can.
//
//   frontends_advise_bench [--seconds N] [--changes N]
//
// Starts itself again under dbus-run-session (a private bus), then runs the scenarios one
// after another with five fresh clients each. Every value carries its sequence number and the
// monotonic time of its Notify, so the clients count losses, reorders and latency.
#include "core/tag_database.h"
#include "frontends/advise_drain.h"
#include "frontends/dde_advise_bridge.h"
#include "frontends/dde_service.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC: one time line for all processes

// Each client subscribes to every item plus BENCH.END, so a scenario expects kClients × (kItems +
// 1) = 5,005 advise links.
constexpr int kItems = 1000;
constexpr int kClients = 5;

// The server's stamp inside each value and the client's arrival time both come from here, so the
// latency is the difference of two readings.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The number is zero-padded to four digits, so item 7 is "BENCH.I0007". Take relies on the prefix
// being seven characters when it calls mid(7).
QString ItemName(int i) { return QString("BENCH.I%1").arg(i, 4, 10, QChar('0')); }

// Runs the event loop until done() or the bound. It sleeps between events: a polling loop
// here would keep six processes spinning on the cores the server and the bus need, and the
// figures would measure the benchmark instead of the service.
template <typename F>
bool WaitUntil(F done, int boundMs) {
    // The deadline is in milliseconds; WaitUntil returns false once it passes without done()
    // becoming true.
    QDeadlineTimer deadline(boundMs);
    QTimer tick; // wakes the wait now and then, so the bound is checked on a silent bus too
    tick.start(20);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        // WaitForMoreEvents blocks until an event arrives, and the 20 ms timer guarantees one.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// ---- client process ---------------------------------------------------------------------

class Receiver : public QObject {
    Q_OBJECT
public:
    // Holds the highest sequence seen per item. It starts at 0 because the server numbers each
    // item from 1.
    std::vector<std::int64_t> last = std::vector<std::int64_t>(kItems, 0);
    std::vector<std::int64_t> latencies;
    // first and lastAt are the arrival times of the first and latest change; the server derives
    // the delivery rate from them.
    std::int64_t received = 0, gaps = 0, reorders = 0, first = 0, lastAt = 0;
    bool done = false;

public slots:
    void OnAdvise(const QString&, const QString& item, const QString& value) { Take(item, value); }
    void OnBatch(const QString&, const QStringList& items, const QStringList& values) {
        // Items and values are paired by index, and pairing stops at the shorter list.
        for (qsizetype i = 0; i < items.size() && i < values.size(); ++i) Take(items[i], values[i]);
    }

private:
    void Take(const QString& item, const QString& value) {
        const std::int64_t now = NowNs();
        // BENCH.END is sent after all changes, so it ends the wait in RunClient without being
        // counted.
        if (item == "BENCH.END") {
            done = true;
            return;
        }
        // Values read "seq:time". For "BENCH.I0042" holding "17:123456789", this gives index 42,
        // seq 17 and sent 123456789.
        const int index = item.mid(7).toInt();
        const qsizetype colon = value.indexOf(':');
        const std::int64_t seq = value.left(colon).toLongLong();
        const std::int64_t sent = value.mid(colon + 1).toLongLong();
        if (index < 0 || index >= kItems) return;
        // A sequence not above the last one counts as a reorder, duplicates included. Otherwise
        // the skipped numbers count as gaps: last 3 then seq 6 adds 2.
        if (seq <= last[index]) ++reorders;
        else gaps += seq - last[index] - 1;
        // max keeps a late, older value from lowering the mark, so later gaps are still measured
        // from the highest sequence.
        last[index] = std::max(last[index], seq);
        if (!first) first = now;
        lastAt = now;
        ++received;
        latencies.push_back(now - sent);
    }
};

int RunClient(bool batched) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = zk::DdeBusName("ZKRtu");
    const QString path = zk::DdeTopicPath("ZKRtu", "DATA");
    Receiver r;
    // Both signals are connected before any AdviseStart, so values sent right after a subscription
    // is accepted already reach the slots.
    bus.connect(service, path, zk::kDdeInterface, "Advise", &r, SLOT(OnAdvise(QString, QString, QString)));
    bus.connect(service, path, zk::kDdeInterface, "AdviseBatch", &r, SLOT(OnBatch(QString, QStringList, QStringList)));
    auto call = [&](const QString& method, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, zk::kDdeInterface, method);
        m.setArguments(args);
        return bus.call(m).type() == QDBusMessage::ReplyMessage;
    };
    // Each call blocks for its reply. Batched delivery is requested before any subscription, and
    // any failed call ends the client with code 1.
    if (batched && !call("SetBatchedAdvise", {true})) return 1;
    for (int i = 0; i < kItems; ++i)
        if (!call("AdviseStart", {ItemName(i)})) return 1;
    if (!call("AdviseStart", {QString("BENCH.END")})) return 1;
    if (!WaitUntil([&] { return r.done; }, 600000)) return 1;
    std::sort(r.latencies.begin(), r.latencies.end());
    auto pct = [&](double p) {
        if (r.latencies.empty()) return 0.0;
        // The sorted latencies are indexed by fraction and clamped to the last element, so p = 1.0
        // gives the maximum. With 1,000 samples, p = 0.99 reads index 990. Dividing by 1e6 turns
        // nanoseconds into milliseconds.
        return r.latencies[std::min(r.latencies.size() - 1, static_cast<std::size_t>(p * r.latencies.size()))] / 1e6;
    };
    // These eight fields on one line are read back by the sscanf in RunScenario in exactly this
    // order.
    std::printf("%lld %lld %lld %lld %lld %.3f %.3f %.3f\n", static_cast<long long>(r.received),
                static_cast<long long>(r.first), static_cast<long long>(r.lastAt), static_cast<long long>(r.gaps),
                static_cast<long long>(r.reorders), pct(0.5), pct(0.99), pct(1.0) - 0.0);
    return 0;
}

// ---- server side --------------------------------------------------------------------------

class BenchEvents final : public zk::IDdeServerEvents {
public:
    // Accepts every connection, answers requests with an empty string, and refuses pokes and
    // executes.
    explicit BenchEvents(zk::TZKDataBase& data) : data_(data) {}
    bool ConnectReceived(const std::string&, const std::string&) override { return true; }
    std::optional<std::string> RequestReceived(const std::string&, const std::string&, const std::string&, int) override {
        return std::string();
    }
    bool PokeReceived(const std::string&, const std::string&, const std::string&, const std::string&) override { return false; }
    // A subscription is refused if EnsureItem fails. Otherwise each start calls AdviseAllStart and
    // each stop calls AdviseAllStop.
    bool AdviseStartReceived(const std::string&, const std::string&, const std::string& item, int) override {
        if (!data_.EnsureItem(item)) return false;
        data_.AdviseAllStart();
        return true;
    }
    void AdviseStopReceived(const std::string&, const std::string&, const std::string&) override { data_.AdviseAllStop(); }
    bool ExecuteReceived(const std::string&, const std::string&, const std::string&) override { return false; }
    void Error(int, const std::string& message) override { std::fprintf(stderr, "bench: %s\n", message.c_str()); }

private:
    zk::TZKDataBase& data_;
};

struct Outcome {
    std::int64_t received = 0, gaps = 0, reorders = 0, first = 0, last = 0, expected = 0;
    double p50 = 0, p99 = 0, max = 0;
    // Divides received values by the span from first to last arrival in seconds: 50,000 over 2e9
    // ns gives 25,000/s. It gives 0 when the span is not positive.
    double Rate() const { return last > first ? received / ((last - first) / 1e9) : 0; }
};

enum class Mode { Emitter, FanOutMax, FanOutPaced };

// Each scenario builds its own catalogue, database, bridge and service, so no state carries over
// from one scenario to the next.
Outcome RunScenario(const QString& self, Mode mode, bool batched, int changes, int seconds) {
    zk::TDataBaseCatalogue catalogue;
    zk::AdviseDrain drain(catalogue);
    zk::TDdeAdviseBridge bridge;
    zk::TZKRtuDataDatabase data(&bridge, catalogue);
    data.SetAutoCreate(true, "");
    BenchEvents events(data);
    QDBusConnection bus = QDBusConnection::sessionBus();
    zk::TDdeService service(bus, events);
    service.AddTopic("DATA");
    // The bridge is handed to the database at construction, but the service only exists
    // afterwards, so it is attached here, before Start.
    bridge.SetService(&service);
    // The whole program exits if the service cannot start.
    if (!service.Start()) std::exit(1);

    std::vector<std::unique_ptr<QProcess>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<QProcess>());
        QStringList args{"--client"};
        if (batched) args << "--batched";
        // Clients are this same executable started with --client, and --batched when needed.
        clients.back()->start(self, args);
    }
    // The wait lasts until all 5 × 1,001 subscriptions are registered, at most two minutes.
    WaitUntil([&] { return service.AdviseLinkCount() == static_cast<std::size_t>(kClients * (kItems + 1)); }, 120000);

    Outcome o;
    std::vector<std::int64_t> seq(kItems, 0);
    // The lambda builds the value text "seq:ns", with a separate sequence counter per item
    // starting at 1.
    auto value = [&](int item) { return std::to_string(++seq[item]) + ":" + std::to_string(NowNs()); };
    if (mode == Mode::Emitter) {
        // The bus's own limit: the same signal shape, sent from the main thread as fast as
        // the connection takes it, without database, advise queue or pacing.
        o.expected = static_cast<std::int64_t>(changes) * kClients;
        for (int n = 0; n < changes; ++n) {
            const int item = n % kItems;
            const std::string v = value(item);
            service.UpdateServerItem("ZKRtu", "DATA", ItemName(item).toStdString(), v);
            // The main loop handles queued events only every 2,000 sends; otherwise this loop
            // keeps sending without returning to it.
            if (n % 2000 == 0) QCoreApplication::processEvents();
        }
        service.UpdateServerItem("ZKRtu", "DATA", "BENCH.END", "end");
    } else {
        o.expected = static_cast<std::int64_t>(changes) * kClients;
        std::thread producer([&] {
            // A port worker: WriteValue then Notify, through the advise queue.
            const auto start = Clock::now();
            // The number of changes per 10 ms tick. For example, 50,000 changes over 5 s gives 100
            // per tick.
            const int perTick = changes / (seconds * 100); // every 10 ms
            for (int n = 0; n < changes; ++n) {
                const int item = n % kItems;
                const std::string name = ItemName(item).toStdString();
                data.WriteValue(name, value(item));
                data.Notify(name);
                // The sleep targets a point measured from start, so delays do not add up: after
                // change 300 with 100 per tick it sleeps until start + 30 ms. The perTick > 0
                // check avoids division by zero when there are fewer changes than ticks.
                if (mode == Mode::FanOutPaced && perTick > 0 && (n + 1) % perTick == 0)
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * ((n + 1) / perTick));
            }
            data.WriteValue("BENCH.END", "end");
            data.Notify("BENCH.END");
        });
        // While the producer thread writes, the main thread keeps running the event loop here
        // until every client has exited.
        WaitUntil([&] {
            return std::all_of(clients.begin(), clients.end(),
                               [](const auto& p) { return p->state() == QProcess::NotRunning; });
        }, 600000);
        producer.join();
    }
    WaitUntil([&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto& p) { return p->state() == QProcess::NotRunning; });
    }, 600000);

    std::vector<double> p50s;
    for (auto& p : clients) {
        long long rec = 0, first = 0, last = 0, gaps = 0, reorders = 0;
        double p50 = 0, p99 = 0, max = 0;
        const QByteArray line = p->readAllStandardOutput();
        // If a client's line does not parse, its output and stderr are printed and its fields add
        // as zero.
        if (std::sscanf(line.constData(), "%lld %lld %lld %lld %lld %lf %lf %lf", &rec, &first, &last, &gaps,
                        &reorders, &p50, &p99, &max) != 8)
            std::fprintf(stderr, "bench: client said %s %s\n", line.constData(), p->readAllStandardError().constData());
        o.received += rec;
        o.gaps += gaps;
        o.reorders += reorders;
        // A zero in o.first means it is not yet set. The result spans from the earliest first
        // arrival to the latest last one, and Rate uses that span.
        o.first = o.first ? std::min<std::int64_t>(o.first, first) : first;
        o.last = std::max<std::int64_t>(o.last, last);
        p50s.push_back(p50);
        o.p99 = std::max(o.p99, p99);
        o.max = std::max(o.max, max);
    }
    // p50 is the median of the clients' medians, while p99 and max take the worst client.
    std::sort(p50s.begin(), p50s.end());
    o.p50 = p50s[p50s.size() / 2];
    service.Stop();
    return o;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--client") {
        QCoreApplication app(argc, argv);
        return RunClient(argc > 2 && std::string(argv[2]) == "--batched");
    }
    // The child started by dbus-run-session inherits this variable and takes the normal path
    // instead of starting itself again. execvp returns only on failure.
    if (!std::getenv("ZK_BENCH_PRIVATE_BUS")) {
        // Own bus, so other programs' traffic does not distort the figures.
        setenv("ZK_BENCH_PRIVATE_BUS", "1", 1);
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("dbus-run-session", args.data());
        std::perror("dbus-run-session");
        return 1;
    }
    QCoreApplication app(argc, argv);
    int seconds = 5;
    int changes = 0;
    // The i + 1 < argc bound makes sure every option has a value to read.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--changes") changes = std::atoi(argv[i + 1]);
    }
    // The paced scenarios always send 10,000 changes per second: 5 s gives 50,000. --changes
    // overrides only the other scenarios.
    const int paced = 10000 * seconds;
    if (!changes) changes = paced;
    const QString self = QCoreApplication::applicationFilePath();

    std::printf("| scenario | advise | changes x clients | delivered | lost | reordered | delivered/s | vs. bus limit | latency p50 ms | p99 ms | max ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    double limit = 0;
    auto row = [&](const char* name, bool batched, const Outcome& o) {
        std::printf("| %s | %s | %lld | %lld | %lld | %lld | %.0f | %.2f | %.2f | %.2f | %.2f |\n", name,
                    batched ? "batched" : "per change", static_cast<long long>(o.expected),
                    static_cast<long long>(o.received), static_cast<long long>(o.expected - o.received),
                    static_cast<long long>(o.reorders), o.Rate(), limit > 0 ? o.Rate() / limit : 0.0, o.p50, o.p99, o.max);
        // Each row is flushed so it shows as soon as its scenario finishes.
        std::fflush(stdout);
    };
    const Outcome emitter = RunScenario(self, Mode::Emitter, false, changes, seconds);
    // The emitter's rate becomes the bus limit, so its own row shows a ratio of 1.00 and later
    // rows are measured against it.
    limit = emitter.Rate();
    row("bus limit: trivial emitter, main thread", false, emitter);
    row("fan-out, unpaced, from a worker", false, RunScenario(self, Mode::FanOutMax, false, changes, seconds));
    row("fan-out, unpaced, from a worker", true, RunScenario(self, Mode::FanOutMax, true, changes, seconds));
    row("fan-out, 10,000 changes/s, from a worker", false, RunScenario(self, Mode::FanOutPaced, false, paced, seconds));
    row("fan-out, 10,000 changes/s, from a worker", true, RunScenario(self, Mode::FanOutPaced, true, paced, seconds));
    return 0;
}

#include "advise_fanout_bench.moc"

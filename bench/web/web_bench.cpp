// The web console's live feed and tag table under load: the server (frontends/web) on the
// main thread over a real DATA database, simulated browser pages as QWebSockets on a thread
// of their own, and a worker thread that writes changes at a fixed rate the way a port worker
// does. Measures the main thread's CPU (the server alone), the memory each connection costs,
// how long after its write each change reached each page, and the load of the tag table with
// every item on one page.
//
//   web_bench [--clients 100] [--items 10000] [--rate 1000] [--seconds 10] [--table 100000]
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tag_database.h"
#include "frontends/web/web_server.h"
#include "platform/qt/qt_executor.h"

namespace {

using Clock = std::chrono::steady_clock;

// A host with the least the server needs: one station ST1, whose DATA topic is the in-memory
// database the writer fills, and empty answers to everything else.
class Host final : public zk::IWebHost {
public:
    zk::TDataBaseCatalogue catalogue;
    zk::TZKRtuDataDatabase data{nullptr, catalogue};
    Host() { data.SetAutoCreate(true, ""); }
    // Login never grants rights; the pages read through the anonymousRead option that main
    // switches on.
    std::optional<zk::WebRights> Login(const std::string&, const std::string&, const std::string&) override { return {}; }
    std::vector<std::string> Stations() override { return {"ST1"}; }
    std::optional<QJsonObject> Station(const std::string& name) override {
        if (name != "ST1") return std::nullopt;
        return QJsonObject{{QStringLiteral("name"), QStringLiteral("ST1")}};
    }
    std::map<QString, QString> Units(const std::string&) override { return {}; }
    // Only the DATA topic has a database; every other topic gets nullptr.
    zk::TZKDataBase* Database(std::string_view topic) override { return topic == "DATA" ? &data : nullptr; }
    QJsonArray Ports() override { return {}; }
    std::vector<zk::TWebStatusLine> RecentLines() override { return {}; }
    zk::TWebCommandAnswer RunCommand(const std::string&) override { return {}; }
    // Answers at once with an empty history, so no measured work waits on it.
    void History(const QString&, qint64, qint64, int, std::function<void(zk::TWebHistoryAnswer)> done) override { done({}); }
    void PostStatus(const std::string&) override {}
};

// RUSAGE_THREAD counts only the calling thread; called from main it measures the server and its
// event loop, not the pages or the writer.
double ThreadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    // User and system time are added, seconds and microseconds each.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmRSS in /proc/self/status is given in kB; stol skips the blanks after "VmRSS:" and stops at "
// kB". Returns 0 when the line is not found.
long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Write times by sequence number; the value written is the number.
struct Writes {
    // Guards at, which the writer thread appends to while the page thread reads it.
    std::mutex mutex;
    // Index seq-1 holds the time sequence number seq was written.
    std::vector<Clock::time_point> at;
};

// The pages: on their own thread, each subscribed to the station, recording how late each
// value arrived.
class Pages : public QObject {
public:
    // Must run on the page thread so that the sockets, being children of this object, live and
    // deliver there; main calls it through a blocking invokeMethod.
    Pages(int count, quint16 port, Writes& writes) : writes_(writes) {
        for (int i = 0; i < count; ++i) {
            auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
            // With ws as context, the lambda runs on the socket's own thread.
            connect(ws, &QWebSocket::connected, ws, [this, ws] {
                ws->sendTextMessage(QStringLiteral(R"({"subscribe":"station","name":"ST1"})"));
                // Counted only after the subscription is sent, so main's wait covers both the
                // socket and the request.
                ++connected;
            });
            connect(ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) { Received(text); });
            ws->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)));
        }
    }
    // Read by main's wait while the page thread raises it.
    std::atomic<int> connected{0};
    // Set and cleared by main around the writing phase, so values pushed before and after it are
    // not timed.
    std::atomic<bool> measuring{false};
    std::mutex mutex;
    std::vector<double> latencyMs;
    std::size_t values = 0;

private:
    // The time is taken before parsing, so the JSON work of the page does not count as lateness.
    void Received(const QString& text) {
        const auto now = Clock::now();
        // A push is expected to be an object whose "values" array holds items with a "number", the
        // value the writer wrote.
        const QJsonArray values = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("values")).toArray();
        if (!measuring) return;
        std::vector<double> late;
        {
            std::lock_guard lock(writes_.mutex);
            for (const QJsonValue& v : values) {
                const auto seq = static_cast<std::size_t>(v.toObject().value(QStringLiteral("number")).toDouble());
                // Seq 0 is the initial "0" of every item; numbers beyond the recorded writes are
                // skipped as well.
                if (seq == 0 || seq > writes_.at.size()) continue;
                late.push_back(std::chrono::duration<double, std::milli>(now - writes_.at[seq - 1]).count());
            }
        }
        // The two mutexes are never held together: the writes lock is released before this one is
        // taken.
        std::lock_guard lock(mutex);
        // Every value of the message is counted, including those skipped above, so received can
        // exceed the timed values.
        this->values += values.size();
        latencyMs.insert(latencyMs.end(), late.begin(), late.end());
    }
    Writes& writes_;
};

// The value must follow its flag; a flag in last place is ignored, and a value that is not a
// number reads as 0 through atoi.
int Arg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

// Runs the event loop (sleeping while nothing happens) until `done` or `ms` have passed.
void Spin(const std::function<bool()>& done, int ms) {
    // The deadline is fixed before the loop starts, so slow rounds do not stretch it.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    QEventLoop loop;
    QTimer check;
    // done is polled every 10 ms, so a finished condition can go unnoticed for up to one period.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || Clock::now() >= until) loop.quit();
    });
    check.start(10);
    // While the loop runs, the main thread serves the web server and any sockets it owns.
    loop.exec();
}

} // namespace

// Runs in order: fill the database, listen, connect the pages, write at the set rate while
// measuring, report, then time the full tag table.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int clients = Arg(argc, argv, "--clients", 100);
    const int items = Arg(argc, argv, "--items", 10000);
    const int rate = Arg(argc, argv, "--rate", 1000);
    const int seconds = Arg(argc, argv, "--seconds", 10);
    const int table = Arg(argc, argv, "--table", 100000);

    Host host;
    // Items ST1.S0 to ST1.S{items-1} exist before any page subscribes, each holding "0".
    for (int i = 0; i < items; ++i) {
        host.data.WriteValue("ST1.S" + std::to_string(i), "0");
    }
    zk::QtExecutor executor;
    zk::TWebOptions options;
    // Port 0 lets the system choose a free port; Port() reads it back for the pages.
    options.port = 0;
    options.anonymousRead = true;
    // Ten connections over the page count leave room for the later HTTP requests of the table
    // test.
    options.limits.maxConnections = clients + 10;
    zk::TWebServer server(executor, host, options);
    // Listen returns an empty text on success and the reason otherwise.
    if (const std::string why = server.Listen(); !why.empty()) {
        std::fprintf(stderr, "web_bench: %s\n", why.c_str());
        return 1;
    }
    const quint16 port = server.Port();

    Writes writes;
    // The baseline before any page exists; both per-connection figures are differences from it.
    const long rssBefore = RssKiB();
    QThread pageThread;
    pageThread.start();
    Pages* pages = nullptr;
    // A plain object moved to the page thread serves only as the target that runs lambdas there.
    QObject onPageThread;
    onPageThread.moveToThread(&pageThread);
    QMetaObject::invokeMethod(&onPageThread, [&] { pages = new Pages(clients, port, writes); }, Qt::BlockingQueuedConnection);
    // Waits up to 20 s until the pages and the server both count every client.
    Spin([&] { return pages->connected == clients && server.WebSocketClients() == clients; }, 20000);
    // Half a second of quiet so that memory is read after the connections settle.
    Spin([] { return false; }, 500);
    const long rssConnected = RssKiB();

    // The writer: `rate` changes a second, each the next item in turn.
    pages->measuring = true;
    std::atomic<bool> stop{false};
    const double cpuStart = ThreadCpuSeconds();
    const auto start = Clock::now();
    std::thread writer([&] {
        // With rate 1000 the period is 1 ms; max(1, rate) turns a rate of 0 into one write a
        // second instead of a division by zero.
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, rate));
        // Deadlines are accumulated from one start, so a late write shortens the next sleep and
        // the average rate holds.
        auto next = Clock::now();
        for (std::size_t seq = 1; !stop; ++seq) {
            {
                std::lock_guard lock(writes.mutex);
                // The time is recorded before the store write, so the measured lateness includes
                // the write and the notification.
                writes.at.push_back(Clock::now());
            }
            // Items are taken in turn and wrap around: with 10,000 items, seq 10,000 writes
            // ST1.S0.
            const std::string name = "ST1.S" + std::to_string(seq % std::size_t(items));
            host.data.WriteValue(name, std::to_string(seq));
            host.data.Notify(name);
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
    // The main thread keeps its event loop running during the writes, so the server serves the
    // pushes meanwhile.
    Spin([] { return false; }, seconds * 1000);
    stop = true;
    writer.join();
    Spin([] { return false; }, 1000);   // the last pushes arrive
    // CPU and wall time both include the draining second, so the percentage covers the same span.
    const double cpu = ThreadCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const long rssLoaded = RssKiB();
    pages->measuring = false;

    std::vector<double> late;
    std::size_t received = 0;
    {
        // Copied under the lock, because the page thread may still be receiving.
        std::lock_guard lock(pages->mutex);
        late = pages->latencyMs;
        received = pages->values;
    }
    std::sort(late.begin(), late.end());
    // Nearest rank: the index is floor(p*n), kept at most n-1, so with 200 samples p99 takes index
    // 198.
    const auto pct = [&](double p) { return late.empty() ? 0.0 : late[std::min(late.size() - 1, std::size_t(p * double(late.size())))]; };
    // One value per change per client means every page saw every write once.
    std::printf("clients %d, items %d, %d changes/s for %d s: %zu written, %zu values received (%.1f per change per client)\n",
                clients, items, rate, seconds, writes.at.size(), received,
                writes.at.empty() ? 0.0 : double(received) / double(writes.at.size()) / clients);
    std::printf("latency store->page: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.5), pct(0.99), late.empty() ? 0.0 : late.back());
    std::printf("server (main thread) CPU: %.1f%% of one core\n", 100.0 * cpu / wall);
    // The growth over the baseline divided by the clients, so anything else that grew meanwhile is
    // charged to the connections too.
    std::printf("memory: %.1f KiB per connection when connected, %.1f KiB per connection under load\n",
                double(rssConnected - rssBefore) / clients, double(rssLoaded - rssBefore) / clients);

    // The tag table with every item on one page.
    QMetaObject::invokeMethod(pages, [pages] { delete pages; }, Qt::BlockingQueuedConnection);
    // The helper object is moved back to the main thread before its thread stops; the move must be
    // made from its own thread, so it runs there.
    QMetaObject::invokeMethod(&onPageThread, [&] { onPageThread.moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
    pageThread.quit();
    pageThread.wait();
    // Adds ST2 items from index items up to table-1, so the database holds table items in all:
    // 10,000 plus 90,000 by default.
    for (int i = items; i < table; ++i) host.data.WriteValue("ST2.S" + std::to_string(i), std::to_string(i));
    // Three rounds, so a first request that warms caches can be told from the later ones.
    for (int round = 0; round < 3; ++round) {
        QTcpSocket s;
        const auto t0 = Clock::now();
        s.connectToHost(QStringLiteral("127.0.0.1"), port);
        // Written before the connection is made; the socket sends it once connected. Connection:
        // close asks the server to end the reply.
        s.write("GET /api/items?limit=100000 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray got;
        Spin([&] {
            got += s.readAll();
            const qsizetype head = got.indexOf("\r\n\r\n");
            const qsizetype at = got.indexOf("Content-Length: ");
            if (head < 0 || at < 0) return false;
            // Complete once the headers and Content-Length bytes of body have arrived; the header
            // name is matched with exactly this case.
            return got.size() >= head + 4 + got.mid(at + 16, got.indexOf("\r\n", at) - at - 16).toLongLong();
        }, 60000);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const qsizetype body = got.indexOf("\r\n\r\n");
        // The server's own count of items, read from the body's "total".
        const int total = QJsonDocument::fromJson(got.mid(body + 4)).object().value(QStringLiteral("total")).toInt();
        // The size includes the response headers.
        std::printf("tag table, %d items on one page: %.0f ms, %.1f MB of JSON\n", total, ms, double(got.size()) / 1e6);
    }
    return 0;
}

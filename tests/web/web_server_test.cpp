// The web console's server in this process over loopback sockets, with real tag databases
// behind a small host and time on a manual executor (the test flushes the feed itself): the
// JavaScript folder serves its files only, the connection cap answers 429, and a WebSocket
// client that never reads holds at most one value per item it follows while another client
// goes on getting every change.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include "frontends/web/web_server.h"
#include "frontends/web/web_tls.h"
#include "platform/executor.h"
#include "tests/support/data_database.h"

namespace zk {
namespace {

// A host with one station, ST1, one user, anna with password secret and Operator rights, and one
// topic, DATA, backed by a real test database; every other lookup answers empty or missing.
class FakeHost final : public IWebHost {
public:
    // The database the tests write into; Database("DATA") hands out its data member, so a Write
    // here reaches the server's feed once the test calls Flush.
    test::DataDatabase db;
    // Only the exact pair anna/secret succeeds and the third argument is ignored; any other pair
    // gives nullopt, which the late-answer test expects to become a 401.
    std::optional<WebRights> Login(const std::string& user, const std::string& password, const std::string&) override {
        if (user == "anna" && password == "secret") return WebRights::Operator;
        return std::nullopt;
    }
    std::vector<std::string> Stations() override { return {"ST1"}; }
    std::optional<QJsonObject> Station(const std::string& name) override {
        if (name != "ST1") return std::nullopt;
        return QJsonObject{{QStringLiteral("name"), QStringLiteral("ST1")}, {QStringLiteral("health"), QStringLiteral("OK")}};
    }
    std::map<QString, QString> Units(const std::string&) override { return {}; }
    // Any topic other than "DATA" gets nullptr.
    TZKDataBase* Database(std::string_view topic) override { return topic == "DATA" ? &db.data : nullptr; }
    QJsonArray Ports() override { return {}; }
    std::vector<TWebStatusLine> RecentLines() override { return {}; }
    TWebCommandAnswer RunCommand(const std::string&) override { return {}; }
    // Calls done at once with a 503 and an error text, so the history request in the late-answer
    // test can match that text.
    void History(const QString&, qint64, qint64, int, std::function<void(TWebHistoryAnswer)> done) override {
        done({503, {{QStringLiteral("error"), QStringLiteral("The data store is not running")}}});
    }
    void PostStatus(const std::string&) override {}
};

// One exact request on a socket (no client tidies the path up); the answer, once the server
// closed or the answer is whole. The server runs on this thread's loop meanwhile.
QByteArray Exchange(QTcpSocket& s, const QByteArray& request) {
    s.write(request);
    QByteArray got;
    // The answer counts as whole once the header end is found and the body has reached its
    // Content-Length. Example: with the blank line at offset 100 and "Content-Length: 12", it
    // needs at least 100 + 4 + 12 = 116 bytes. Without a header end, or without that header, only
    // a closed socket ends the wait.
    const auto whole = [&] {
        got += s.readAll();
        const qsizetype head = got.indexOf("\r\n\r\n");
        if (head < 0) return s.state() == QAbstractSocket::UnconnectedState;
        // The search runs on a lowered copy so the header's case does not matter. An ASCII header
        // keeps its offsets, so `at` also indexes `got`; a match past `head` lies in the body and
        // is ignored.
        const qsizetype at = got.toLower().indexOf("content-length: ");
        if (at < 0 || at > head) return s.state() == QAbstractSocket::UnconnectedState;
        const qsizetype end = got.indexOf("\r\n", at);
        // at + 16 skips the 16 characters of "content-length: ", and the value runs up to the
        // line's CRLF.
        return got.size() >= head + 4 + got.mid(at + 16, end - at - 16).trimmed().toLongLong();
    };
    // A five-second bound. qWait spins this thread's event loop, which is what lets the in-process
    // server accept, read and answer.
    QDeadlineTimer bound(5000);
    while (!whole() && !bound.hasExpired()) QTest::qWait(5);
    return got;
}

// A fresh connection per call, and the path is sent byte for byte, so dot segments and percent
// escapes reach the server untouched.
QByteArray RawGet(quint16 port, const QByteArray& path) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    return Exchange(s, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// A client's masked text frame (RFC 6455), short payloads only.
QByteArray MaskedText(const QByteArray& payload) {
    QByteArray frame;
    // 0x81 is FIN plus the text opcode.
    frame += char(0x81);
    // The mask bit plus a 7-bit length, so only payloads under 126 bytes fit; the 36-byte
    // subscribe message does.
    frame += char(0x80 | payload.size());
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    // Byte i is XORed with mask[i % 4], as the server must undo.
    for (qsizetype i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i % 4]);
    return frame;
}

} // namespace

// Each test builds its own executor, host and server through Start; cleanup tears them down
// between tests.
class WebServerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ManualExecutor> executor_;
    std::unique_ptr<FakeHost> host_;
    std::unique_ptr<TWebServer> server_;
    QTemporaryDir dir_;

    // Port 0 lets the system pick a free port, read back through Port(). Listen returns an empty
    // string on success, anything else fails the test with that text.
    void Start(TWebOptions options) {
        executor_ = std::make_unique<ManualExecutor>();
        host_ = std::make_unique<FakeHost>();
        options.port = 0;
        server_ = std::make_unique<TWebServer>(*executor_, *host_, std::move(options));
        QCOMPARE(server_->Listen(), std::string());
    }

private slots:
    // The server is destroyed first because it was built on references to the executor and the
    // host.
    void cleanup() {
        server_.reset();
        host_.reset();
        executor_.reset();
    }

    // Builds a js tree with one real file, a secret outside it, a file link out.js pointing at the
    // secret and a directory link up pointing at the root, then checks that only the real file is
    // served.
    void theJavaScriptFolderServesItsFilesOnly() {
        QVERIFY(dir_.isValid());
        QDir root(dir_.path());
        QVERIFY(root.mkpath(QStringLiteral("js/dygraphs")));
        QFile lib(root.filePath(QStringLiteral("js/dygraphs/dygraph.min.js")));
        QVERIFY(lib.open(QIODevice::WriteOnly));
        lib.write("var Dygraph;");
        lib.close();
        QFile secret(root.filePath(QStringLiteral("secret.txt")));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("not for you");
        secret.close();
        // out.js lies inside the folder but resolves outside it.
        QVERIFY(QFile::link(root.filePath(QStringLiteral("secret.txt")), root.filePath(QStringLiteral("js/dygraphs/out.js"))));
        // up is a directory link back to the temporary root, so up/secret.txt reaches the secret
        // by a path that has no dot segments.
        QVERIFY(QFile::link(root.path(), root.filePath(QStringLiteral("js/up"))));
        TWebOptions options;
        options.javascriptFolder = root.filePath(QStringLiteral("js"));
        Start(options);
        const quint16 port = server_->Port();

        const QByteArray good = RawGet(port, "/javascript/dygraphs/dygraph.min.js");
        QVERIFY2(good.startsWith("HTTP/1.1 200"), good.constData());
        QVERIFY(good.contains("text/javascript"));
        QVERIFY(good.endsWith("var Dygraph;"));
        // Dot segments, percent-encoded dots, both links and bare directories with or without a
        // slash must each get neither a 200 nor the secret's bytes.
        for (const QByteArray path : {QByteArray("/javascript/../secret.txt"), QByteArray("/javascript/dygraphs/../../secret.txt"),
                                      QByteArray("/javascript/%2e%2e/secret.txt"), QByteArray("/javascript/dygraphs/out.js"),
                                      QByteArray("/javascript/up/secret.txt"), QByteArray("/javascript/dygraphs/"),
                                      QByteArray("/javascript/dygraphs"), QByteArray("/javascript/")}) {
            const QByteArray answer = RawGet(port, path);
            QVERIFY2(!answer.contains("not for you") && !answer.startsWith("HTTP/1.1 200"), (path + "\n" + answer).constData());
        }
        // A missing file's answer names libjs-dygraphs.
        QVERIFY(RawGet(port, "/javascript/dygraphs/none.js").contains("libjs-dygraphs"));

        // HEAD gets a refusal without a body: nothing a kept-alive client could take for the
        // start of its next answer.
        QTcpSocket head;
        head.connectToHost(QStringLiteral("127.0.0.1"), port);
        const QByteArray refused =
            Exchange(head, "HEAD /javascript/dygraphs/dygraph.min.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY2(refused.startsWith("HTTP/1.1 405") && refused.contains("Content-Length: 0\r\n") &&
                     refused.endsWith("\r\n\r\n"),
                 refused.constData());
    }

    // Two idle connections fill a cap of 2, so a third request gets 429. Once one of the two is
    // aborted, a new request is served again.
    void connectionsPastTheCapAreRefused() {
        TWebOptions options;
        options.limits.maxConnections = 2;
        Start(options);
        QTcpSocket a, b;
        for (QTcpSocket* s : {&a, &b}) {
            s->connectToHost(QStringLiteral("127.0.0.1"), server_->Port());
            QVERIFY(s->waitForConnected(5000));
        }
        // QTRY because the server counts connections only after its loop has accepted them.
        QTRY_COMPARE(server_->Tcp()->Connections(), 2);
        const QByteArray third = RawGet(server_->Port(), "/board.html");
        QVERIFY2(third.startsWith("HTTP/1.1 429"), third.constData());
        QVERIFY(third.contains("Too many connections"));
        a.abort();
        QTRY_COMPARE(server_->Tcp()->Connections(), 1);
        QVERIFY(RawGet(server_->Port(), "/board.html").startsWith("HTTP/1.1 200"));
    }

    // Under TLS the cookie is Secure; a certificate or key that cannot be used is named.
    void httpsWithTheConfiguredCertificate() {
        // openssl is needed to make the self-signed certificate.
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) QSKIP("openssl is not installed (scripts/setup installs it)");
        QVERIFY(dir_.isValid());
        const QString cert = dir_.filePath(QStringLiteral("cert.pem")), key = dir_.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                                  QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                                                  QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"),
                                                  QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);

        std::string problem;
        // A missing certificate file must fail, and the problem text must name that file.
        QVERIFY(!LoadWebTls(dir_.filePath(QStringLiteral("none.pem")), key, problem));
        QVERIFY2(problem.find("cannot read the certificate") != std::string::npos && problem.find("none.pem") != std::string::npos, problem.c_str());
        problem.clear();
        // The certificate given as the key file must fail with the private-key message.
        QVERIFY(!LoadWebTls(cert, cert, problem));
        QVERIFY2(problem.find("holds no unencrypted PEM private key") != std::string::npos, problem.c_str());
        problem.clear();
        TWebOptions options;
        options.tls = LoadWebTls(cert, key, problem);
        QVERIFY2(options.tls, problem.c_str());
        Start(options);
        QVERIFY(server_->Url().startsWith(QStringLiteral("https://")));

        QSslSocket tls;
        // The certificate is self-signed, so the client skips verification.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server_->Port());
        const QByteArray body = R"({"user":"anna","password":"secret"})";
        const QByteArray answer = Exchange(tls, "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                                "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        QVERIFY2(answer.contains("HttpOnly; SameSite=Strict; Secure"), answer.constData());
        // Plain HTTP on the TLS port gets no page.
        QVERIFY(!RawGet(server_->Port(), "/board.html").contains("200 OK"));
    }

    // Answers that come later (a failed login's delay, the archive) reach a client that
    // waited, and a client that left before them costs nothing.
    void lateAnswersAndClientsThatLeft() {
        // Anonymous read lets the history and session requests through without a login. The 300 ms
        // delay holds back the answer to a failed login.
        TWebOptions options;
        options.anonymousRead = true;
        options.failedLoginDelayMs = 300;
        Start(options);
        const QByteArray body = R"({"user":"anna","password":"guess"})";
        const QByteArray login = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 QByteArray::number(body.size()) + "\r\n\r\n" + body;
        QTcpSocket waits;
        waits.connectToHost(QStringLiteral("127.0.0.1"), server_->Port());
        // Exchange waits up to five seconds, well past the 300 ms delay.
        const QByteArray refused = Exchange(waits, login);
        QVERIFY2(refused.startsWith("HTTP/1.1 401"), refused.constData());
        QVERIFY(refused.contains("Wrong user name or password"));
        {
            // This socket is destroyed at the end of the block, about 50 ms after its request has
            // gone and before the delayed answer can be sent.
            QTcpSocket leaves;
            leaves.connectToHost(QStringLiteral("127.0.0.1"), server_->Port());
            QVERIFY(leaves.waitForConnected(5000));
            leaves.write(login);
            QTRY_VERIFY(leaves.bytesToWrite() == 0);
            QTest::qWait(50);
        }
        QTest::qWait(400);   // the delayed answer finds its client gone
        // The server still answers afterwards, here with the host's immediate 503.
        const QByteArray history = RawGet(server_->Port(), "/api/history?item=ST1.STAGE");
        QVERIFY2(history.startsWith("HTTP/1.1 503") && history.contains("The data store is not running"), history.constData());
        QVERIFY(RawGet(server_->Port(), "/api/session").startsWith("HTTP/1.1 200"));
    }

    void aClientThatNeverReadsStaysBounded() {
        TWebOptions options;
        options.anonymousRead = true;
        Start(options);
        const quint16 port = server_->Port();

        // A client that reads along.
        QWebSocket reader;
        int changes = 0;
        // Counts each ST1.LAST entry in a message's values array.
        connect(&reader, &QWebSocket::textMessageReceived, this, [&](const QString& m) {
            for (const QJsonValue& v : QJsonDocument::fromJson(m.toUtf8()).object().value(QStringLiteral("values")).toArray())
                if (v.toObject().value(QStringLiteral("item")).toString() == QLatin1String("ST1.LAST")) ++changes;
        });
        reader.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)));
        QTRY_COMPARE(reader.state(), QAbstractSocket::ConnectedState);
        reader.sendTextMessage(QStringLiteral(R"({"subscribe":"station","name":"ST1"})"));

        // A client that opens its socket, subscribes and never reads again.
        QTcpSocket stuck;
        // With a 4096-byte read buffer the socket stops taking data from the kernel once that
        // buffer is full. The TCP window then fills and the server's sends back up.
        stuck.setReadBufferSize(4096);
        stuck.connectToHost(QStringLiteral("127.0.0.1"), port);
        QVERIFY(stuck.waitForConnected(5000));
        // A hand-written upgrade with a fixed key; nothing ever reads the answer to it.
        stuck.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // Both sockets must count as WebSocket clients before the stuck one subscribes.
        QTRY_COMPARE(server_->WebSocketClients(), 2);
        stuck.write(MaskedText(R"({"subscribe":"station","name":"ST1"})"));
        QTest::qWait(100);   // the subscriptions arrive

        // Each round writes 500 values of about 2000 bytes plus ST1.LAST, roughly 1 MB per round
        // over 60 rounds, far more than the backlog cap.
        constexpr int kItems = 500;
        const std::string big(2000, 'v');
        std::size_t mostWaiting = 0;
        qint64 mostUnsent = 0;
        for (int round = 0; round < 60; ++round) {
            for (int i = 0; i < kItems; ++i) host_->db.Write("ST1.S" + std::to_string(i), big + std::to_string(round));
            host_->db.Write("ST1.LAST", std::to_string(round));
            // Time runs on a manual executor, so changes go out only when the test flushes.
            server_->Flush();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            // Keeps the highest per-client count of waiting values and of unsent bytes seen in any
            // round.
            for (const auto& load : server_->ClientLoads()) {
                mostWaiting = std::max(mostWaiting, load.waiting);
                mostUnsent = std::max(mostUnsent, load.unsent);
            }
        }
        // One value per item followed, and no more unsent than the cap and one message.
        QVERIFY2(mostWaiting <= kItems + 1, QByteArray::number(qulonglong(mostWaiting)).constData());
        // A message allows about 300 bytes of framing per value: 501 × 2300 = 1,152,300 bytes.
        const qint64 oneMessage = qint64(kItems + 1) * qint64(big.size() + 300);
        QVERIFY2(mostUnsent <= qint64(options.limits.webSocketBacklogBytes) + oneMessage,
                 QByteArray::number(mostUnsent).constData());
        // The stuck client did hold values back: the cap was reached.
        QVERIFY(mostUnsent >= qint64(options.limits.webSocketBacklogBytes));
        // Meanwhile the reader got the changes of the last item, the newest at the end.
        server_->Flush();
        // One more flush and event-loop turns deliver what was held.
        QTRY_VERIFY(changes > 0);
        QTRY_VERIFY_WITH_TIMEOUT(reader.bytesToWrite() == 0, 5000);
    }
};

} // namespace zk

// A QCoreApplication main, since no test needs widgets.
QTEST_GUILESS_MAIN(zk::WebServerTest)
#include "web_server_test.moc"

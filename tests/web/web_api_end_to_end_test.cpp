// The web console in the running server: zkstation playing the demo stations on a pty,
// zksetup serving the demo setup, zkrtu headless with [Web] switched on at a free loopback
// port and two users made with zkusers. curl drives the JSON API as a script would: login,
// the stations and their values, a poll that reaches done, and every kind of bad request,
// each answered with a clear error while the server goes on serving the others. A QWebSocket
// follows a station and sees the poll's values arrive.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QProcess>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

#include "tests/support/demo_site.h"
#include "tests/support/free_tcp_port.h"

namespace {

// status stays 0 when curl does not finish within Curl's wait, so every status comparison then
// fails. json is empty when the body is not a JSON object, so value() on it gives an empty string.
// body is curl's output without the last line, which holds the status code.
struct Answer {
    int status = 0;
    QJsonObject json;
    QByteArray body;
};

} // namespace

// QtTest runs the private slots in the order they are declared, so what initTestCase sets up
// carries forward: the port, the operator's CSRF token and the cookie jars. The bad-request rows
// compare the poll command's status before and after each request. The failed-login check relies
// on the wrong-password row that runs before it. logoutEndsTheSession must stay last, because
// every earlier slot uses the operator's session.
class WebApiEndToEndTest : public QObject {
    Q_OBJECT

    zk::test::DemoSite site_;
    // All three are started by StartDemoWithUsers. cleanupTestCase stops them in reverse order,
    // the server first.
    QProcess station_, setup_, server_;
    // Everything read from zkrtu so far. readAll drains the pipe, so a line stays searchable here
    // after it has been read once.
    QByteArray serverOutput_;
    int port_ = 0;
    // The token is returned by the operator's login. Every POST made under that session sends it
    // in the X-CSRF-Token header.
    QString annaCsrf_;

    QString Url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
    // Each user has one jar in the site folder. curl both reads it and writes it, so the session
    // cookie set at login is sent on every later call. The WebSocket test also reads the cookie
    // from this jar.
    QString Jar(const QString& user) const { return site_.Path(user + QStringLiteral(".cookies")); }

    // Calling this with an empty text only pulls new output into serverOutput_. It reports whether
    // the text has appeared at any time so far, not only in the newest output.
    bool ServerSaid(const QByteArray& text) {
        serverOutput_ += server_.readAll();
        return serverOutput_.contains(text);
    }

    // curl as a script runs it: the user's cookie jar, the status code after the body.
    Answer Curl(const QString& user, const QString& path, const QStringList& extra = {}) {
        QProcess curl;
        // -s hides curl's progress output. -w prints a newline and the HTTP code after the body,
        // so the code is always the last line, even when the body itself has newlines.
        QStringList args{QStringLiteral("-s"), QStringLiteral("-w"), QStringLiteral("\n%{http_code}"),
                         QStringLiteral("--max-time"), QStringLiteral("30")};
        // An empty user means no cookie jar, which makes a request without any session.
        if (!user.isEmpty()) args << QStringLiteral("-b") << Jar(user) << QStringLiteral("-c") << Jar(user);
        args << extra << Url(path);
        curl.start(QStringLiteral("curl"), args);
        Answer a;
        // The 40 s wait is longer than curl's own 30 s --max-time, so curl gives up first. If the
        // wait still runs out, the Answer is returned with status 0.
        if (!curl.waitForFinished(40000)) return a;
        const QByteArray out = curl.readAllStandardOutput();
        // The last newline is the one written by -w. Newlines inside the body come before it.
        const qsizetype cut = out.lastIndexOf('\n');
        // The last line is converted to a number, for example "200" becomes 200; text that is not
        // a number gives 0.
        a.status = out.mid(cut + 1).toInt();
        a.body = out.left(cut);
        a.json = QJsonDocument::fromJson(a.body).object();
        return a;
    }
    Answer Post(const QString& user, const QString& path, const QByteArray& body, const QString& csrf) {
        // --data-binary sends the body exactly as given, without removing newlines. The
        // Content-Type header marks the body as JSON.
        QStringList args{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                         QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                         QString::fromUtf8(body)};
        // The header is only sent when a token is given. Login has no session yet, so it passes
        // none.
        if (!csrf.isEmpty()) args << QStringLiteral("-H") << QStringLiteral("X-CSRF-Token: ") + csrf;
        return Curl(user, path, args);
    }
    // Returns the CSRF token from the login answer, or an empty string when the status is not 200.
    // The session cookie goes into the user's jar as a side effect. The user name is written
    // straight into the JSON text.
    QString Login(const QString& user) {
        const Answer a = Post(user, QStringLiteral("/api/login"),
                              "{\"user\":\"" + user.toUtf8() + "\",\"password\":\"secret\"}", {});
        return a.status == 200 ? a.json.value(QStringLiteral("csrf")).toString() : QString();
    }
    // The server still answers an ordinary request.
    bool StillServes() { return Curl(QStringLiteral("anna"), QStringLiteral("/api/session")).status == 200; }

private slots:
    void initTestCase() {
        QVERIFY(site_.Valid());
        port_ = zk::test::FreeLoopbackPort();
        // A [Web] section that switches the console on at the free port is passed in for zkrtu's
        // settings.
        QVERIFY(site_.StartDemoWithUsers(station_, setup_, server_, "[Web]\nEnabled=1\nPort=" + QByteArray::number(port_) + "\n"));
        const QByteArray listening = "Web console listening on http://127.0.0.1:" + QByteArray::number(port_) + "/";
        // No request is made until zkrtu has printed its listening line for this exact port.
        QTRY_VERIFY_WITH_TIMEOUT(ServerSaid(listening), 30000);
        // The operator logs in once. Every operator POST in the later slots reuses this token.
        annaCsrf_ = Login(QStringLiteral("anna"));
        QVERIFY(!annaCsrf_.isEmpty());
    }

    void theStationsAndTheirValues() {
        const Answer session = Curl(QStringLiteral("anna"), QStringLiteral("/api/session"));
        QCOMPARE(session.status, 200);
        QCOMPARE(session.json.value(QStringLiteral("rights")).toString(), QStringLiteral("operator"));
        QCOMPARE(session.json.value(QStringLiteral("csrf")).toString(), annaCsrf_);
        // The stations appear once the setup has been read.
        QTRY_VERIFY_WITH_TIMEOUT(!Curl(QStringLiteral("anna"), QStringLiteral("/api/stations"))
                                      .json.value(QStringLiteral("stations")).toArray().isEmpty(), 30000);
        // The list is fetched again once it is no longer empty. The retry above guarantees that
        // first() has an element.
        const QJsonArray stations = Curl(QStringLiteral("anna"), QStringLiteral("/api/stations")).json.value(QStringLiteral("stations")).toArray();
        QCOMPARE(stations.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("ST1"));
        QVERIFY(stations.first().toObject().contains(QStringLiteral("health")));
        const Answer st1 = Curl(QStringLiteral("anna"), QStringLiteral("/api/stations/ST1"));
        QCOMPARE(st1.status, 200);
        QCOMPARE(st1.json.value(QStringLiteral("name")).toString(), QStringLiteral("ST1"));
        // No poll has run yet, so only the shape is checked: the values are an array, which may be
        // empty.
        QVERIFY(st1.json.value(QStringLiteral("values")).isArray());
        // The page and the redirect to it.
        QCOMPARE(Curl({}, QStringLiteral("/board.html")).status, 200);
        // curl does not follow redirects without -L, so the 302 itself is seen. These page
        // requests have no session.
        QCOMPARE(Curl({}, QStringLiteral("/")).status, 302);
        QCOMPARE(Curl({}, QStringLiteral("/no-such-page.html")).status, 404);
    }

    void anOperatorsPollReachesDone() {
        const Answer started = Post(QStringLiteral("anna"), QStringLiteral("/api/commands"),
                                    R"({"poll":{"station":"ST1"}})", annaCsrf_);
        // 202 means the command was accepted and is running. If the check fails, the body is
        // printed.
        QVERIFY2(started.status == 202, started.body.constData());
        // The JSON poll object for ST1 is turned into the command text POLL,ST1,CURRENT.
        QCOMPARE(started.json.value(QStringLiteral("command")).toString(), QStringLiteral("POLL,ST1,CURRENT"));
        QVERIFY2(started.json.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("Command POLL,ST1,CURRENT accepted")),
                 started.body.constData());
        // The command's status is asked for by its text until it reads "1", which this test treats
        // as done.
        QTRY_COMPARE_WITH_TIMEOUT(Curl(QStringLiteral("anna"), QStringLiteral("/api/commands?command=POLL,ST1,CURRENT"))
                                      .json.value(QStringLiteral("status")).toString(),
                                  QStringLiteral("1"), 30000);
        const QJsonArray values = Curl(QStringLiteral("anna"), QStringLiteral("/api/stations/ST1")).json.value(QStringLiteral("values")).toArray();
        // Only the last STAGE entry decides the result. It needs a numeric value, a source time
        // given as text, and good quality.
        bool stage = false;
        for (const QJsonValue& v : values) {
            const QJsonObject o = v.toObject();
            if (o.value(QStringLiteral("sensor")).toString() != QLatin1String("STAGE")) continue;
            stage = o.value(QStringLiteral("number")).isDouble() && o.value(QStringLiteral("sourceTime")).isString() &&
                    o.value(QStringLiteral("quality")).toString() == QLatin1String("good");
        }
        QVERIFY2(stage, QJsonDocument(values).toJson().constData());
        // The lower-case filter still matches ST1's items, because item filters ignore letter
        // case. total counts every match, while limit=2 cuts the returned list to two.
        const Answer items = Curl(QStringLiteral("anna"), QStringLiteral("/api/items?filter=st1.*&limit=2"));
        QCOMPARE(items.status, 200);
        QVERIFY(items.json.value(QStringLiteral("total")).toInt() > 2);
        QCOMPARE(items.json.value(QStringLiteral("items")).toArray().size(), 2);
    }

    void aReadOnlyUserMayLookButNotPoll() {
        // The read-only user logs in and fills its own jar and token.
        const QString csrf = Login(QStringLiteral("bob"));
        QVERIFY(!csrf.isEmpty());
        QCOMPARE(Curl(QStringLiteral("bob"), QStringLiteral("/api/session")).json.value(QStringLiteral("rights")).toString(),
                 QStringLiteral("read-only"));
        QCOMPARE(Curl(QStringLiteral("bob"), QStringLiteral("/api/stations")).status, 200);
        // The POST carries the read-only user's own valid token, so the 403 comes from the user's
        // rights and not from the CSRF check.
        const Answer refused = Post(QStringLiteral("bob"), QStringLiteral("/api/commands"), R"({"poll":{"station":"ST1"}})", csrf);
        QCOMPARE(refused.status, 403);
        QVERIFY(!refused.json.value(QStringLiteral("error")).toString().isEmpty());
    }

    // csrf chooses whether the operator's token is sent. An empty user means no cookie jar. error
    // is a part the "error" text must contain.
    void badRequestsGetAClearErrorAndNothingElse_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("csrf");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QString anna = QStringLiteral("anna");
        QTest::newRow("bad JSON") << anna << "POST" << "/api/commands" << QByteArray("{\"poll\":") << true << 400 << "not a JSON object";
        QTest::newRow("unknown station") << anna << "GET" << "/api/stations/NOSUCH" << QByteArray() << false << 404 << "Unknown station NOSUCH";
        QTest::newRow("poll of an unknown station") << anna << "POST" << "/api/commands" << QByteArray(R"({"poll":{"station":"NOSUCH"}})") << true << 404 << "Unknown station";
        QTest::newRow("missing CSRF token") << anna << "POST" << "/api/commands" << QByteArray(R"({"poll":{"station":"ST1"}})") << false << 403 << "CSRF";
        QTest::newRow("no session") << QString() << "GET" << "/api/stations" << QByteArray() << false << 401 << "Log in first";
        // Sent with no jar. This row also makes the server log the failed login that
        // aFailedLoginIsLogged looks for later.
        QTest::newRow("wrong password") << QString() << "POST" << "/api/login" << QByteArray(R"({"user":"anna","password":"guess"})") << false << 401 << "Wrong user name or password";
        QTest::newRow("bad paging") << anna << "GET" << "/api/items?limit=100001" << QByteArray() << false << 400 << "limit";
        QTest::newRow("bad time") << anna << "GET" << "/api/history?item=ST1.STAGE&from=yesterday" << QByteArray() << false << 400 << "ISO-8601";
        QTest::newRow("unknown API") << anna << "GET" << "/api/nothing" << QByteArray() << false << 404 << "No such API";
    }
    void badRequestsGetAClearErrorAndNothingElse() {
        QFETCH(QString, user);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, csrf);
        QFETCH(int, status);
        QFETCH(QString, error);
        // This snapshot of the poll's status text shows whether the bad request started a command.
        // The missing-CSRF row posts a valid ST1 poll, which would change the status if it were
        // accepted.
        const QByteArray before = Curl(QStringLiteral("anna"), QStringLiteral("/api/commands?command=POLL,ST1,CURRENT")).body;
        // POST rows go through Post, with the operator's token only when the csrf column is true.
        // GET rows go through Curl.
        const Answer a = method == QLatin1String("POST") ? Post(user, path, body, csrf ? annaCsrf_ : QString()) : Curl(user, path);
        QCOMPARE(a.status, status);
        QVERIFY2(a.json.value(QStringLiteral("error")).toString().contains(error), a.body.constData());
        // No command was started by it, and the others are still served.
        QCOMPARE(Curl(QStringLiteral("anna"), QStringLiteral("/api/commands?command=POLL,ST1,CURRENT")).body, before);
        QVERIFY(StillServes());
    }

    void aFailedLoginIsLogged() {
        // This passes on output that was already read, because ServerSaid searches everything
        // collected since the start.
        QTRY_VERIFY_WITH_TIMEOUT(ServerSaid("login of anna from Web 127.0.0.1 failed"), 10000);
    }

    // Refused on its declared size, before the body is read: curl sends nothing more.
    void anOversizedRequestIsRefused() {
        // The body is 2 MiB of x inside a JSON string. The leading "@" makes curl read it from
        // this file.
        const QString big = site_.Path(QStringLiteral("big.json"));
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"command\":\"" + QByteArray(2 * 1024 * 1024, 'x') + "\"}");
        file.close();
        const Answer a = Curl(QStringLiteral("anna"), QStringLiteral("/api/commands"),
                              {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                               QStringLiteral("X-CSRF-Token: ") + annaCsrf_, QStringLiteral("--data-binary"),
                               QLatin1Char('@') + big});
        // curl sends nothing past the headers, so 413 is the answer to the declared Content-Length
        // alone.
        QCOMPARE(a.status, 413);
        QVERIFY2(a.json.value(QStringLiteral("error")).toString().contains(QStringLiteral("larger than")), a.body.constData());
        QVERIFY(StillServes());
        // Headers without end are refused likewise.
        QTcpSocket raw;
        raw.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port_));
        QVERIFY(raw.waitForConnected(5000));
        // 64 KiB of filler in one header, and never the blank line that ends the head.
        raw.write("GET /api/session HTTP/1.1\r\nHost: x\r\nX-Filler: " + QByteArray(64 * 1024, 'y'));
        QByteArray got;
        // Reads are added to got until the answer holds "413". The server answers without waiting
        // for the end of the headers.
        QTRY_VERIFY_WITH_TIMEOUT((got += raw.readAll()).contains("413"), 10000);
    }

    // A client that sends its request a byte at a time, too slowly, gets 408 and is closed;
    // meanwhile the others are served.
    void aSlowClientIsCutOff() {
        QTcpSocket slow;
        slow.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port_));
        QVERIFY(slow.waitForConnected(5000));
        // The request is 46 bytes long.
        const QByteArray request = "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        QByteArray got;
        int sent = 0;
        QTimer drip;
        connect(&drip, &QTimer::timeout, this, [&] {
            // One byte is sent per 200 ms tick, and at most 45 of the 46. The request can
            // therefore never be complete.
            if (sent < request.size() - 1) slow.write(request.mid(sent++, 1));   // never the last byte
        });
        // The timer only fires while an event loop runs, which the QTRY waits below provide.
        drip.start(200);
        // While the slow connection stays open, another client is still answered.
        QVERIFY(StillServes());
        QTRY_VERIFY_WITH_TIMEOUT((got += slow.readAll()).contains("408"), 30000);
        // The 408 body gives its reason, and the check prints everything received if the reason is
        // missing.
        QVERIFY2(got.contains("did not arrive within"), got.constData());
        QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState, 10000);
        QVERIFY(StillServes());
    }

    void aWebSocketFollowsAStationsValues() {
        QFile jar(Jar(QStringLiteral("anna")));
        QVERIFY(jar.open(QIODevice::ReadOnly));
        QByteArray token;
        // curl writes its jar in the cookie-file format: lines of seven tab-separated fields, with
        // the cookie's name in field 5 and its value in field 6. trimmed() removes any stray
        // whitespace.
        for (const QByteArray& line : jar.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split('\t');
            if (fields.size() == 7 && fields[5] == "zkweb") token = fields[6].trimmed();
        }
        QVERIFY(!token.isEmpty());
        QWebSocket ws;
        QStringList messages;
        connect(&ws, &QWebSocket::textMessageReceived, this, [&](const QString& m) { messages << m; });
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port_)));
        // QWebSocket has no access to curl's jar, so the session cookie is set by hand.
        request.setRawHeader("Cookie", "zkweb=" + token);
        ws.open(request);
        QTRY_COMPARE_WITH_TIMEOUT(ws.state(), QAbstractSocket::ConnectedState, 10000);
        // Pulls zkrtu's pending output into serverOutput_.
        ServerSaid("");
        ws.sendTextMessage(QStringLiteral(R"({"subscribe":"station","name":"ST1"})"));
        ws.sendTextMessage(QStringLiteral(R"({"follow":"POLL,ST1,CURRENT"})"));
        // A message that is not JSON must be answered with an error, and the socket must stay
        // usable, because the poll's values still arrive after it.
        ws.sendTextMessage(QStringLiteral("not json"));
        QTRY_VERIFY_WITH_TIMEOUT(messages.join(QLatin1Char('\n')).contains(QStringLiteral("\"type\":\"error\"")), 10000);
        // A second poll. Its values and its status reach the socket through the subscribe and
        // follow messages sent above.
        QCOMPARE(Post(QStringLiteral("anna"), QStringLiteral("/api/commands"), R"({"poll":{"station":"ST1"}})", annaCsrf_).status, 202);
        // The poll's new values arrive, and its command status reaches done.
        QTRY_VERIFY_WITH_TIMEOUT(messages.join(QLatin1Char('\n')).contains(QStringLiteral("\"item\":\"ST1.STAGE\"")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(messages.join(QLatin1Char('\n')).contains(QStringLiteral("\"status\":\"1\"")), 30000);

        // Without the session's cookie, or from another site's page, the socket is refused.
        QWebSocket stranger;
        QStringList said;
        connect(&stranger, &QWebSocket::textMessageReceived, this, [&](const QString& m) { said << m; });
        stranger.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port_)));
        // The refusal arrives as a text message on the socket.
        QTRY_VERIFY_WITH_TIMEOUT(said.join(QString()).contains(QStringLiteral("Log in first")), 10000);
        // The constructor's origin argument sets the Origin header to another site. The request
        // below still carries a valid session cookie, so only the origin is refused.
        QWebSocket elsewhere(QStringLiteral("http://evil.example"));
        QStringList told;
        connect(&elsewhere, &QWebSocket::textMessageReceived, this, [&](const QString& m) { told << m; });
        elsewhere.open(request);
        QTRY_VERIFY_WITH_TIMEOUT(told.join(QString()).contains(QStringLiteral("is not this server")), 10000);
    }

    void logoutEndsTheSession() {
        // Logout is a POST, so it needs the CSRF token. Afterwards the cookie still in the jar no
        // longer opens a session.
        QCOMPARE(Post(QStringLiteral("anna"), QStringLiteral("/api/logout"), "{}", annaCsrf_).status, 200);
        QCOMPARE(Curl(QStringLiteral("anna"), QStringLiteral("/api/stations")).status, 401);
    }

    void cleanupTestCase() {
        // Set ZK_WEB_TEST_DEBUG to print everything zkrtu said. ServerSaid("") first pulls in the
        // output not read yet.
        if (qEnvironmentVariableIsSet("ZK_WEB_TEST_DEBUG")) { ServerSaid(""); qInfo("%s", serverOutput_.constData()); }
        zk::test::StopProcess(server_);
        zk::test::StopProcess(setup_);
        zk::test::StopProcess(station_);
    }
};

// The GUI-less main creates a QCoreApplication, which is enough for QTimer, QTcpSocket and
// QWebSocket.
QTEST_GUILESS_MAIN(WebApiEndToEndTest)
#include "web_api_end_to_end_test.moc"

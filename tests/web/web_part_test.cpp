// The web part's [Web] settings: off and on loopback by default, and every setting that
// cannot be used named as the part's problem (the part then stays off and says why).
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <vector>

#include "app/listen_retry.h"
#include "app/status_router.h"
#include "app/web_part.h"

namespace zk {
namespace {

WebSettings Load(const QString& section) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/registry.ini");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("[Web]\n" + section).toUtf8());
    f.close();
    return LoadWebSettings(path);
}

TEST(WebSettings, DefaultsAreOffOnLoopbackWithoutAnonymousReading) {
    const WebSettings s = Load(QString());
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.problem, "");
    EXPECT_EQ(s.server.address, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(s.server.port, 8080);
    EXPECT_FALSE(s.server.anonymousRead);
    EXPECT_FALSE(s.server.tls);
    EXPECT_EQ(s.server.javascriptFolder, QStringLiteral("/usr/share/javascript"));
    EXPECT_EQ(s.server.limits.maxConnections, 200);
}

TEST(WebSettings, KeysAndTheirProblems) {
    struct Case {
        const char* section;
        const char* problem;   // "" when the settings are usable
    };
    const Case cases[] = {
        {"Enabled=1\nAddress=0.0.0.0\nPort=8443\nAnonymousRead=1\nMaxConnections=5\n", ""},
        {"Address=localhost\n", ""},
        {"Address=::1\n", ""},
        {"Address=plant.example\n", "Address plant.example is not an IP address"},
        {"Port=0\n", "Port must be a number from 1 to 65535"},
        {"MaxConnections=lots\n", "MaxConnections must be a number from 1 to 10000"},
        {"Certificate=/etc/cert.pem\n", "Certificate and Key go together"},
        {"Key=/etc/key.pem\n", "Certificate and Key go together"},
        {"Certificate=/etc/cert.pem\nKey=/etc/key.pem\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        const WebSettings s = Load(QString::fromLatin1(c.section));
        if (*c.problem == '\0') EXPECT_EQ(s.problem, "");
        else EXPECT_EQ(s.problem.rfind(c.problem, 0), 0u) << s.problem;
    }
    const WebSettings on = Load(QStringLiteral("Enabled=1\nAddress=0.0.0.0\nPort=8443\nAnonymousRead=1\nMaxConnections=5\n"));
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.server.address, QHostAddress(QHostAddress::AnyIPv4));
    EXPECT_EQ(on.server.port, 8443);
    EXPECT_TRUE(on.server.anonymousRead);
    EXPECT_EQ(on.server.limits.maxConnections, 5);
}

// A port taken for long is tried every 10 s and told once per reason.
TEST(ListenRetry, TriesAgainOnThePulseAndTellsEachReasonOnce) {
    ListenRetry retry;
    EXPECT_EQ(retry.Failed("Web console", "port 8080 is taken"), "Web console: port 8080 is taken; trying again every 10 s");
    for (int i = 1; i < ListenRetry::kPulsesBetweenTries; ++i) ASSERT_FALSE(retry.Due()) << i;
    EXPECT_TRUE(retry.Due());
    EXPECT_EQ(retry.Failed("Web console", "port 8080 is taken"), "");
    EXPECT_EQ(retry.Failed("Web console", "no such address"), "Web console: no such address; trying again every 10 s");
    retry.Succeeded();
    EXPECT_NE(retry.Failed("Web console", "no such address"), "");
}

// The web console's status lines come from an observer of the status router: it gets every
// line with its time and text, and the status window gets what it always got.
TEST(StatusRouterObservers, SeeEveryLineBesideTheWindow) {
    struct View final : IStatusView {
        std::vector<std::string> lines;
        void AddStatusLine(const std::string& line) override { lines.push_back(line); }
        void BringStatusToFront() override {}
    };
    FakeClock clock;
    StatusRouter router(nullptr, clock);
    QObject window;
    View view;
    router.SetView(&window, &view);
    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> seen;
    const int id = router.AddLineObserver([&](auto when, const std::string& text) { seen.emplace_back(when, text); });
    router.PostStatus("first");
    router.RemoveLineObserver(id);
    router.PostStatus("second");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, "first");
    EXPECT_EQ(seen[0].first, clock.WallNow());
    ASSERT_EQ(view.lines.size(), 2u);
    EXPECT_NE(view.lines[0].find("first"), std::string::npos);
    EXPECT_NE(view.lines[1].find("second"), std::string::npos);
}

} // namespace
} // namespace zk

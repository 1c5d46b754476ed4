// The MQTT part's settings from the registry, and that it passes every change on to the
// DDE-style service whether it is switched on or not.
#include "app/dde_part.h"
#include "app/mqtt_part.h"
#include "platform/executor.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

namespace zk {
namespace {

// Every registry gets a [Settings] Home line, so only the MQTT section differs between cases. The
// temporary directory is removed when Load returns, after the settings have been read.
MqttSettings Load(const std::string& section) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/registry.ini");
    std::ofstream(path.toStdString()) << "[Settings]\nHome=/tmp/\n" << section;
    return LoadMqttSettings(path);
}

TEST(MqttSettings, OffWithDefaultsWhenTheSectionIsMissing) {
    const MqttSettings s = Load("");
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.link.host, "127.0.0.1");
    EXPECT_EQ(s.link.port, 1883);
    EXPECT_EQ(s.qos, 1);
    EXPECT_EQ(s.link.keepAliveSeconds, 60);
    EXPECT_FALSE(s.allowCommands);
    // With no TopicPrefix the prefix is empty.
    EXPECT_EQ(s.prefix, "");
    EXPECT_EQ(s.queueLimit, 10000u);
    EXPECT_TRUE(s.problem.empty());
}

TEST(MqttSettings, EveryKeyIsRead) {
    const MqttSettings s = Load(
        "[MQTT]\nEnabled=true\nHost=broker.example\nPort=8883\nClientId=site7\nTopicPrefix=water/site7/\n"
        "User=u\nPassword=p\nCAFile=/ca.pem\nCertFile=/c.pem\nKeyFile=/k.pem\nQoS=2\nKeepAlive=30\n"
        "AllowCommands=1\nQueueLimit=50\nRetryFirst=2\nRetryMost=30\n");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.link.host, "broker.example");
    EXPECT_EQ(s.link.port, 8883);
    EXPECT_EQ(s.link.clientId, "site7");
    // The trailing slash of "water/site7/" is dropped, which gives "water/site7".
    EXPECT_EQ(s.prefix, "water/site7");
    EXPECT_EQ(s.link.user, "u");
    EXPECT_EQ(s.link.password, "p");
    EXPECT_EQ(s.link.caFile, "/ca.pem");
    EXPECT_EQ(s.link.certFile, "/c.pem");
    EXPECT_EQ(s.link.keyFile, "/k.pem");
    EXPECT_EQ(s.qos, 2);
    EXPECT_EQ(s.link.keepAliveSeconds, 30);
    EXPECT_TRUE(s.allowCommands);
    EXPECT_EQ(s.queueLimit, 50u);
    EXPECT_EQ(s.retryFirstSeconds, 2);
    EXPECT_EQ(s.retryMostSeconds, 30);
    EXPECT_TRUE(s.problem.empty()) << s.problem;
}

// Each case turns MQTT on and sets one unusable value. The problem text names the key and the
// range or rule it broke.
TEST(MqttSettings, ValuesThatCannotBeUsedAreNamed) {
    struct Case {
        std::string section;
        std::string problem;
    };
    const Case cases[] = {
        {"[MQTT]\nEnabled=1\nPort=0\n", "Port must be a number from 1 to 65535"},
        {"[MQTT]\nEnabled=1\nQoS=3\n", "QoS must be a number from 0 to 2"},
        {"[MQTT]\nEnabled=1\nKeepAlive=abc\n", "KeepAlive must be a number from 5 to 65535"},
        {"[MQTT]\nEnabled=1\nTopicPrefix=a/+/b\n", "TopicPrefix \"a/+/b\" is no topic (empty levels, '+', '#' or not UTF-8)"},
        {"[MQTT]\nEnabled=1\nHost=\n", "Host is empty"},
    };
    // The section text is streamed with each failure so the failing case can be identified.
    for (const Case& c : cases) EXPECT_EQ(Load(c.section).problem, c.problem) << c.section;
}

// Each change is recorded as topic.item=value, and the service argument is ignored. The part is
// expected to report this sink's service name as its own.
class RecordingSink final : public IAdviseSink {
public:
    std::string ServiceName() const override { return "ZKRtu"; }
    void AdviseData(const std::string&, const std::string& topic, const std::string& value, const std::string& item) override {
        seen.push_back(topic + "." + item + "=" + value);
    }
    std::vector<std::string> seen;
};

TEST(MqttPartSink, PassesEveryChangeOnWhileSwitchedOff) {
    ManualExecutor executor;
    NoPortRouter ports;
    // The DDE part gets a bus connection under a name that is never connected in this test.
    DdeServicePart dde(QDBusConnection(QStringLiteral("not connected")), ports);
    RecordingSink next;
    // Default-constructed settings are passed, and the test expects no session from them.
    MqttPart part(executor, MqttSettings{}, next, dde);
    EXPECT_EQ(part.ServiceName(), "ZKRtu");
    // A change that carries a time still reaches the next sink through AdviseData, as value and
    // item only.
    part.AdviseDataAt("ZKRtu", "DATA", "1.5", "ST1.STAGE", 46000.0);
    part.AdviseData("ZKRtu", "CONTROL", "10", "POLL,ST1,CURRENT");
    EXPECT_EQ(next.seen, (std::vector<std::string>{"DATA.ST1.STAGE=1.5", "CONTROL.POLL,ST1,CURRENT=10"}));
    // No session exists while the part is switched off.
    EXPECT_EQ(part.Session(), nullptr);
}

} // namespace
} // namespace zk

// The OPC UA part's [OPCUA] settings: defaults, limits, and the refusal to serve without
// encryption beyond loopback unless the operator asked for it, the security policies.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/opcua_part.h"

namespace zk {
namespace {

OpcUaSettings Load(const QString& section) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/registry.ini");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("[OPCUA]\n" + section).toUtf8());
    f.close();
    return LoadOpcUaSettings(path);
}

TEST(OpcUaSettings, DefaultsServeLoopbackReadOnlyForAnonymous) {
    const OpcUaSettings s = Load(QString());
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.problem, "");
    EXPECT_EQ(s.server.port, 4840);
    EXPECT_EQ(s.server.endpointHost, "127.0.0.1");
    EXPECT_TRUE(s.server.allowAnonymous);
    EXPECT_TRUE(s.server.plainPasswords);   // loopback: nothing crosses the network
    EXPECT_EQ(s.server.maxSessions, 50);
    EXPECT_EQ(s.server.maxMonitoredItemsPerSession, 10000u);
    EXPECT_EQ(s.server.minIntervalMs, 100.0);
}

TEST(OpcUaSettings, KeysAndTheirProblems) {
    struct Case {
        const char* section;
        const char* problem;   // "" when the settings are usable
    };
    const Case cases[] = {
        {"Enabled=1\nPort=4841\nAllowAnonymous=0\nMaxSessions=3\n", ""},
        {"Port=0\n", "Port must be a number from 1 to 65535"},
        {"MaxSessions=many\n", "MaxSessions must be a number from 1 to 1000"},
        {"MinInterval=5\n", "MinInterval must be a number from 10 to 60000"},
        // Beyond loopback the secure policies only, unless None is asked for and allowed.
        {"EndpointHost=plant.example\n", ""},
        {"EndpointHost=plant.example\nPolicies=Basic256Sha256,None\n",
         "EndpointHost plant.example is not this machine's loopback"},
        {"Policies=Basic256Sha256, aes128_sha256_rsaoaep\n", ""},
        {"Policies=Basic128Rsa15\n", "Policies has Basic128Rsa15"},
        {"Policies=\n", ""},
        {"EndpointHost=plant.example\nNoneOutsideLoopback=1\n", ""},
        {"EndpointHost=localhost\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        const OpcUaSettings s = Load(QString::fromLatin1(c.section));
        if (*c.problem == '\0') EXPECT_EQ(s.problem, "");
        else EXPECT_EQ(s.problem.rfind(c.problem, 0), 0u) << s.problem;
    }
    const OpcUaSettings on = Load(QStringLiteral("Enabled=1\nPort=4841\nAllowAnonymous=0\nMaxSessions=3\n"));
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.server.port, 4841);
    EXPECT_FALSE(on.server.allowAnonymous);
    EXPECT_EQ(on.server.maxSessions, 3);
    // Passwords cross the network in clear only where the operator allowed it.
    EXPECT_TRUE(Load(QStringLiteral("EndpointHost=plant.example\nNoneOutsideLoopback=1\n")).server.plainPasswords);
    EXPECT_FALSE(Load(QStringLiteral("EndpointHost=plant.example\n")).server.plainPasswords);
    EXPECT_FALSE(Load(QStringLiteral("Policies=Aes128_Sha256_RsaOaep\n")).server.plainPasswords);

    using P = OpcUaPolicy;
    EXPECT_EQ(Load(QString()).server.policies, (std::vector<P>{P::Basic256Sha256, P::Aes128Sha256RsaOaep, P::None}));
    EXPECT_EQ(Load(QStringLiteral("EndpointHost=plant.example\n")).server.policies,
              (std::vector<P>{P::Basic256Sha256, P::Aes128Sha256RsaOaep}));
    EXPECT_EQ(Load(QStringLiteral("Policies=None,Basic256Sha256,None\n")).server.policies,
              (std::vector<P>{P::None, P::Basic256Sha256}));
}

} // namespace
} // namespace zk

// Clients that nobody here wrote: gdbus, busctl and the Python example of docs/automation.md
// (python3-dbus) read items, put SingleItem, ask IsAlive and receive OnItemChange sent by
// another client, against the automation object served from this process's event loop.
#include "frontends/automation_bus.h"

#include "tests/automation/automation_test_support.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace zk {
namespace {

using test::App;
using test::RunProgram;
using test::SpinUntil;

// This is the id the server puts in the events it raises itself, as the last expected OnItemChange
// line shows.
constexpr const char* kServerId = "{7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47}";
const QString kPython = QStringLiteral("/usr/bin/python3");

// This script is run by the Python tests and is also quoted in the documentation.
QString Example() { return QString(ZK_SOURCE_DIR) + "/examples/automation_client.py"; }

// The Debian python3 with python3-dbus and python3-gi, as scripts/setup installs them.
bool PythonDBusAvailable() {
    QProcess p;
    // The check passes only if the imports succeed, meaning the process ends normally with exit
    // code 0 within 20 seconds.
    p.start(kPython, {"-c", "import dbus, dbus.mainloop.glib; from gi.repository import GLib"});
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The method name is qualified with the interface. The arguments are passed to gdbus in its text
// form, so callers quote strings, as in "'ST1.STAGE'".
QStringList Gdbus(const QString& method, const QStringList& args = {}) {
    return QStringList{"call", "--session", "--dest", kAutomationBusName, "--object-path", kAutomationPath,
                       "--method", QString(kAutomationInterface) + "." + method} +
           args;
}

class AutomationClientsTest : public ::testing::Test {
protected:
    AutomationClientsTest() {
        App();
        data.SetAutoCreate(true, "");
    }
    void SetUp() override { ASSERT_TRUE(service.Start()) << service.LastError(); }

    TDataBaseCatalogue catalogue;
    test::RecordingAdvise advise;
    TZKRtuDataDatabase data{&advise, catalogue};
    test::RecordingStatus status;
    FakeClock clock;
    // The empty hooks leave this server with the defaults of every action.
    TAutomationService service{{kServerId, data, status, clock, {}}, QDBusConnection::sessionBus(), catalogue};
};

TEST_F(AutomationClientsTest, GdbusAndBusctlReadPutAndAskTheTime) {
    data.WriteValue("$CURRENT", "12:00 4.5");
    // busctl --user reaches the session bus. It prints the type signature and then the quoted
    // value, as in s "12:00 4.5".
    test::RunResult r = RunProgram("busctl", {"--user", "get-property", kAutomationBusName, kAutomationPath,
                                       kAutomationInterface, "CURRENT"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "s \"12:00 4.5\"\n");

    r = RunProgram("busctl", {"--user", "set-property", kAutomationBusName, kAutomationPath, kAutomationInterface,
                       "QUALITY", "s", "GOOD"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string value;
    EXPECT_TRUE(data.PeekValue("$QUALITY", value));
    EXPECT_EQ(value, "GOOD");

    data.AdviseAllStart();   // an advise client follows DATA
    // A SingleItem put from a foreign client also bypasses the advise links, even though advise
    // tracking is on.
    r = RunProgram("gdbus", Gdbus("SetSingleItem", {"'ST1.STAGE'", "'4.75'"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(data.PeekValue("ST1.STAGE", value));
    EXPECT_EQ(value, "4.75");
    EXPECT_TRUE(advise.advised.empty());

    r = RunProgram("gdbus", Gdbus("GetSingleItem", {"'ST1.STAGE'"}));
    // gdbus prints the reply as a one-element tuple.
    EXPECT_EQ(r.out, "('4.75',)\n");
    r = RunProgram("gdbus", Gdbus("GetSingleItem", {"'ST1.MISSING'"}));
    EXPECT_EQ(r.out, "('ERROR',)\n");
    EXPECT_FALSE(data.ItemExists("ST1.MISSING"));

    r = RunProgram("gdbus", Gdbus("IsAlive"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "('" + TZKRtuCOM::TimeString(clock) + "',)\n");

    // A foreign client's wrong call is answered with the reason.
    r = RunProgram("busctl", {"--user", "call", kAutomationBusName, kAutomationPath, kAutomationInterface, "GetSingleItem",
                       "i", "5"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("GetSingleItem takes (s): Item"), std::string::npos) << r.err;
}

TEST_F(AutomationClientsTest, PythonExampleReadsLinksSendsAndPrintsItsEvent) {
    if (!PythonDBusAvailable()) GTEST_SKIP() << "python3-dbus and python3-gi are not installed (scripts/setup)";
    data.WriteValue("$CURRENT", "12:00 4.5");
    data.WriteValue("$ISPOLLING", "0");
    data.WriteValue("ST1.STAGE", "1.25");
    const test::RunResult r =
        RunProgram(kPython, {Example(), "--item", "ST1.STAGE", "--send", "4.25", "--events", "1", "--seconds", "15"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The script prints IsAlive, two properties and the item, then "listening", then one
    // OnItemChange that carries the value given with --send.
    EXPECT_EQ(r.out, "IsAlive " + TZKRtuCOM::TimeString(clock) +
                         "\nCURRENT 12:00 4.5\nIsPolling 0\nST1.STAGE 1.25\nlistening\n"
                         "OnItemChange {5A1E7C42-0B8D-4E3F-9C61-7D2A4B8E1F30} ST1.STAGE 4.25\n");
    // The link the script made is stored once.
    EXPECT_EQ(service.Com().LinkCount("ST1.STAGE"), 1u);
}

TEST_F(AutomationClientsTest, PythonReceivesChangesSentByAnotherClientAndByTheServer) {
    if (!PythonDBusAvailable()) GTEST_SKIP() << "python3-dbus and python3-gi are not installed (scripts/setup)";
    data.WriteValue("ST1.STAGE", "1.25");
    QProcess python;
    // The test starts QProcess itself instead of RunProgram, because it must act while the script
    // is still running.
    python.start(kPython, {Example(), "--item", "ST1.STAGE", "--events", "2", "--seconds", "15"});
    ASSERT_TRUE(python.waitForStarted(5000));
    QByteArray out;
    // Output is collected until the script says "listening" or exits early. An early exit fails on
    // the next line, with stderr attached.
    ASSERT_TRUE(SpinUntil([&] {
        out += python.readAllStandardOutput();
        return out.contains("listening\n") || python.state() == QProcess::NotRunning;
    })) << out.toStdString();
    ASSERT_TRUE(out.contains("listening\n")) << out.toStdString() << python.readAllStandardError().toStdString();

    // Another program relays a change ...
    const test::RunResult g = RunProgram("gdbus", Gdbus("SetItemChange", {"'{GDBUS-CLIENT}'", "'ST1.STAGE'", "'9.5'"}));
    EXPECT_EQ(g.exitCode, 0) << g.err;
    // ... and a port stores a new value of the item the Python client linked.
    data.WriteValue("ST1.STAGE", "2.5");
    data.Notify("ST1.STAGE");

    // With "--events 2" the script ends on its own after both events arrive.
    ASSERT_TRUE(SpinUntil([&] { return python.state() == QProcess::NotRunning; }));
    out += python.readAllStandardOutput();
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    EXPECT_TRUE(out.endsWith("listening\nOnItemChange {GDBUS-CLIENT} ST1.STAGE 9.5\n"
                             "OnItemChange {7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47} ST1.STAGE 2.5\n"))
        << out.toStdString();
}

// The documentation shows the example the tests run, word for word.
TEST(AutomationDocs, TheDocumentedClientIsTheTestedExample) {
    QFile doc(QString(ZK_SOURCE_DIR) + "/docs/automation.md");
    QFile example(Example());
    ASSERT_TRUE(doc.open(QIODevice::ReadOnly));
    ASSERT_TRUE(example.open(QIODevice::ReadOnly));
    const QByteArray text = doc.readAll();
    const QByteArray code = example.readAll();
    // The documentation must hold the whole script as one fenced python block, byte for byte.
    EXPECT_TRUE(text.contains("```python\n" + code + "```\n")) << "docs/automation.md must quote examples/automation_client.py";
}

} // namespace
} // namespace zk

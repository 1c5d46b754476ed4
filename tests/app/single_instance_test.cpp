// A second start on a private session bus: the first instance is asked to come to the front,
// and an owner of the name that hangs or is no ZK Rtu is reported as such, within a bound.
#include "app/single_instance.h"
#include "tests/support/bus_test.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>

namespace zk {
namespace {

QCoreApplication& App() { return test::CoreApp("single_instance_tests"); }

// Takes every call and never answers, as a hung first instance would.
class SilentOwner : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.ZKRtu.Application")
public:
    std::atomic<int> calls{0};
public Q_SLOTS:
    Q_SCRIPTABLE void Activate() {
        ++calls;
        setDelayedReply(true);
    }
};

// An object that answers on a thread of its own, so that the main thread's blocking call
// can be served.
class OwnThread {
public:
    explicit OwnThread(QObject& object) {
        object.moveToThread(&thread_);
        thread_.start();
    }
    ~OwnThread() {
        thread_.quit();
        thread_.wait();
    }

private:
    QThread thread_;
};

class SecondStart : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs a session bus (dbus-run-session)";
    }
    // A connection of its own for the owner of the name, as another process would have.
    QDBusConnection Other(const QString& name) {
        names_.push_back(name);
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    }
    void TearDown() override {
        for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    }

    // Claims on the test's session connection and measures how long it took.
    SingleInstance::Role Claim(SingleInstance& second, qint64& elapsedMs) {
        QElapsedTimer timer;
        timer.start();
        const auto role = second.Claim();
        elapsedMs = timer.elapsed();
        return role;
    }

    std::vector<QString> names_;
};

TEST_F(SecondStart, AsksTheRunningInstanceToComeToTheFront) {
    SingleInstance first(Other("first"));
    ASSERT_EQ(first.Claim(), SingleInstance::Role::First);
    std::atomic<int> activated{0};
    QObject::connect(&first, &SingleInstance::activateRequested, &first, [&] { ++activated; }, Qt::DirectConnection);
    {
        OwnThread serving(first);
        SingleInstance second(QDBusConnection::sessionBus());
        qint64 ms = 0;
        EXPECT_EQ(Claim(second, ms), SingleInstance::Role::Second);
        EXPECT_EQ(second.NameHolder(), SingleInstance::Holder::ZkRtu) << second.LastError().toStdString();
        EXPECT_EQ(activated.load(), 1);
    }
}

TEST_F(SecondStart, AnOwnerThatNeverAnswersIsReportedWithinTheTimeOut) {
    QDBusConnection hung = Other("hung");
    SilentOwner owner;
    ASSERT_TRUE(hung.registerObject(kRtuApplicationPath, &owner, QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(hung.registerService(kRtuServiceName));
    OwnThread serving(owner);

    SingleInstance second(QDBusConnection::sessionBus());
    qint64 ms = 0;
    EXPECT_EQ(Claim(second, ms), SingleInstance::Role::Second);
    EXPECT_EQ(second.NameHolder(), SingleInstance::Holder::NotAnswering);
    EXPECT_EQ(owner.calls.load(), 1) << "the call reached the owner, which kept it";
    // A bound, not a speed target: a proxy's introspection alone would wait 25 s.
    EXPECT_LT(ms, 10000);
    const std::string why = second.LastError().toStdString();
    EXPECT_NE(why.find(hung.baseService().toStdString()), std::string::npos) << why;
    EXPECT_NE(why.find("process " + std::to_string(QCoreApplication::applicationPid())), std::string::npos) << why;
    EXPECT_NE(why.find("did not answer"), std::string::npos) << why;
}

TEST_F(SecondStart, AForeignOwnerOfTheNameIsNamed) {
    QDBusConnection foreign = Other("foreign");
    ASSERT_TRUE(foreign.registerService(kRtuServiceName)) << "owns the name, serves no ZK Rtu object";

    SingleInstance second(QDBusConnection::sessionBus());
    qint64 ms = 0;
    EXPECT_EQ(Claim(second, ms), SingleInstance::Role::Second);
    EXPECT_EQ(second.NameHolder(), SingleInstance::Holder::Foreign);
    const std::string why = second.LastError().toStdString();
    EXPECT_NE(why.find("org.zkrtu.ZKRtu is owned by " + foreign.baseService().toStdString()), std::string::npos) << why;
    EXPECT_NE(why.find("process " + std::to_string(QCoreApplication::applicationPid())), std::string::npos) << why;
    EXPECT_NE(why.find("not a ZK Rtu"), std::string::npos) << why;
}

} // namespace
} // namespace zk

#include "single_instance_test.moc"

// "Perform Control Functions" in the main window of a real lifecycle over zksetup with the
// demo setup on a private bus: the window's gate, the station list from the general setup,
// and the session's refusals per button.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/access_level.h"
#include "app/rtu_lifecycle.h"
#include "app/server_identity.h"
#include "app/setup_client.h"
#include "app/setup_connection.h"
#include "app/status_router.h"
#include "core/setup_server.h"
#include "frontends/port_registry.h"
#include "platform/clock.h"
#include "tests/support/demo_site.h"
#include "tests/support/gui_lifecycle.h"
#include "tests/support/session_fakes.h"
#include "ui/rtu_control_wiring.h"
#include "ui/zk_durireza_form.h"

using namespace zk;

namespace {

// The server as zkrtu-gui puts it together, with the control action wired.
struct Server : test::GuiLifecycle {
    explicit Server(const QString& home) : GuiLifecycle(home) {
        wiring = std::make_unique<TRtuControlWiring>(window, *life, ports, SystemClock::Instance(),
                                                     TRtuControlWiring::PauseRequest{});
        Show();
    }
    ~Server() { wiring.reset(); }

    TPortRegistry ports;
    std::unique_ptr<TRtuControlWiring> wiring;
};

} // namespace

class RtuControlWiringTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        const QString registry = dir_.path() + QStringLiteral("/registry.ini");
        QVERIFY(test::WriteRegistry(registry, dir_.path()));
        qputenv("ZKRTU_REGISTRY", registry.toUtf8());
        QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("LOG")));
        const QString db = dir_.path() + QStringLiteral("/setup.db");
        QVERIFY(test::ImportSetup(db, test::SourceFile(QStringLiteral("examples/demo-setup.ini"))));
        zksetup_ = std::make_unique<QProcess>();
        zksetup_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QVERIFY(test::StartSetupServer(*zksetup_, db));
    }

    void cleanupTestCase() {
        if (zksetup_) test::StopProcess(*zksetup_);
    }

    void openedThroughTheGateWithTheSessionsRights() {
        QTemporaryDir home;
        Server server(home.path());
        QVERIFY(!server.life->Halted());
        QAction* action = server.window.Action(QStringLiteral("OptionsControlFunctions1"));
        QVERIFY(action->isEnabled());
        test::AnyUserDirectory users;
        test::RecordingPrompt prompt;
        server.life->SetUserDirectory(&users);
        server.life->Users().SetPrompt(&prompt);

        // No access at all: the window opens (it has no right of its own), but every button
        // checks its right: not even a poll or Get Status goes out.
        server.life->OnUserChanged(test::kOtherClient, "NOBODY", EncipherText("0"));
        action->trigger();
        QVERIFY(prompt.shown.isEmpty());
        TRtuControlForm* form = server.wiring->Form();
        QVERIFY(form && form->isVisible());
        form->GetStatusButtonClick();
        QCOMPARE(prompt.shown, QStringList{QString::fromLatin1(kRightsRefused)});
        QVERIFY(!form->LogTexts().join('|').contains(QStringLiteral("GETSTATUS")));
        prompt.shown.clear();

        // READ-ONLY sees the general setup's stations, but may not self test.
        server.life->OnUserChanged(test::kOtherClient, "VIEWER", EncipherText("2"));
        action->trigger();
        QCOMPARE(server.wiring->Form(), form);
        QVERIFY(form->isVisible());
        QCOMPARE(form->windowTitle(), QStringLiteral("On Demand Control Functions"));
        auto* stations = form->findChild<QListWidget*>(QStringLiteral("StationsListBox"));
        QVERIFY(stations->count() > 0);
        QCOMPARE(stations->count(), static_cast<int>(SplitSetupList(server.life->General().Stations).size()));
        QVERIFY(stations->currentItem());
        form->SelfTestButtonClick();
        QCOMPARE(prompt.shown, QStringList{QString::fromLatin1(kRightsRefused)});
        QVERIFY(!form->LogTexts().join('|').contains(QStringLiteral("SELFTEST")));

        // Full access: the command is sent (no port serves it here, so the command language
        // marks it failed) and followed to its end.
        server.life->OnUserChanged(test::kOtherClient, "ADMIN", EncipherText("1"));
        QSignalSpy finished(form, &TRtuControlForm::commandFinished);
        form->SelfTestButtonClick();
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(!finished[0][1].toBool());
        QVERIFY(form->LogTexts().last().startsWith(QStringLiteral("Sending control command: SELFTEST,")));
        QVERIFY(form->close());

        server.life->Users().SetPrompt(nullptr);
        server.life->SetUserDirectory(nullptr);
    }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> zksetup_;
};

QTEST_MAIN(RtuControlWiringTest)
#include "rtu_control_wiring_test.moc"

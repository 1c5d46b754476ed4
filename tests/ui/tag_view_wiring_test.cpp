// "Window > Tag View" in the main window of a real lifecycle (databases made, no setup server
// needed): the gate with the session's rights, one instance as a child window, the filter
// kept over a close, and the wiring going first while the window is open.
#include <QAction>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/access_level.h"
#include "app/rtu_lifecycle.h"
#include "app/server_identity.h"
#include "app/setup_client.h"
#include "app/setup_connection.h"
#include "app/status_router.h"
#include "platform/clock.h"
#include "ui/tag_view_wiring.h"
#include "ui/zk_durireza_form.h"

using namespace zk;

namespace {

const std::string kOtherClient = "{5D0C1A7E-2B3F-4C8D-9E6A-0F1B2C3D4E5F}";

struct Users final : IUserDirectory {
    bool UsersEnabled() const override { return true; }
    bool HasUser(const std::string&) const override { return true; }
};

struct Prompt final : ILoginPrompt {
    std::optional<LoginCredentials> AskCredentials() override { return std::nullopt; }
    void ShowError(const std::string& text) override { shown << QString::fromStdString(text); }
    void ShowWarning(const std::string& text) override { shown << QString::fromStdString(text); }
    QStringList shown;
};

SetupClientOptions ClientOptions() {
    SetupClientOptions o;
    o.Identity = QString::fromLatin1(kServerIdentity);
    o.TimeoutMs = 2000;
    return o;
}

struct Server {
    explicit Server(const QString& home) : setup(ClientOptions()) {
        RtuLifecycleOptions o;
        o.home = home.toStdString() + "/";
        life = std::make_unique<RtuLifecycle>(window, router, setup, SystemClock::Instance(), o);
        window.Bind(life.get());
        wiring = std::make_unique<TTagViewWiring>(window, *life);
        life->FormCreate();
        life->SetUserDirectory(&users);
        life->Users().SetPrompt(&prompt);
        window.show();
    }
    ~Server() {
        wiring.reset();
        life->Users().SetPrompt(nullptr);
        life->SetUserDirectory(nullptr);
        window.Bind(nullptr);
    }
    QAction* Action() const { return window.Action(QString::fromLatin1(TTagViewWiring::kActionName)); }

    StatusRouter router{nullptr, SystemClock::Instance()};
    TZKDurIrezaForm window{router, false};
    DBusSetupConnection setup;
    Users users;
    Prompt prompt;
    std::unique_ptr<RtuLifecycle> life;
    std::unique_ptr<TTagViewWiring> wiring;
};

} // namespace

class TagViewWiringTest : public QObject {
    Q_OBJECT
private slots:
    void OpensThroughTheGateOnceAndKeepsItsFilter() {
        QTemporaryDir home;
        Server server(home.path());
        server.life->Data().WriteValue("ST1.FLOW", "12.5");
        server.life->Data().WriteValue("ST2.FLOW", "3");
        QAction* action = server.Action();
        QVERIFY(action && action->isEnabled());

        // Access NONE: refused with the session's words, nothing opens.
        server.life->OnUserChanged(kOtherClient, "NOBODY", EncipherText("0"));
        action->trigger();
        QCOMPARE(server.prompt.shown, QStringList{QString::fromLatin1(kRightsRefused)});
        QVERIFY(!server.wiring->Form());

        // READ-ONLY may look; a second trigger brings the same window.
        server.life->OnUserChanged(kOtherClient, "VIEWER", EncipherText("2"));
        action->trigger();
        QPointer<TTagViewForm> form = server.wiring->Form();
        QVERIFY(form && form->isVisible());
        QVERIFY(qobject_cast<QMdiSubWindow*>(form->parentWidget()));
        QCOMPARE(form->Model().rowCount(), 2);
        action->trigger();
        QCOMPARE(server.wiring->Form(), form.data());
        QCOMPARE(server.window.MdiArea()->subWindowList().size(), 1);

        // Closed, the window goes with its subscription; opened again it has its filter.
        form->NameEdit()->setText("st2");
        form->parentWidget()->close();
        QTRY_VERIFY(form.isNull());
        server.life->Data().WriteValue("ST3.FLOW", "1");
        server.life->Data().Notify("ST3.FLOW");  // nobody listens any more
        action->trigger();
        QVERIFY(server.wiring->Form());
        QCOMPARE(server.wiring->Form()->NameEdit()->text(), QString("st2"));
        QCOMPARE(server.wiring->Form()->Filter().rowCount(), 1);
    }

    // The wiring goes before the lifecycle (zkrtu-gui's order): the open window goes with it.
    void TheWiringTakesAnOpenWindowAlong() {
        QTemporaryDir home;
        Server server(home.path());
        server.life->OnUserChanged(kOtherClient, "ADMIN", EncipherText("1"));
        server.Action()->trigger();
        QPointer<TTagViewForm> form = server.wiring->Form();
        QVERIFY(form);
        server.wiring.reset();
        QVERIFY(form.isNull());
        server.life->Data().WriteValue("ST1.FLOW", "1");
        QVERIFY(server.life->Data().Notify("ST1.FLOW"));
    }
};

QTEST_MAIN(TagViewWiringTest)
#include "tag_view_wiring_test.moc"

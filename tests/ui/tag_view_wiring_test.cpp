// "Window > Tag View" in the main window of a real lifecycle (databases made, no setup server
// needed): the gate with the session's rights, one instance as a child window, the filter
// kept over a close, and the wiring going first while the window is open.
#include <QTableView>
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
#include "tests/support/gui_lifecycle.h"
#include "tests/support/session_fakes.h"
#include "ui/tag_view_wiring.h"
#include "ui/zk_durireza_form.h"

using namespace zk;

namespace {

// The main window over a lifecycle whose databases are made (FormCreate) but which never
// looks for the setup server (no FormShow), with users in use and the Tag View action wired.
struct Server : test::GuiLifecycle {
    explicit Server(const QString& home) : GuiLifecycle(home) {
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
    }
    QAction* Action() const { return window.Action(QString::fromLatin1(TTagViewWiring::kActionName)); }

    test::AnyUserDirectory users;
    test::RecordingPrompt prompt;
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
        server.life->OnUserChanged(test::kOtherClient, "NOBODY", EncipherText("0"));
        action->trigger();
        QCOMPARE(server.prompt.shown, QStringList{QString::fromLatin1(kRightsRefused)});
        QVERIFY(!server.wiring->Form());

        // READ-ONLY may look; a second trigger brings the same window.
        server.life->OnUserChanged(test::kOtherClient, "VIEWER", EncipherText("2"));
        action->trigger();
        QPointer<TTagViewForm> form = server.wiring->Form();
        QVERIFY(form && form->isVisible());
        QVERIFY(qobject_cast<QMdiSubWindow*>(form->parentWidget()));
        QCOMPARE(form->Model().rowCount(), 2);
        // It opens at the size it was made for (as far as the area has room), the value
        // column taking the spare width.
        const QSize area = server.window.MdiArea()->viewport()->size();
        QVERIFY2(form->width() >= std::min(700, area.width() - 20) && form->height() >= std::min(400, area.height() - 40),
                 qPrintable(QStringLiteral("%1x%2 in %3x%4").arg(form->width()).arg(form->height()).arg(area.width()).arg(area.height())));
        QVERIFY(form->Table()->columnWidth(TTagViewModel::ColValue) > form->Table()->columnWidth(TTagViewModel::ColQuality));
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
        server.life->OnUserChanged(test::kOtherClient, "ADMIN", EncipherText("1"));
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

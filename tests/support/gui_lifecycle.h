#pragma once
// The server as zkrtu-gui puts it together, for tests of the windows a main-window action
// opens: the main window bound to a lifecycle over the setup server on the session bus. A
// test derives, wires its window's action to `window` and `life`, then calls Show().
#include <QString>

#include <functional>
#include <memory>
#include <utility>

#include "app/rtu_lifecycle.h"
#include "app/server_identity.h"
#include "app/setup_client.h"
#include "app/setup_connection.h"
#include "app/status_router.h"
#include "platform/clock.h"
#include "ui/zk_durireza_form.h"

namespace zk::test {

// A setup client under `identity` that gives up on an unanswered call after five seconds.
inline SetupClientOptions ClientOptions(const QString& identity = QString::fromLatin1(kServerIdentity)) {
    SetupClientOptions o;
    o.Identity = identity;
    o.TimeoutMs = 5000;
    return o;
}

class GuiLifecycle {
public:
    explicit GuiLifecycle(const QString& home, SetupClientOptions options = ClientOptions()) : setup(std::move(options)) {
        RtuLifecycleOptions o;
        o.home = home.toStdString() + "/";
        o.dataFile = (home + "/RTUDATA.DAT").toStdString();
        life = std::make_unique<RtuLifecycle>(window, router, setup, SystemClock::Instance(), o);
        setup.SetLifecycle(life.get());
        window.Bind(life.get());
    }
    GuiLifecycle(const GuiLifecycle&) = delete;
    GuiLifecycle& operator=(const GuiLifecycle&) = delete;
    // The derived test's wiring is gone by now.
    ~GuiLifecycle() {
        window.Bind(nullptr);
        setup.SetLifecycle(nullptr);
    }

    // Creates and shows the main window as the program starts it; `beforeShow` plugs further
    // parts in between FormCreate and FormShow.
    void Show(const std::function<void()>& beforeShow = {}) {
        life->FormCreate();
        if (beforeShow) beforeShow();
        window.show();
        life->FormShow();
    }

    StatusRouter router{nullptr, SystemClock::Instance()};
    TZKDurIrezaForm window{router, false};
    DBusSetupConnection setup;
    std::unique_ptr<RtuLifecycle> life;
};

} // namespace zk::test

#include "ui/tag_view_wiring.h"

#include <limits>

#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTimer>

#include "app/rtu_lifecycle.h"
#include "ui/live_table.h"
#include "ui/zk_durireza_form.h"

namespace zk {

TTagViewWiring::TTagViewWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, QObject* parent)
    : QObject(parent), window_(window), lifecycle_(lifecycle) {
    const QString action = QString::fromLatin1(kActionName);
    window_.SetActionAvailable(action, true);
    // Looking at values changes nothing: every level that may poll a station may look.
    window_.SetGatedAction(action, OperatorAction::ControlPoll, [this] { Open(); });
    // ZKRTU_TAG_VIEW=1 opens the window maximized once the server has started and arranged
    // its windows (a wall display of the values, the demo's picture), through the same gate
    // as the menu.
    if (qEnvironmentVariableIntValue("ZKRTU_TAG_VIEW") == 1)
        QTimer::singleShot(kOpenAtStartMs, this, [this] {
            QAction* action = window_.Action(QString::fromLatin1(kActionName));
            if (!action || !action->isEnabled()) return;
            action->trigger();
            if (form_)
                if (auto* sub = qobject_cast<QMdiSubWindow*>(form_->parentWidget())) sub->showMaximized();
        });
}

TTagViewWiring::~TTagViewWiring() {
    // The form lives in a child window of the main window; it goes with this wiring, so
    // that nothing it subscribed outlives the databases the wiring was given.
    FreeChildForm(form_.data());
}

void TTagViewWiring::Open() {
    if (!lifecycle_.HasDatabases()) return;
    if (!form_) {
        form_ = new TTagViewForm(lifecycle_.Data(), state_);
        connect(form_, &TTagViewForm::stateChanged, this, [this](const TTagViewState& state) { state_ = state; });
        connect(form_, &TTagViewForm::trendRequested, this, &TTagViewWiring::trendRequested);
        // At the area's top right corner: over the monitors, not past the edge.
        AddChildForm(window_, form_, {std::numeric_limits<int>::max(), 0});
    }
    BringChildForm(window_, form_);
}

} // namespace zk

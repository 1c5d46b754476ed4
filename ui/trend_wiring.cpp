/*
 * Opens trend forms as child windows of the main window and keeps guarded pointers to them, so the
 * destructor can close whichever are still open. Each form gets its own data-store history source,
 * reparented to the form so it is deleted with it; live values come from the DATA database only
 * when the lifecycle has loaded one. The constructor may also schedule one trend from the
 * environment, opened maximized after a delay for an authorized user.
 */
#include "ui/trend_wiring.h"

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTimer>

#include "app/access_level.h"

#include "app/rtu_lifecycle.h"
#include "ui/trend_form.h"
#include "ui/zk_durireza_form.h"

namespace zk {

TTrendWiring::TTrendWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, QDBusConnection bus, QObject* parent)
    : QObject(parent), window_(window), lifecycle_(lifecycle), bus_(std::move(bus)) {
    // An unset or empty variable schedules nothing; the timer is tied to this object, so it never
    // fires after the wiring is gone.
    const QString atStart = qEnvironmentVariable("ZKRTU_TREND");
    if (atStart.isEmpty()) return;
    QTimer::singleShot(kOpenAtStartMs, this, [this, atStart] {
        // The same right as the Tag View the trends are opened from.
        if (!lifecycle_.HasDatabases() || !lifecycle_.Users().Authorize(OperatorAction::ControlPoll)) return;
        TTrendForm* form = Open(atStart.split(QLatin1Char(','), Qt::SkipEmptyParts));
        if (!form) return;
        bool ok = false;
        // Example: ZKRTU_TREND_HOURS=6 gives 6 * 3600 * 1000 = 21,600,000 ms, computed in 64 bits;
        // zero, negative or unreadable values leave the form's own span.
        const int hours = qEnvironmentVariableIntValue("ZKRTU_TREND_HOURS", &ok);
        if (ok && hours > 0) form->ShowLast(qint64{hours} * 3600 * 1000);
        if (auto* sub = qobject_cast<QMdiSubWindow*>(form->parentWidget())) sub->showMaximized();
    });
}

TTrendWiring::~TTrendWiring() {
    // Entries whose form is already deleted are null and skipped; deleting the subwindow also
    // deletes the form it holds.
    for (const QPointer<TTrendForm>& form : forms_) {
        if (!form) continue;
        QWidget* holder = form->parentWidget();
        if (qobject_cast<QMdiSubWindow*>(holder)) delete holder;
        else delete form.data();
    }
}

TTrendForm* TTrendWiring::Open(const QStringList& items) {
    if (items.isEmpty()) return nullptr;
    // Drops the entries of forms already closed, so the list does not grow with every open.
    forms_.removeAll(nullptr);
    // The history source goes with its window, and with it any answer still on its way.
    auto* history = new TDataStoreTrendHistory(bus_);
    auto* form = new TTrendForm(items, *history, lifecycle_.HasDatabases() ? &lifecycle_.Data() : nullptr);
    history->setParent(form);
    forms_.append(form);
    QMdiSubWindow* sub = window_.AddChildWindow(form);
    // Example: a subwindow of 820x640 around a form of 800x600 has a 20x40 frame; in a 1000x500
    // viewport it is resized to 820x500.
    const QSize frame = sub->size() - form->size();
    const QSize area = window_.MdiArea()->viewport()->size();
    sub->resize((form->size() + frame).boundedTo(area));
    sub->showNormal();
    window_.MdiArea()->setActiveSubWindow(sub);
    return form;
}

QList<TTrendForm*> TTrendWiring::Forms() const {
    QList<TTrendForm*> open;
    for (const QPointer<TTrendForm>& form : forms_)
        if (form) open.append(form.data());
    return open;
}

} // namespace zk

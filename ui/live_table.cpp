/*
 * Builds the parts that the read-only live windows share: a sortable table that cannot be edited,
 * a repeating timer tied to an owner, and helpers that place a form in a child window of the main
 * window's MDI area, bring it forward, and free it. AddChildForm wraps the form in a
 * QMdiSubWindow. BringChildForm and FreeChildForm find that holder as the form's parent widget, so
 * they act on the whole child window only after AddChildForm has run.
 */
#include "ui/live_table.h"

#include <QHeaderView>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTableView>
#include <QTimer>

#include <algorithm>

#include "ui/zk_durireza_form.h"

namespace zk {

QTableView* MakeLiveTable(QWidget* parent, QAbstractItemModel* model, const QString& objectName) {
    auto* table = new QTableView(parent);
    table->setObjectName(objectName);
    table->setModel(model);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setWordWrap(false);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows have a fixed height of the font height plus 6 pixels, and columns are Interactive
    // rather than sized to content, so a large model is never measured row by row.
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table->horizontalHeader()->setStretchLastSection(false);
    table->setSortingEnabled(true);
    return table;
}

QTimer* StartTicking(QObject* owner, int ms, std::function<void()> tick) {
    auto* timer = new QTimer(owner);
    timer->setInterval(ms);
    // Using owner as the connection context stops the tick once owner is destroyed, and the timer
    // is freed with owner as its child.
    QObject::connect(timer, &QTimer::timeout, owner, std::move(tick));
    timer->start();
    return timer;
}

QMdiSubWindow* AddChildForm(TZKDurIrezaForm& window, QWidget* form, QPoint at) {
    const QSize wanted = form->size();
    QMdiSubWindow* sub = window.AddChildWindow(form);
    // The form's own size plus the frame, as far as the area has room.
    const QSize frame = sub->size() - form->size();
    const QSize area = window.MdiArea()->viewport()->size();
    sub->resize((wanted + frame).boundedTo(area));
    // The max(..., 0) keeps std::clamp's upper bound from falling below its lower bound. For
    // example, a window 900 wide in an area 800 wide gets clamp(x, 0, 0), so it sits at x 0.
    sub->move(std::clamp(at.x(), 0, std::max(area.width() - sub->width(), 0)),
              std::clamp(at.y(), 0, std::max(area.height() - sub->height(), 0)));
    return sub;
}

void BringChildForm(TZKDurIrezaForm& window, QWidget* form) {
    if (auto* sub = qobject_cast<QMdiSubWindow*>(form->parentWidget())) {
        sub->showNormal();
        window.MdiArea()->setActiveSubWindow(sub);
    }
    form->raise();
    form->setFocus();
}

void FreeChildForm(QWidget* form) {
    if (!form) return;
    // A form placed by AddChildForm has its QMdiSubWindow as parent, and deleting that holder
    // deletes the form with it as a child.
    QWidget* holder = form->parentWidget();
    if (qobject_cast<QMdiSubWindow*>(holder))
        delete holder;
    else
        delete form;
}

} // namespace zk

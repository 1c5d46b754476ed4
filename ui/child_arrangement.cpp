#include "ui/child_arrangement.h"

#include <QList>
#include <QMdiArea>
#include <QMdiSubWindow>

#include <algorithm>

namespace zk {

namespace {

bool Placeable(const QMdiSubWindow* sub) { return sub->isVisible() && !sub->isMinimized() && !sub->isMaximized(); }

} // namespace

void ArrangeStatusAbove(QMdiArea& area, QMdiSubWindow* status) {
    const QRect space = area.viewport()->rect();
    if (space.isEmpty()) return;
    QList<QMdiSubWindow*> others;
    for (QMdiSubWindow* sub : area.subWindowList(QMdiArea::CreationOrder))
        if (sub != status && Placeable(sub)) others << sub;
    if (status && !Placeable(status)) status = nullptr;

    int top = space.top();
    if (status) {
        const int wanted = others.isEmpty() ? space.height() : space.height() * kStatusHeightPercent / 100;
        status->setGeometry(space.left(), space.top(), space.width(), wanted);
        // A window cannot be made smaller than its minimum: the others start below what it
        // really took.
        top = status->geometry().bottom() + 1;
    }
    if (others.isEmpty()) return;
    const int count = static_cast<int>(others.size());
    const int spread = kCascadeStep * (count - 1);
    const int width = std::max(space.width() - spread, 1);
    const int height = std::max(space.bottom() + 1 - top - spread, 1);
    for (int i = 0; i < count; ++i) {
        others[i]->setGeometry(space.left() + i * kCascadeStep, top + i * kCascadeStep, width, height);
        others[i]->raise();
    }
}

} // namespace zk

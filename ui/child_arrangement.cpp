#include "ui/child_arrangement.h"

#include <QList>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QStyle>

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
    // The monitors side by side below the status window, none hidden under another. When the
    // area is too small for that, they go on below its edge and the area scrolls to them: a
    // cascade would leave every monitor but the last one hidden.
    const QRect below(space.left(), top, space.width(), std::max(space.bottom() + 1 - top, 1));
    if (TileWindows(others, below, Qt::Horizontal)) return;
    // The vertical scroll bar that will appear takes its width from the area: leave it room,
    // or the windows would reach under it and bring a horizontal one too.
    const int bar = area.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &area);
    if (status) status->resize(std::max(status->width() - bar, status->minimumWidth()), status->height());
    TileBeyond(others, below.adjusted(0, 0, -bar, 0));
}

QSize UsableSize(const QMdiSubWindow* window) {
    const QSize hint = window->sizeHint();
    return window->minimumSizeHint().expandedTo(QSize(hint.width() * 3 / 4, hint.height() * 3 / 4));
}

namespace {

// The grid of TileWindows with every cell at least `least`; false when none fits.
bool TileGrid(const QList<QMdiSubWindow*>& windows, const QRect& space, Qt::Orientation stack, const QSize& least) {
    const int count = static_cast<int>(windows.size());
    const QSize usable = least;
    // The most windows per line first (all in one column or row), then fewer per line.
    for (int perLine = count; perLine >= 1; --perLine) {
        const int lines = (count + perLine - 1) / perLine;
        const int rows = stack == Qt::Vertical ? perLine : lines;
        const int columns = stack == Qt::Vertical ? lines : perLine;
        const int cellWidth = space.width() / columns;
        const int cellHeight = space.height() / rows;
        if (cellWidth < usable.width() || cellHeight < usable.height()) continue;
        for (int i = 0; i < count; ++i) {
            const int row = stack == Qt::Vertical ? i % rows : i / columns;
            const int column = stack == Qt::Vertical ? i / rows : i % columns;
            windows[i]->showNormal();
            windows[i]->setGeometry(space.left() + column * cellWidth, space.top() + row * cellHeight, cellWidth,
                                    cellHeight);
        }
        return true;
    }
    return false;
}

} // namespace

bool TileWindows(const QList<QMdiSubWindow*>& windows, const QRect& space, Qt::Orientation stack) {
    if (windows.isEmpty()) return true;
    // Comfortable first; else at the least size at which their layouts still hold.
    QSize comfortable, least;
    for (const QMdiSubWindow* w : windows) {
        comfortable = comfortable.expandedTo(UsableSize(w));
        least = least.expandedTo(w->minimumSizeHint());
    }
    return TileGrid(windows, space, stack, comfortable) || TileGrid(windows, space, stack, least);
}

void TileBeyond(const QList<QMdiSubWindow*>& windows, const QRect& space) {
    QSize cell;
    for (const QMdiSubWindow* w : windows) cell = cell.expandedTo(UsableSize(w));
    if (cell.isEmpty()) return;
    const int columns = std::max(1, space.width() / cell.width());
    // What is left across goes to the cells: no strip of empty area beside the last column.
    cell.setWidth(std::max(cell.width(), space.width() / columns));
    for (int i = 0; i < windows.size(); ++i) {
        windows[i]->showNormal();
        windows[i]->setGeometry(space.left() + (i % columns) * cell.width(), space.top() + (i / columns) * cell.height(),
                                cell.width(), cell.height());
    }
}

void CascadeWindows(const QList<QMdiSubWindow*>& windows, const QRect& space) {
    const int count = static_cast<int>(windows.size());
    const int spread = kCascadeStep * std::max(count - 1, 0);
    // As much of the space as the cascade leaves, never less than usable.
    const QSize shared(std::max(space.width() - spread, 1), std::max(space.height() - spread, 1));
    for (int i = 0; i < count; ++i) {
        const QSize size = shared.expandedTo(UsableSize(windows[i]));
        windows[i]->showNormal();
        windows[i]->setGeometry(space.left() + i * kCascadeStep, space.top() + i * kCascadeStep, size.width(),
                                size.height());
        windows[i]->raise();
    }
}

} // namespace zk

#pragma once
// Where the child windows go once a (re)initialization has made them: the status window
// across the top of the MDI area and the other windows (the communication monitors) tiled
// below it. A plain cascade put the first monitor over the status window, so the operator
// never saw "Setup loaded..." or the errors that followed.
#include <QList>
#include <QRect>
#include <Qt>

class QMdiArea;
class QMdiSubWindow;

namespace zk {

// Share of the area's height the status window gets when there are other windows.
inline constexpr int kStatusHeightPercent = 38;
// Offset from one cascaded window to the next.
inline constexpr int kCascadeStep = 24;

// `status` may be null (no status window) or one of the area's windows; minimized and hidden
// windows keep their place.
void ArrangeStatusAbove(QMdiArea& area, QMdiSubWindow* status);

// The size below which a window's controls overlap (a communication monitor's counters and
// buttons): its minimum size, and at least three quarters of the size it asks for.
QSize UsableSize(const QMdiSubWindow* window);

// Lays `windows` out in a grid over `space` without overlapping: each cell at least its
// window's usable size, or when that cannot be had at least the size its layout needs.
// `stack` Qt::Vertical puts them one below the other as far as they fit (Tile Horizontally),
// Qt::Horizontal side by side (Tile Vertically); more lines are added across when one line
// would squeeze them. False, with nothing moved, when even the least grid would; the caller
// then cascades them.
bool TileWindows(const QList<QMdiSubWindow*>& windows, const QRect& space, Qt::Orientation stack);

// The grid of TileWindows at the windows' usable size, as many across as the space's width
// takes and as many lines below as needed, past the space's bottom edge: for an MDI area that
// scrolls, where every window must be reachable and none may hide another.
void TileBeyond(const QList<QMdiSubWindow*>& windows, const QRect& space);

// Each window as large as the space less the cascade's steps (at least its usable size), the
// next one a step further right and down.
void CascadeWindows(const QList<QMdiSubWindow*>& windows, const QRect& space);

} // namespace zk

#pragma once
// Where the child windows go once a (re)initialization has made them: the status window
// across the top of the MDI area and the other windows (the communication monitors) cascaded
// below it. A plain cascade put the first monitor over the status window, so the operator
// never saw "Setup loaded..." or the errors that followed.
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

} // namespace zk

#pragma once
// The pieces the read-only live windows share (the Tag View, the Stations window, a station's
// values): their table, their timers, and their place among the main window's child windows.
#include <QPoint>
#include <QString>

#include <functional>

class QAbstractItemModel;
class QMdiSubWindow;
class QObject;
class QTableView;
class QTimer;
class QWidget;

namespace zk {

class TZKDurIrezaForm;

// A table over `model` that selects whole rows and edits nothing, sortable by a click on a
// heading; rows of fixed height and columns the operator resizes, so that a table of
// thousands of rows is never measured.
QTableView* MakeLiveTable(QWidget* parent, QAbstractItemModel* model, const QString& objectName);

// A timer of `owner` that calls `tick` every `ms` from now on.
QTimer* StartTicking(QObject* owner, int ms, std::function<void()> tick);

// `form` in a new child window of the main window, at the form's own size as far as the area
// has room, placed at `at` as far as it stays wholly inside the area.
QMdiSubWindow* AddChildForm(TZKDurIrezaForm& window, QWidget* form, QPoint at);
// Brings the child window of `form` to the front, restored, with the focus.
void BringChildForm(TZKDurIrezaForm& window, QWidget* form);
// Frees `form` with its child window (or alone when it has none); null does nothing.
void FreeChildForm(QWidget* form);

} // namespace zk

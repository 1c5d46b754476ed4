#pragma once
// "&Tag View" in the main window's Window menu: after the window's gate (any access level
// but none, the level that may look at a station's status) the live table of the DATA items,
// one instance, as a child window of the main window. Closing it frees it and its
// subscription; the filter and sort the operator chose are kept here for the next opening.
// ZKRTU_TAG_VIEW=1 in the environment opens it maximized at start, through the same gate.
#include <QObject>
#include <QPointer>

#include "ui/tag_view_form.h"

namespace zk {

class RtuLifecycle;
class TZKDurIrezaForm;

class TTagViewWiring final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kActionName = "WindowTagView1";
    static constexpr int kOpenAtStartMs = 3000;

    TTagViewWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, QObject* parent = nullptr);
    ~TTagViewWiring() override;

    void Open();
    TTagViewForm* Form() const { return form_; }
    const TTagViewState& State() const { return state_; }

signals:
    // The form's "Trend..." action, passed on to whoever opens trends.
    void trendRequested(const QStringList& items);

private:
    TZKDurIrezaForm& window_;
    RtuLifecycle& lifecycle_;
    TTagViewState state_;
    QPointer<TTagViewForm> form_;
};

} // namespace zk

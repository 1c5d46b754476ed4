#pragma once
// The poll groups in the main window: the schedule panel of the status window and status bar
// panel 1 attach as the view of the server core's poll groups, and the two Polling actions
// command them. The groups are the core's: they run on without this panel.
#include <QObject>
#include <QPointer>

#include "app/poll_groups.h"

#include <QMessageBox>

namespace zk {

class TZKDurIrezaForm;

// The status window's schedule panel and status bar panel 1 of the main window.
class TScheduleView final : public IScheduleView {
public:
    explicit TScheduleView(TZKDurIrezaForm& window) : window_(window) {}

    bool StatusWindowOpen() const override;
    void ShowNextGroup(const std::string& group, const std::string& time) override;
    void ShowNextStations(const std::vector<std::string>& stations) override;
    void ShowNextPollPanel(const std::string& text) override;
    // A window-modal message that does not block the caller; one at a time.
    void WarnStatusClosed(const std::string& text, std::function<void()> ignore) override;
    std::vector<std::string> StatusLines() const override;

    QMessageBox* Warning() const { return warning_.data(); }

private:
    TZKDurIrezaForm& window_;
    QPointer<QMessageBox> warning_;
};

class TPollGroupWiring final : public QObject {
    Q_OBJECT
public:
    // Attaches the panel to `groups` and enables the Polling actions; set up before the
    // lifecycle's FormShow. `groups` outlives the wiring.
    TPollGroupWiring(TZKDurIrezaForm& window, TPollGroups& groups, QObject* parent = nullptr);
    ~TPollGroupWiring() override;

    TPollScheduler& Scheduler() { return groups_.Scheduler(); }
    RtuPollHost& Host() { return groups_.Host(); }
    TScheduleView& View() { return view_; }

    // "Trigger &Next Poll Group" and "Trigger a &Poll Group".
    void PollingNextPollGroup1Execute();
    void PollingAnyPollGroup1Execute();

private:
    TZKDurIrezaForm& window_;
    TScheduleView view_;
    TPollGroups& groups_;
};

} // namespace zk

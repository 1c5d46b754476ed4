/*
 * Builds the "Status" window: a newest-first list of status lines on the left and, on the right, a
 * scheduler panel whose labels and station list outside code fills through the setters.
 * AddStatusLine and BringStatusToFront implement IStatusView, and Lines reads the list back from
 * top to bottom.
 */
#include "ui/poll_status_form.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QVBoxLayout>

namespace zk {

TPollStatusForm::TPollStatusForm(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PollStatusForm"));
    setWindowTitle(QStringLiteral("Status"));

    auto* statusBox = new QGroupBox(QStringLiteral("Polling Status"), this);
    statusMemo_ = new QListWidget(statusBox);
    statusMemo_->setObjectName(QStringLiteral("StatusMemo"));
    // Extended selection lets the operator select several lines at once. Uniform item sizes spare
    // the list from measuring each of up to kMaxLines rows.
    statusMemo_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    statusMemo_->setUniformItemSizes(true);
    auto* statusLayout = new QVBoxLayout(statusBox);
    statusLayout->addWidget(statusMemo_);

    auto* scheduleBox = new QGroupBox(QStringLiteral("Poll Group Scheduler"), this);
    scheduleBox->setObjectName(QStringLiteral("SchedulePanel"));
    nextGroup_ = new QLabel(scheduleBox);
    nextGroup_->setObjectName(QStringLiteral("NextPollGroup"));
    nextTime_ = new QLabel(scheduleBox);
    nextTime_->setObjectName(QStringLiteral("NextPollTime"));
    nextStations_ = new QListWidget(scheduleBox);
    nextStations_->setObjectName(QStringLiteral("NextStations"));
    auto* scheduleLayout = new QVBoxLayout(scheduleBox);
    scheduleLayout->addWidget(new QLabel(QStringLiteral("NEXT POLLGROUP:"), scheduleBox));
    scheduleLayout->addWidget(nextGroup_);
    scheduleLayout->addWidget(new QLabel(QStringLiteral("NEXT POLL TIME"), scheduleBox));
    scheduleLayout->addWidget(nextTime_);
    scheduleLayout->addWidget(new QLabel(QStringLiteral("Stations in Next Poll Group"), scheduleBox));
    // Stretch factor 1 gives the station list all the spare height in the panel.
    scheduleLayout->addWidget(nextStations_, 1);

    auto* layout = new QHBoxLayout(this);
    // Stretch factors 3 and 1 give the status list three quarters of the spare width.
    layout->addWidget(statusBox, 3);
    layout->addWidget(scheduleBox, 1);
    resize(760, 300);
}

void TPollStatusForm::AddStatusLine(const std::string& line) {
    // Drop the oldest first so the list never holds more than kMaxLines.
    while (statusMemo_->count() > kMaxLines - 1) delete statusMemo_->takeItem(statusMemo_->count() - 1);
    statusMemo_->insertItem(0, QString::fromStdString(line));
}

// Inside an MDI sub-window, that frame is restored if minimized, made the area's active sub-window
// and raised. Otherwise the form raises and activates itself as a top-level window.
void TPollStatusForm::BringStatusToFront() {
    QWidget* frame = parentWidget();
    if (auto* sub = qobject_cast<QMdiSubWindow*>(frame)) {
        if (sub->isMinimized()) sub->showNormal();
        if (sub->mdiArea()) sub->mdiArea()->setActiveSubWindow(sub);
        sub->raise();
    } else {
        raise();
        activateWindow();
    }
    statusMemo_->setFocus();
}

// Row 0 holds the newest line, so the result runs from newest to oldest.
QStringList TPollStatusForm::Lines() const {
    QStringList lines;
    for (int i = 0; i < statusMemo_->count(); ++i) lines << statusMemo_->item(i)->text();
    return lines;
}

void TPollStatusForm::SetNextPollGroup(const QString& text) { nextGroup_->setText(text); }
void TPollStatusForm::SetNextPollTime(const QString& text) { nextTime_->setText(text); }
// Cleared first so the list shows only the given stations instead of adding to the last call's.
void TPollStatusForm::SetNextStations(const QStringList& stations) {
    nextStations_->clear();
    nextStations_->addItems(stations);
}

} // namespace zk

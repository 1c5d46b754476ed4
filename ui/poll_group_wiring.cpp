/*
 * Connects the main window to the core's poll groups. TScheduleView forwards the scheduler's
 * display calls to the status form and status bar panel 1, doing nothing while the form is not
 * open, and TPollGroupWiring attaches that view, enables the two Polling actions and routes them
 * to the scheduler. Only one status-closed warning exists at a time, and the wiring deletes it
 * before the view ends.
 */
#include "ui/poll_group_wiring.h"

#include <QAction>
#include <QLabel>
#include <QMessageBox>

#include "ui/poll_group_select_dialog.h"
#include "ui/poll_status_form.h"
#include "ui/zk_durireza_form.h"

namespace zk {

bool TScheduleView::StatusWindowOpen() const { return window_.StatusWindowOpen(); }

void TScheduleView::ShowNextGroup(const std::string& group, const std::string& time) {
    if (TPollStatusForm* form = window_.StatusForm()) {
        form->SetNextPollGroup(QString::fromStdString(group));
        form->SetNextPollTime(QString::fromStdString(time));
    }
}

void TScheduleView::ShowNextStations(const std::vector<std::string>& stations) {
    if (TPollStatusForm* form = window_.StatusForm()) {
        QStringList list;
        for (const std::string& s : stations) list << QString::fromStdString(s);
        form->SetNextStations(list);
    }
}

void TScheduleView::ShowNextPollPanel(const std::string& text) {
    if (QLabel* panel = window_.StatusPanel(1)) panel->setText(QString::fromStdString(text));
}

void TScheduleView::WarnStatusClosed(const std::string& text, std::function<void()> ignore) {
    if (warning_) return;  // the operator has not answered the last one yet
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("ZK Rtu"), QString::fromStdString(text),
                                QMessageBox::Ok | QMessageBox::Ignore, &window_);
    box->setObjectName(QStringLiteral("StatusClosedWarning"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // The ignore callback runs only when the operator clicks Ignore; Ok or closing the box does
    // nothing. WA_DeleteOnClose then frees the box, which nulls warning_ so the next warning can
    // show.
    QObject::connect(box, &QMessageBox::finished, box, [box, ignore = std::move(ignore)](int) {
        if (box->clickedButton() == box->button(QMessageBox::Ignore) && ignore) ignore();
    });
    warning_ = box;
    // open() returns at once, so the scheduler's call does not wait for the operator.
    box->open();
}

std::vector<std::string> TScheduleView::StatusLines() const {
    std::vector<std::string> lines;
    if (TPollStatusForm* form = window_.StatusForm())
        for (const QString& line : form->Lines()) lines.push_back(line.toStdString());
    return lines;
}

TPollGroupWiring::TPollGroupWiring(TZKDurIrezaForm& window, TPollGroups& groups, QObject* parent)
    : QObject(parent), window_(window), view_(window), groups_(groups) {
    groups_.AttachView(&view_);
    for (const char* name : {"PollingNextPollGroup1", "PollingAnyPollGroup1"})
        window_.SetActionAvailable(QString::fromLatin1(name), true);
    connect(window_.Action(QStringLiteral("PollingNextPollGroup1")), &QAction::triggered, this,
            [this] { PollingNextPollGroup1Execute(); });
    connect(window_.Action(QStringLiteral("PollingAnyPollGroup1")), &QAction::triggered, this,
            [this] { PollingAnyPollGroup1Execute(); });
}

TPollGroupWiring::~TPollGroupWiring() {
    // Detaches only while the groups still point at this view, so a view attached later stays in
    // place.
    if (groups_.AttachedView() == &view_) groups_.AttachView(nullptr);
    // An unanswered message would call back through a view that ends here.
    delete view_.Warning();
}

void TPollGroupWiring::PollingNextPollGroup1Execute() { Scheduler().TriggerNextPollGroup(); }

void TPollGroupWiring::PollingAnyPollGroup1Execute() {
    // The dialog holds a reference to the scheduler's groups, which outlive this modal call.
    TPollGroupSelectForm dialog(Scheduler().Groups(), Scheduler().ListedGroups(), &window_);
    const std::optional<int> number = dialog.Choose();
    // Cancel gives no value and OK without a usable selection gives 0; both trigger nothing.
    if (number && *number != 0) Scheduler().TriggerPollGroup(*number);
}

} // namespace zk

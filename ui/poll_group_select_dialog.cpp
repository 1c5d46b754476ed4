/*
 * Lets the operator pick one listed poll group. Each list line carries its raw entry under
 * kEntryRole; moving the current row fills the detail panel from the matching TPollGroup, and
 * Accept turns the selected line's entry into the number that Choose returns. On OK, a missing
 * selection, a non-numeric entry or an empty list yields 0, while Cancel leaves the result empty.
 */
#include "ui/poll_group_select_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "core/list_helpers.h"
#include "core/text_format.h"

namespace zk {

namespace {

// The object name is what Detail looks up with findChild.
QLabel* ValueLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QString Text(const std::string& s) { return QString::fromStdString(s); }

} // namespace

TPollGroupSelectForm::TPollGroupSelectForm(const TPollGroupList& groups, const std::vector<std::string>& listed,
                                           QWidget* parent)
    : QDialog(parent), groups_(groups) {
    setObjectName(QStringLiteral("PollGroupSelectForm"));
    setWindowTitle(QStringLiteral("Select Poll Group"));

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("GroupList"));
    // Each line shows the group's name beside its number; the listed entry itself (the
    // number OK returns) rides along with the line.
    for (const std::string& entry : listed) {
        const TPollGroup* g = nullptr;
        // A non-numeric entry or an unknown number leaves g null, so the line shows the bare
        // entry, as it also does for a group with an empty name; entry "3" with group name "North"
        // shows "3  North".
        if (const auto number = IntValue(entry)) g = groups_.Find(*number);
        auto* item = new QListWidgetItem(g && !g->Setup.Name.empty() ? Text(entry + "  " + g->Setup.Name) : Text(entry), list_);
        item->setData(kEntryRole, Text(entry));
    }

    stations_ = new QListWidget(this);
    stations_->setObjectName(QStringLiteral("Stations"));
    description_ = ValueLabel("Description", this);
    baseTime_ = ValueLabel("BaseTime", this);
    interval_ = ValueLabel("Interval", this);
    pollType_ = ValueLabel("PollType", this);
    timeSync_ = ValueLabel("TimeSync", this);
    control_ = ValueLabel("Control", this);
    warning_ = ValueLabel("Warning", this);
    warning_->setWordWrap(true);

    auto* left = new QVBoxLayout;
    left->addWidget(new QLabel(QStringLiteral("Poll Group #:"), this));
    left->addWidget(list_, 1);

    auto* details = new QFormLayout;
    details->addRow(QStringLiteral("Stations in Poll Group:"), stations_);
    details->addRow(QStringLiteral("Description:"), description_);
    details->addRow(QStringLiteral("Base Time:"), baseTime_);
    details->addRow(QStringLiteral("Interval:"), interval_);
    details->addRow(QStringLiteral("Poll Type:"), pollType_);
    details->addRow(QStringLiteral("Time Sync:"), timeSync_);
    details->addRow(QStringLiteral("Control:"), control_);

    auto* body = new QHBoxLayout;
    body->addLayout(left, 1);
    body->addLayout(details, 2);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("Buttons"));
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { Accept(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addWidget(warning_);
    layout->addWidget(buttons);

    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { ShowGroup(row); });
    // The details show one group; that group is the one OK runs. Without a selection, OK on
    // the group in view ran nothing at all.
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        // Keeps the current line selected, because Accept takes only a row that is both current
        // and selected, and a cleared selection would make OK return 0.
        if (list_->selectedItems().isEmpty() && list_->currentItem()) list_->currentItem()->setSelected(true);
    });
    // With no entries the warning stays visible and no row is current, so OK returns 0; otherwise
    // making row 0 current fires currentRowChanged and fills the details.
    if (list_->count() == 0) {
        warning_->setText(QStringLiteral("No pollgorups defined. Please go to ZK Derozer to define pollgroups."));
    } else {
        warning_->hide();
        list_->setCurrentRow(0);
    }
    resize(560, 360);
}

std::string TPollGroupSelectForm::Entry(int row) const {
    // Callers pass a row below count().
    return list_->item(row)->data(kEntryRole).toString().toStdString();
}

QLabel* TPollGroupSelectForm::Detail(const char* name) const {
    return findChild<QLabel*>(QString::fromLatin1(name));
}

void TPollGroupSelectForm::ShowGroup(int row) {
    // Nothing selected shows the first group.
    if (row < 0) row = 0;
    stations_->clear();
    const TPollGroup* g = nullptr;
    // A row past the end, or an entry that names no known group, clears every label and leaves the
    // station list empty.
    if (row < list_->count()) {
        if (const auto number = IntValue(Entry(row))) g = groups_.Find(*number);
    }
    if (!g) {
        for (QLabel* l : {description_, baseTime_, interval_, pollType_, timeSync_, control_}) l->clear();
        return;
    }
    // Each string PollGroupListFields returns from the group's station setting becomes its own
    // list line.
    for (const std::string& s : PollGroupListFields(g->Setup.Stations)) stations_->addItem(Text(s));
    description_->setText(Text(g->Setup.Description));
    baseTime_->setText(Text(FormatList("%t", {g->Setup.Offset})));
    interval_->setText(Text(FormatList("%t", {g->Setup.Interval})));
    pollType_->setText(Text(PollTypeDisplayName(g->Setup.PollTypeOverride)));
    timeSync_->setText(Text(TimeSyncDisplayName(g->Setup.ClockMode)));
    control_->setText(Text(g->Setup.Control));
}

void TPollGroupSelectForm::Accept() {
    int number = 0;
    const int row = list_->currentRow();
    // Only a current row that is also selected counts; anything else, or an entry IntValue cannot
    // read, leaves 0, which the wiring treats as no choice.
    if (row >= 0 && row < list_->count() && list_->item(row)->isSelected()) {
        number = IntValue(Entry(row)).value_or(0);
    }
    result_ = number;
    accept();
}

std::optional<int> TPollGroupSelectForm::Choose() {
    // Clears the previous answer, so a Cancel or a window close after an earlier OK reads as
    // nothing.
    result_.reset();
    exec();
    return result_;
}

} // namespace zk

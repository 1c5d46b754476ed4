/*
 * Implements the shared frame of the command-sending windows. A helper reads a data item even when
 * no data store is wired. The status memo prepends time-stamped lines and keeps each line's bare
 * text in a hidden role. The window builds its follower from the host's control store, clock and
 * command language, and sends the follower's log lines into its memo.
 */
#include "ui/command_window.h"

#include "core/program_time.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "platform/clock.h"
#include "ui/command_follower.h"

namespace zk {

namespace {
// Holds the line's text without stamp or point, so Texts() can return what was logged.
constexpr int kTextRole = Qt::UserRole + 1;
} // namespace

std::string PeekDataValue(const TCommandWindowHost& host, const std::string& item) {
    std::string value;
    if (host.data) host.data->PeekValue(item, value);
    return value;
}

TCommandLog::TCommandLog(const IClock* clock, QWidget* parent) : QListWidget(parent), clock_(clock) {
    setObjectName(QStringLiteral("StatusMemo"));
}

// The oldest line is at the bottom, so removing from the end before inserting keeps the total at
// kMaxLines. With 512 lines, one goes and the new one makes 512 again.
void TCommandLog::Add(const QString& text) {
    while (count() >= kMaxLines) delete takeItem(count() - 1);
    // Written as the date edits are, in the host's date order.
    const ProgramTime now = clock_ ? SecondsNow(*clock_) : SecondsNow();
    const QString stamp = QString::fromStdString(FormatList("%j", {now}));
    auto* line = new QListWidgetItem(stamp + QStringLiteral("    ") + text + QLatin1Char('.'));
    line->setData(kTextRole, text);
    insertItem(0, line);
}

QStringList TCommandLog::Texts() const {
    QStringList texts;
    for (int i = 0; i < count(); ++i) texts << item(i)->data(kTextRole).toString();
    return texts;
}

TCommandWindow::TCommandWindow(const TCommandWindowHost& host, int unreadableWaitMs, QWidget* parent)
    : QMainWindow(parent), clock_(host.clock) {
    TCommandFollowerOptions follow;
    follow.control = host.control;
    follow.clock = host.clock;
    follow.execute = host.execute;
    // Log writes to statusMemo_, so a derived window must call NewMemo before anything is logged
    // or sent.
    follow.log = [this](const QString& text) { Log(text); };
    follow.timeoutMs = kTimeoutMs;
    follow.followMs = kFollowMs;
    follow.unreadableWaitMs = unreadableWaitMs;
    follower_ = new TCommandFollower(std::move(follow), this);
    connect(follower_, &TCommandFollower::finished, this, &TCommandWindow::commandFinished);
}

// The follower goes with the window and tells nobody about the commands it still followed.
TCommandWindow::~TCommandWindow() = default;

// Only the latest memo made is kept, and Log and LogTexts use that one.
TCommandLog* TCommandWindow::NewMemo(QWidget* parent) {
    statusMemo_ = new TCommandLog(clock_, parent);
    return statusMemo_;
}

void TCommandWindow::FollowCommands() { follower_->Follow(); }

// Commands end first, so their callbacks run while the window still exists. deleteLater lets the
// current event finish before the window goes.
void TCommandWindow::Discard() {
    CancelCommands();
    hide();
    deleteLater();
}

void TCommandWindow::CancelCommands() { follower_->Cancel(); }

std::size_t TCommandWindow::PendingCommands() const { return follower_->Pending(); }

// The window refills on every show, after the base class has handled the event.
void TCommandWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    Refresh();
}

} // namespace zk

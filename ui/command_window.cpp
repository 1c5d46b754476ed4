#include "ui/command_window.h"

#include "core/program_time.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "platform/clock.h"
#include "ui/command_follower.h"

namespace zk {

namespace {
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

TCommandFollower* NewCommandFollower(const TCommandWindowHost& host, TCommandLog* log, int unreadableWaitMs,
                                     QObject* owner) {
    TCommandFollowerOptions follow;
    follow.control = host.control;
    follow.clock = host.clock;
    follow.execute = host.execute;
    follow.log = [log](const QString& text) { log->Add(text); };
    follow.timeoutMs = TCommandFollower::kTimeoutMs;
    follow.followMs = TCommandFollower::kFollowMs;
    follow.unreadableWaitMs = unreadableWaitMs;
    return new TCommandFollower(std::move(follow), owner);
}

} // namespace zk

/*
 * Sends each command through the injected execute callback as "E%" plus the command with action
 * code 10, then reads that command's status item in the control store on a repeating timer until
 * it holds 1 (success) or 2 (failure), or until the time-out passes. Send appends to the pending
 * list and starts the timer. Follow reads each entry, logs status changes and removes the entries
 * that ended, and Cancel empties the list. Follow and Cancel report endings through the finished
 * signal and each entry's own callback only after the list is settled, and they stop reporting if
 * a callback destroyed the follower.
 */
#include "ui/command_follower.h"

#include <QPointer>
#include <QTimer>

#include <utility>
#include <vector>

#include "core/tag_database.h"
#include "platform/clock.h"
#include "ui/rtu_control_status.h"

namespace zk {

TCommandFollower::TCommandFollower(TCommandFollowerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), timer_(new QTimer(this)) {
    timer_->setInterval(options_.followMs);
    connect(timer_, &QTimer::timeout, this, &TCommandFollower::Follow);
}

// Each entry's callback is emptied rather than called, so no Done and no finished signal reaches
// the owner while it is being torn down.
TCommandFollower::~TCommandFollower() {
    // Nothing is told about commands still followed: their owners go with the follower.
    for (auto& f : pending_) f.done = {};
    pending_.clear();
}

// Without an injected clock every tick reads as 0.
std::uint32_t TCommandFollower::Now() const { return options_.clock ? options_.clock->TickCount() : 0u; }

void TCommandFollower::Log(const std::string& text) {
    if (options_.log) options_.log(QString::fromStdString(text));
}

void TCommandFollower::Send(const std::string& command, Done done) {
    Log("Sending control command: " + command);
    const std::string prefixed = "E%" + command;
    if (!options_.execute || !options_.execute(prefixed, "10")) {
        Log("Error 708: Warning, failed to executed control: " + prefixed);
        // The command's status item was not written: whatever it holds is from an earlier
        // run of the same text and must not be taken for this one's answer.
        Q_EMIT finished(QString::fromStdString(command), false);
        if (done) done(Outcome::Failed);
        return;
    }
    // lastStatus starts at 10, so a status item that still reads 10 logs nothing and is not an
    // outcome. Only a change to another number is logged.
    pending_.push_back(Followed{prefixed, command, 10, Now(), std::nullopt, std::move(done)});
    if (!timer_->isActive()) timer_->start();
}

void TCommandFollower::Follow() {
    const std::uint32_t now = Now();
    std::vector<std::pair<Followed, Outcome>> ended;
    for (auto it = pending_.begin(); it != pending_.end();) {
        std::optional<Outcome> outcome;
        // An item that last read as text other than a number is skipped until unreadableWaitMs has
        // passed. With 100 ms and the 10 ms timer, nine steps go by before it is read again.
        const bool waiting = it->unreadableSince &&
                             TicksSince(*it->unreadableSince, now) < static_cast<std::uint32_t>(options_.unreadableWaitMs);
        std::string text;
        if (!waiting && options_.control && options_.control->PeekValue(it->item, text)) {
            bool ok = false;
            const int status = QString::fromStdString(text).trimmed().toInt(&ok);
            // A number clears the pause, and anything else starts it again from now.
            it->unreadableSince = ok ? std::nullopt : std::optional<std::uint32_t>(now);
            if (ok && status != it->lastStatus) {
                it->lastStatus = status;
                const std::string suffix = CommandStatusSuffix(status);
                if (!suffix.empty()) Log(it->shown + suffix);
            }
            // Any status other than 1 or 2 keeps the command pending.
            if (it->lastStatus == 1) outcome = Outcome::Succeeded;
            else if (it->lastStatus == 2) outcome = Outcome::Failed;
        }
        // Time is counted from Send. The check runs whatever the status read gave, so it also runs
        // during the unreadable pause and while the command is in progress.
        if (!outcome && TicksSince(it->startTick, now) >= static_cast<std::uint32_t>(options_.timeoutMs)) {
            Log(kTimedOut);
            outcome = Outcome::Failed;
        }
        if (outcome) {
            ended.emplace_back(std::move(*it), *outcome);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // The timer runs only while something is followed. A Send made from a callback below starts it
    // again.
    if (pending_.empty()) timer_->stop();
    // After the list is settled: an ended command may send the next one, or close the
    // window that owns this follower.
    QPointer<TCommandFollower> self(this);
    for (auto& [followed, outcome] : ended) {
        // If a slot or callback deleted the follower, the loop ends and the remaining ended
        // commands are reported to no one.
        if (!self) return;
        Q_EMIT finished(QString::fromStdString(followed.shown), outcome == Outcome::Succeeded);
        if (followed.done) followed.done(outcome);
    }
}

void TCommandFollower::Cancel() {
    timer_->stop();
    // The list is moved out first, so a callback that sends a new command adds it to a fresh list
    // instead of the one being cancelled.
    auto cancelled = std::move(pending_);
    pending_.clear();
    QPointer<TCommandFollower> self(this);
    for (auto& followed : cancelled) {
        if (!self) return;
        Q_EMIT finished(QString::fromStdString(followed.shown), false);
        if (followed.done) followed.done(Outcome::Failed);
    }
}

} // namespace zk

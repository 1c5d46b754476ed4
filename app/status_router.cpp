/*
 * Stamps each posted line once and writes it to the log on the posting thread. Delivery to the
 * router's own thread is queued when the line was posted elsewhere. There, the view (if its
 * QObject still lives) and every line observer get the line. The raw view pointer is used only
 * while the QPointer to its QObject is non-null, so a deleted window is skipped.
 */
#include "app/status_router.h"

#include <QThread>

#include "app/status_log.h"

namespace zk {

StatusRouter::StatusRouter(StatusLogFile* log, const IClock& clock, QObject* parent)
    : QObject(parent), log_(log), clock_(clock) {}

void StatusRouter::SetView(QObject* object, IStatusView* view) {
    viewObject_ = object;
    view_ = view;
}

void StatusRouter::ClearView() {
    viewObject_.clear();
    view_ = nullptr;
}

bool StatusRouter::HasView() const { return view_ != nullptr && !viewObject_.isNull(); }

void StatusRouter::PostStatus(const std::string& text) {
    const auto when = clock_.WallNow();
    const std::string line = FormatStatusLine(text, when);
    if (log_) log_->WriteLine(line);
    if (QThread::currentThread() == thread()) {
        Deliver(line, when, text);
    } else {
        // Captured by value, so the line, the time and the text last until the queued call runs.
        QMetaObject::invokeMethod(this, [this, line, when, text] { Deliver(line, when, text); }, Qt::QueuedConnection);
    }
}

void StatusRouter::BringStatusToFront() {
    if (HasView()) view_->BringStatusToFront();
}

void StatusRouter::Deliver(const std::string& line, std::chrono::system_clock::time_point when, const std::string& text) {
    if (HasView()) view_->AddStatusLine(line);
    // A copy: an observer may remove itself while it is told.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers) observer(when, text);
}

int StatusRouter::AddLineObserver(LineObserver observer) {
    observers_.emplace_back(nextObserver_, std::move(observer));
    // Ids start at 1 and only grow, so no id is handed out twice by one router.
    return nextObserver_++;
}

void StatusRouter::RemoveLineObserver(int id) {
    std::erase_if(observers_, [id](const auto& o) { return o.first == id; });
}

} // namespace zk

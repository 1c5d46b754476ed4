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
    const std::string line = FormatStatusLine(text, clock_.WallNow());
    if (log_) log_->WriteLine(line);
    if (QThread::currentThread() == thread()) {
        Deliver(line);
    } else {
        QMetaObject::invokeMethod(this, [this, line] { Deliver(line); }, Qt::QueuedConnection);
    }
}

void StatusRouter::BringStatusToFront() {
    if (HasView()) view_->BringStatusToFront();
}

void StatusRouter::Deliver(const std::string& line) {
    if (HasView()) view_->AddStatusLine(line);
}

} // namespace zk

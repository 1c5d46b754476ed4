#pragma once
// The one status sink the whole server posts to. It stamps the line when it is posted, copies
// it to the log at once (from any thread) and hands it to the status window on the main
// thread. While no status window is open the window copy is dropped; the log keeps it.
#include <QObject>
#include <QPointer>

#include <functional>
#include <mutex>
#include <string>

#include "core/status_sink.h"
#include "platform/clock.h"

namespace zk {

class StatusLogFile;

// The status window side: shows one formatted line (newest first) and can be raised.
class IStatusView {
public:
    virtual ~IStatusView() = default;
    virtual void AddStatusLine(const std::string& line) = 0;
    virtual void BringStatusToFront() = 0;
};

class StatusRouter final : public QObject, public IStatusSink {
    Q_OBJECT
public:
    // Lives on the thread that creates it (the main thread); `log` may be null.
    StatusRouter(StatusLogFile* log, const IClock& clock, QObject* parent = nullptr);

    // The view must be a QObject living on the main thread so that a closed and deleted
    // window is noticed before a queued line reaches it.
    void SetView(QObject* object, IStatusView* view);
    void ClearView();
    bool HasView() const;

    void PostStatus(const std::string& text) override;
    void BringStatusToFront();

private:
    void Deliver(const std::string& line);

    StatusLogFile* log_;
    const IClock& clock_;
    QPointer<QObject> viewObject_;
    IStatusView* view_ = nullptr;
};

} // namespace zk

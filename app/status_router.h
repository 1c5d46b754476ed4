#pragma once
// The one status sink the whole server posts to. It stamps the line when it is posted, copies
// it to the log at once (from any thread) and hands it to the status window on the main
// thread. While no status window is open the window copy is dropped; the log keeps it.
#include <QObject>
#include <QPointer>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

    // Also hands every line, with its time, to `observer` on the main thread (the web
    // console's status lines); the window and the log get what they got before. Returns an
    // id for RemoveLineObserver.
    using LineObserver = std::function<void(std::chrono::system_clock::time_point, const std::string& text)>;
    int AddLineObserver(LineObserver observer);
    void RemoveLineObserver(int id);

private:
    void Deliver(const std::string& line, std::chrono::system_clock::time_point when, const std::string& text);

    StatusLogFile* log_;
    const IClock& clock_;
    QPointer<QObject> viewObject_;
    IStatusView* view_ = nullptr;
    std::vector<std::pair<int, LineObserver>> observers_;   // main thread only
    int nextObserver_ = 1;
};

} // namespace zk

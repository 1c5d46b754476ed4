#pragma once
// One port as the server keeps it, with or without a window: the runtime, the sinks its
// handler shows frames to (the dropped-frame lines, the decoder's and the analyzer's feeds)
// and the taking of its status and error lines into the port's pages. A monitor window
// attaches to it to show it and gives its controls' commands to it; closing the window
// leaves the port as it is.
#include <QObject>

#include <atomic>
#include <memory>
#include <string>

#include "app/dropped_frame_log.h"
#include "core/status_sink.h"
#include "dialogue/analyzer_feed.h"
#include "dialogue/decoder_feed.h"
#include "dialogue/mon_info.h"

namespace zk {

class TPortRuntime final : public QObject {
    Q_OBJECT
public:
    // Takes the runtime; not yet started. `console` (may be null) gets every line as
    // "PORT: line" or "PORT error: line" (the server without windows: the status log).
    explicit TPortRuntime(std::unique_ptr<TMonInfo> runtime, IStatusSink* console = nullptr,
                          QObject* parent = nullptr);
    explicit TPortRuntime(TMonInfoConfig config, IStatusSink* console = nullptr, QObject* parent = nullptr);
    // Stops the runtime; the pages and feeds end with it.
    ~TPortRuntime() override;

    bool HasHandler() const { return runtime_->HasHandler(); }
    TMonInfo& Runtime() { return *runtime_; }
    const std::string& PortName() const { return runtime_->PortName(); }
    TDecoderFeed* DecoderFeed() { return decoderFeed_.get(); }
    TAnalyzerFeed* AnalyzerFeed() { return analyzerFeed_.get(); }

    // Zeroes the counters and starts the worker.
    void Start();
    // Moves the lines the worker left into the pages now (it happens on its own once the
    // event loop turns after a line).
    void TakeLines();

    // The controls' commands.
    void SetAbort(bool on);
    void SetPaused(bool on);
    void ResetCounters();
    // Closes the port's device (after aborting whatever runs on it) or opens it again.
    void SetPortClosed(bool closed);
    bool PortClosed() const { return portClosed_; }
    // "PORTDebug.LOG" in `logFolder`; off with an empty folder.
    void SetTracing(bool on, const std::string& logFolder);
    // The handler shows its bytes to the analyzer feed only while an analyzer window is open:
    // sampling the modem lines on every read costs a system call.
    void ShowBytesToAnalyzer(bool on);

signals:
    // New lines are in the pages.
    void linesAdded();
    // The runtime ends now; whoever shows it lets go.
    void closing();

private:
    std::unique_ptr<TDecoderFeed> decoderFeed_;
    std::unique_ptr<TAnalyzerFeed> analyzerFeed_;
    std::unique_ptr<TDroppedFrameLog> droppedFrames_;
    // After the feeds: its handler uses them until it is gone.
    std::unique_ptr<TMonInfo> runtime_;
    IStatusSink* console_;
    std::atomic<bool> linesPosted_{false};
    bool portClosed_ = false;
};

} // namespace zk

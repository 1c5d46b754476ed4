/*
 * Wraps one TMonInfo runtime for the Qt thread. The constructor hooks the status object's
 * lines-waiting callback so that lines the worker leaves are posted once to the event loop, where
 * TakeLines moves them into the pages. When the runtime has a handler, it also builds the decoder,
 * analyzer and dropped-frame sinks and gives the dropped-frame log to the handler. The destructor
 * undoes this in reverse: it clears the callback, stops the runtime and detaches the sinks from
 * the handler before the runtime is released. SetPortClosed serializes opening and closing with
 * the worker through its processing lock.
 */
#include "app/port_runtime.h"

#include <QMetaObject>

#include <chrono>

#include "app/status_log.h"
#include "transport/com_hlr.h"

namespace zk {

TPortRuntime::TPortRuntime(std::unique_ptr<TMonInfo> runtime, IStatusSink* console, QObject* parent)
    : QObject(parent), runtime_(std::move(runtime)), console_(console) {
    // Without a handler, no callback is hooked and no sink is made, so DecoderFeed and
    // AnalyzerFeed return null.
    if (!runtime_->HasHandler()) return;
    runtime_->Status().SetLinesWaiting([this] {
        // Runs on the worker: only a post, at most one outstanding.
        if (!linesPosted_.exchange(true))
            QMetaObject::invokeMethod(this, [this] { TakeLines(); }, Qt::QueuedConnection);
    });
    if (TRLPHlr* h = runtime_->Hlr()) {
        h->RxBytes = 0;
        h->TxBytes = 0;
        decoderFeed_ = std::make_unique<TDecoderFeed>(runtime_->PortName(), runtime_->DataDB());
        analyzerFeed_ = std::make_unique<TAnalyzerFeed>();
        droppedFrames_ = std::make_unique<TDroppedFrameLog>(runtime_->Status(), decoderFeed_.get());
        // The handler reports to the dropped-frame log, which writes to the status object and
        // passes frames on to the decoder feed; the analyzer is attached only through
        // ShowBytesToAnalyzer.
        h->SetDecoder(droppedFrames_.get());
    }
}

TPortRuntime::TPortRuntime(TMonInfoConfig config, IStatusSink* console, QObject* parent)
    : TPortRuntime(std::make_unique<TMonInfo>(std::move(config)), console, parent) {}

TPortRuntime::~TPortRuntime() {
    emit closing();
    // With the callback cleared before Stop, lines the worker leaves while stopping post nothing
    // to this object.
    runtime_->Status().SetLinesWaiting({});
    runtime_->Stop();
    // The handler must not keep pointers to the sinks once this object's members go.
    if (TRLPHlr* h = runtime_->Hlr()) {
        h->SetAnalyzer(nullptr);
        h->SetDecoder(nullptr);
    }
    runtime_.reset();
}

void TPortRuntime::Start() {
    runtime_->Status().ResetCounters();
    runtime_->Start();
}

void TPortRuntime::TakeLines() {
    // This is cleared before the lines are taken, so a line arriving during this call posts a
    // fresh call instead of being missed.
    linesPosted_ = false;
    const auto now = std::chrono::system_clock::now();
    // Index 0 holds status lines and index 1 holds error lines; the index becomes the TPortPage
    // passed to Add.
    std::vector<std::string> taken[2] = {runtime_->Status().TakeStatusLines(), runtime_->Status().TakeErrorLines()};
    if (taken[0].empty() && taken[1].empty()) return;
    for (int page = 0; page < 2; ++page) {
        std::vector<std::string> stamped;
        stamped.reserve(taken[page].size());
        for (const std::string& text : taken[page]) {
            if (console_) {
                // A line that names its port already does not get the name twice.
                const std::string prefix = PortName() + ":";
                std::string_view body = text;
                if (body.starts_with(prefix)) {
                    body.remove_prefix(prefix.size());
                    while (body.starts_with(' ')) body.remove_prefix(1);
                }
                console_->PostStatus(PortName() + (page == 1 ? " error: " : ": ") + std::string(body));
            }
            // Every line of one call is stamped with the single `now` taken above.
            stamped.push_back(FormatStatusLine(text, now));
        }
        runtime_->Pages().Add(static_cast<TPortPage>(page), stamped);
    }
    emit linesAdded();
}

void TPortRuntime::SetAbort(bool on) { runtime_->SetAbort(on); }

void TPortRuntime::SetPaused(bool on) { runtime_->Status().SetPaused(on); }

void TPortRuntime::ResetCounters() { runtime_->Status().ResetCounters(); }

void TPortRuntime::SetPortClosed(bool closed) {
    TRLPHlr* h = runtime_->Hlr();
    // Without a handler, or with no change of state, nothing happens, so a repeated close does not
    // abort and lock again.
    if (!h || closed == portClosed_) return;
    portClosed_ = closed;
    if (closed) {
        runtime_->Status().Trace("Closing port..");
        // Aborting first ends whatever read the worker is in, so the lock comes at once.
        runtime_->SetAbort(true);
        {
            TSmartLock lock(runtime_->Worker().ProcessingLock());
            h->ClosePort();
        }
        runtime_->Status().Trace("PORT CLOSED..");
    } else {
        runtime_->Status().Trace("Reopening port..");
        {
            TSmartLock lock(runtime_->Worker().ProcessingLock());
            h->OpenPort();
        }
        // Abort is lifted only once the device is open again, so the worker resumes on an open
        // port.
        runtime_->SetAbort(false);
        runtime_->Status().Trace("Port reopened..");
    }
}

void TPortRuntime::SetTracing(bool on, const std::string& logFolder) {
    // The folder is joined directly, so it must end in a separator: "/var/log/zk/" with port
    // "COM3" gives "/var/log/zk/COM3Debug.LOG".
    runtime_->SetTracing(on, on && !logFolder.empty() ? logFolder + PortName() + "Debug.LOG" : std::string());
}

void TPortRuntime::ShowBytesToAnalyzer(bool on) {
    if (TRLPHlr* h = runtime_->Hlr()) h->SetAnalyzer(on ? analyzerFeed_.get() : nullptr);
}

} // namespace zk

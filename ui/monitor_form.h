#pragma once
// TMonitorForm: the "Communication Monitor (...)" window of one port. It owns the port
// runtime (TMonInfo) and shows its counters, activity lights, status lines, error lines and
// request queue, and offers the abort, close-port, pause, clear, decoder and analyzer
// controls. Lines from the worker arrive through the status object's pending lists; the
// window takes them on its own thread, so the worker never waits for it.
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dialogue/analyzer_feed.h"
#include "dialogue/decoder_feed.h"
#include "dialogue/mon_info.h"
#include "dialogue/rtu_msg_que.h"
#include "ui/dropped_frame_log.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace zk {

class TMonitorForm final : public QWidget {
    Q_OBJECT
public:
    // Memo bounds: at kTrimAt lines the oldest are cut until fewer than kKeepBelow remain.
    static constexpr int kTrimAt = 640;
    static constexpr int kKeepBelow = 512;

    explicit TMonitorForm(const std::string& portName, QWidget* parent = nullptr);
    ~TMonitorForm() override;

    // Creates the port runtime and starts its worker. False when the port has no handler
    // (the caller reports "Error 706").
    bool Initialize(TMonInfoConfig config);
    // Takes a runtime made elsewhere (the server core's port runtimes) and starts it; false
    // for none or one without a handler.
    bool Initialize(std::unique_ptr<TMonInfo> runtime);
    TMonInfo* Runtime() const { return runtime_.get(); }
    const std::string& PortName() const { return portName_; }

    // Asks whether the window may close, without waiting for the answer: shows the question
    // and calls `answer` once it is given. Returns false when no question is needed (the
    // program itself closes the window); the close then goes ahead at once.
    using CloseQuestion = std::function<bool(std::function<void(bool yes)> answer)>;
    // Empty: the window closes without asking.
    void SetCloseConfirmation(CloseQuestion ask) { confirmClose_ = std::move(ask); }
    // A question asked and not yet answered.
    bool CloseQuestionOpen() const { return asking_; }
    // Called once the runtime is gone (the registry forgets the port).
    void SetClosedCallback(std::function<void(TMonitorForm*)> closed) { closed_ = std::move(closed); }
    // How long closing waits for the queue to drain and the port to close: steps of 100 ms.
    void SetCloseWaitSteps(int steps) { closeWaitSteps_ = steps; }

    void SetTracing(bool on, const std::string& logFolder);
    void SetAbortChecked(bool on);
    bool AbortChecked() const;
    void ShowAnalyzer(bool on);
    void ShowDecoder(bool on);
    bool AnalyzerOpen() const { return analyzer_ != nullptr; }
    bool DecoderOpen() const { return decoder_ != nullptr; }
    QWidget* DecoderWindow() const { return decoder_; }
    QWidget* AnalyzerWindow() const { return analyzer_; }

    // Widgets, for tests and the window's own use.
    QPlainTextEdit* StatusMemo() const { return statusMemo_; }
    QPlainTextEdit* ErrorMemo() const { return errorMemo_; }
    QPlainTextEdit* QueueMemo() const { return queueMemo_; }
    QTabWidget* Pages() const { return pages_; }
    QLabel* CounterLabel(const QString& caption) const;
    QLabel* TxLight() const { return txLight_; }
    QLabel* RxLight() const { return rxLight_; }
    QCheckBox* AbortBox() const { return abortBox_; }
    QCheckBox* ClosePortBox() const { return closePortBox_; }
    QCheckBox* PauseBox() const { return pauseBox_; }
    QPushButton* ClearButton() const { return clearButton_; }
    QPushButton* DecoderButton() const { return decoderButton_; }
    QPushButton* AnalyzerButton() const { return analyzerButton_; }
    QTimer* MessageTimer() { return &messageTimer_; }

    // Takes the pending lines now (the window does it on its own when told).
    void TakePendingLines();
    // Refreshes counters, lights and the queue page (the message timer does it each second).
    void RefreshDisplay();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildWidgets();
    void Caption();
    void AddLines(QPlainTextEdit* memo, const std::vector<std::string>& lines);
    void PublishPages();
    void OnAbortToggled(bool on);
    void OnClosePortToggled(bool on);
    void OnTimer();
    bool CloseQuery();
    void CloseAnswered(bool yes);
    void CloseRuntime();
    void WaitSteps(const std::function<bool()>& done);

    std::string portName_;
    // Declared before the runtime: the runtime's handler uses them until the runtime is gone.
    // The feeds stay for the port's life; the decoder and analyzer windows come and go.
    std::unique_ptr<TDecoderFeed> decoderFeed_;
    std::unique_ptr<TAnalyzerFeed> analyzerFeed_;
    std::unique_ptr<TDroppedFrameLog> droppedFrames_;
    std::unique_ptr<TMonInfo> runtime_;
    QTimer messageTimer_;
    std::atomic<bool> linesPosted_{false};
    CloseQuestion confirmClose_;
    bool asking_ = false;
    bool confirmed_ = false;   // the operator said yes: the next close goes through
    std::function<void(TMonitorForm*)> closed_;
    int closeWaitSteps_ = 101;
    bool closing_ = false;
    QString caption_;

    QLabel* title_ = nullptr;
    QPlainTextEdit* statusMemo_ = nullptr;
    QPlainTextEdit* errorMemo_ = nullptr;
    QPlainTextEdit* queueMemo_ = nullptr;
    std::array<bool, 3> pageChanged_{true, true, true};  // status, error, queue memo
    QTabWidget* pages_ = nullptr;
    std::vector<std::pair<QString, QLabel*>> counters_;
    QLabel* txLight_ = nullptr;
    QLabel* rxLight_ = nullptr;
    QCheckBox* abortBox_ = nullptr;
    QCheckBox* closePortBox_ = nullptr;
    QCheckBox* pauseBox_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QPushButton* decoderButton_ = nullptr;
    QPushButton* analyzerButton_ = nullptr;
    QPointer<QWidget> decoder_;    // TRLPDecoderForm
    QPointer<QWidget> analyzer_;   // TBertForm
};

} // namespace zk

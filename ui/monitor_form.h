#pragma once
// TMonitorForm: the "Communication Monitor (...)" window of one port. It attaches to the
// port as the server core keeps it (TPortRuntime) and shows its counters, activity lights,
// status and error pages and request queue, and gives its abort, close-port, pause, clear,
// decoder and analyzer controls' commands to the port. The window owns nothing the port
// needs: closing it leaves the port polling, and a port that ends lets the window go.
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/port_runtime.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace zk {

class TMonitorForm final : public QWidget {
    Q_OBJECT
public:
    // Page bounds (the port's pages keep them): at kTrimAt lines the oldest are cut until
    // fewer than kKeepBelow remain.
    static constexpr int kTrimAt = static_cast<int>(TPortPages::kTrimAt);
    static constexpr int kKeepBelow = static_cast<int>(TPortPages::kKeepBelow);

    explicit TMonitorForm(const std::string& portName, QWidget* parent = nullptr);
    ~TMonitorForm() override;

    // Shows `port` (which outlives the window or tells it with `closing`). False for a port
    // without a handler: the caption says "NONE".
    bool Attach(TPortRuntime& port);
    TPortRuntime* Port() const { return port_.data(); }
    TMonInfo* Runtime() const { return port_ ? &port_->Runtime() : nullptr; }
    const std::string& PortName() const { return portName_; }

    // Called once the window lets go of its port (closed, or the port ended).
    void SetDetachedCallback(std::function<void(TMonitorForm*)> detached) { detached_ = std::move(detached); }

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

    // Has the port take its pending lines now and shows its pages (both happen on their own
    // once the event loop turns).
    void TakePendingLines();
    // Refreshes counters, lights and the queue page (the message timer does it each second).
    void RefreshDisplay();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildWidgets();
    void Caption();
    void ShowPages();
    void OnAbortToggled(bool on);
    void OnClosePortToggled(bool on);
    void OnTimer();
    bool CloseQuery();
    void Detach();

    std::string portName_;
    QPointer<TPortRuntime> port_;
    QTimer messageTimer_;
    std::function<void(TMonitorForm*)> detached_;
    QString caption_;

    QLabel* title_ = nullptr;
    QPlainTextEdit* statusMemo_ = nullptr;
    QPlainTextEdit* errorMemo_ = nullptr;
    QPlainTextEdit* queueMemo_ = nullptr;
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

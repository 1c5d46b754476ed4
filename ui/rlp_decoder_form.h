#pragma once
// TRLPDecoderForm: the "RLP Decoder - COMn" window. It shows the decoded lines of its port
// (TDecoderFeed), newest at the top, with a station filter, a pause switch and capture to a
// text file.
//
// The port's worker never waits for this window: lines wait in the feed's bounded queue, the
// window is told once per batch and takes the whole batch on its own thread after a short
// pause, so a busy port costs one repaint per batch, not one per line. When the window falls
// behind, the oldest lines are dropped and a "lines dropped" line says how many.
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include "platform/cloexec_ofstream.h"
#include <functional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zk {

class TDecoderFeed;

class TRLPDecoderForm final : public QWidget {
    Q_OBJECT
public:
    // Memo bounds: at kTrimAt lines the oldest are cut until fewer than kKeepBelow remain.
    static constexpr int kTrimAt = 640;
    static constexpr int kKeepBelow = 512;
    // Lines arriving within this time are shown in one repaint.
    static constexpr int kBatchMs = 50;

    // `feed` outlives the window (the port keeps it); `homeFolder` is where capture files
    // are offered.
    TRLPDecoderForm(TDecoderFeed& feed, const std::string& portName, const std::string& homeFolder,
                    QWidget* parent = nullptr);
    ~TRLPDecoderForm() override;

    // Chooses the capture file; empty: cancelled. The default is the file dialog.
    void SetFileChooser(std::function<QString()> choose) { chooseFile_ = std::move(choose); }
    // Asks whether an existing capture file may be overwritten. The default asks the operator.
    void SetOverwriteQuestion(std::function<bool(const QString&)> ask) { askOverwrite_ = std::move(ask); }

    // Takes the waiting lines now (the window does it on its own when told).
    void TakeLines();
    // The text for "N lines dropped".
    static std::string DroppedText(std::size_t n);

    QPlainTextEdit* StatusMemo() const { return statusMemo_; }
    QPushButton* PauseButton() const { return pauseButton_; }
    QLineEdit* DecodeStationEdit() const { return stationEdit_; }
    QCheckBox* DecodeAllCheckBox() const { return allBox_; }
    QAction* CaptureOn1() const { return captureAction_; }
    QAction* ClearMessages1() const { return clearAction_; }
    bool Capturing() const { return capture_.is_open(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void OnCaptureToggled(bool on);
    void StopCapture();
    QString ChooseFile();

    TDecoderFeed* feed_;
    std::string home_;
    QString savedCaption_;
    QString captureFileName_;
    CloexecOfstream capture_;
    QTimer batch_;
    std::atomic<bool> told_{false};
    std::function<QString()> chooseFile_;
    std::function<bool(const QString&)> askOverwrite_;

    QPlainTextEdit* statusMemo_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QLineEdit* stationEdit_ = nullptr;
    QCheckBox* allBox_ = nullptr;
    QAction* captureAction_ = nullptr;
    QAction* clearAction_ = nullptr;
};

// The date and time in front of a decoder line: month/day/year hours:minutes:seconds with
// the host's separators, as the system writes times everywhere.
QString DecoderStamp();

} // namespace zk

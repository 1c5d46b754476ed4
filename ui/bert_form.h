#pragma once
// TBertForm: the "Protocol Analyzer - COMn" window. A terminal view of the raw bytes the
// port receives and sends, each change of direction on a new line marked "RX: " or "TX: ",
// with lights for the modem lines and capture to a file.
//
// The port's threads never wait for this window: bytes wait in the feed's bounded queue in
// the order they passed the port, the window is told once per batch and draws the batch at
// once. When it falls behind, the oldest blocks are dropped and a "blocks dropped" line
// says how many.
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include "platform/cloexec_ofstream.h"
#include <functional>
#include <map>
#include <string>

#include "protocol/rlp_capture.h"

class QAction;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace zk {

class TAnalyzerFeed;

class TBertForm final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBatchMs = 50;
    static constexpr int kLightsMs = 100;
    // Terminal scroll-back in lines.
    static constexpr int kScrollBack = 2000;
    // A long run in one direction is broken into lines of this many characters, so a byte
    // flood never makes one endless line.
    static constexpr int kLineChars = 128;

    // `feed` outlives the window (the port keeps it). Without a port (`linesDriven` false)
    // the modem lights stay off.
    TBertForm(TAnalyzerFeed& feed, const std::string& portName, const std::string& homeFolder, bool linesDriven,
              QWidget* parent = nullptr);
    ~TBertForm() override;

    // Chooses the capture file; empty: cancelled. The default is the file dialog.
    void SetFileChooser(std::function<QString()> choose) { chooseFile_ = std::move(choose); }

    // Takes the waiting bytes now (the window does it on its own when told).
    void TakeBytes();
    // Reads the lights now (a timer does it while the window is open).
    void RefreshLights();
    static std::string DroppedText(std::size_t blocks);

    QPlainTextEdit* Terminal() const { return terminal_; }
    QLabel* Light(const QString& name) const;
    QAction* KeepHexChars() const { return keepHex_; }
    QAction* PauseAction() const { return pause_; }
    QAction* ClearAction() const { return clear_; }
    QAction* SendTextAction() const { return sendText_; }
    QAction* CaptureAction() const { return capture_; }
    bool Capturing() const { return file_.is_open(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Show(const std::string& text);
    void OnCaptureToggled(bool on);
    void StopCapture();

    TAnalyzerFeed* feed_;
    std::string home_;
    bool linesDriven_;
    std::uint16_t lastDir_ = 2;   // 0 received, 1 sent, 2 none yet
    int column_ = 0;
    QString savedCaption_;
    CloexecOfstream file_;
    QTimer batch_;
    QTimer lights_;
    std::atomic<bool> told_{false};
    std::function<QString()> chooseFile_;

    QPlainTextEdit* terminal_ = nullptr;
    QLineEdit* text_ = nullptr;
    std::map<QString, QLabel*> lightLabels_;
    QAction* keepHex_ = nullptr;
    QAction* pause_ = nullptr;
    QAction* clear_ = nullptr;
    QAction* sendText_ = nullptr;
    QAction* capture_ = nullptr;
};

} // namespace zk

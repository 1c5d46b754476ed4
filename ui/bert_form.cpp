/*
 * Runs the Protocol Analyzer window: it pulls batches of bytes from a TAnalyzerFeed, breaks them
 * into lines marked by direction, and appends them to a terminal view and, while capturing, to a
 * file. The feed's callback runs on the port's threads and only posts one queued start of the
 * single-shot batch timer. TakeBytes clears that told flag and drains the feed. A second timer
 * polls the lights every kLightsMs. Closing drains once more, stops capture and the lights timer,
 * closes the feed and clears feed_, so later calls leave the feed alone.
 */
#include "ui/bert_form.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "dialogue/analyzer_feed.h"

namespace zk {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

const char* const kLights[] = {"TX", "RX", "CTS", "DCD", "DSR", "DTR", "RTS", "ERR", "BRK", "RNG"};

void SetLit(QLabel* light, bool on) {
    // The restyle is skipped when the light already shows that state; while "lit" is unset the
    // light is always styled, so the constructor's first call gives every light its off look.
    if (light->property("lit").isValid() && light->property("lit").toBool() == on) return;
    light->setProperty("lit", on);
    light->setStyleSheet(on ? QStringLiteral("background: lime; border: 1px solid gray; padding: 1px 4px;")
                            : QStringLiteral("background: silver; border: 1px solid gray; padding: 1px 4px;"));
}

} // namespace

std::string TBertForm::DroppedText(std::size_t blocks) { return rlp::DroppedMark(blocks); }

TBertForm::TBertForm(TAnalyzerFeed& feed, const std::string& portName, const std::string& homeFolder,
                     bool linesDriven, QWidget* parent)
    : QWidget(parent, Qt::Window), feed_(&feed), home_(homeFolder), linesDriven_(linesDriven) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Protocol Analyzer - ") + Q(portName));
    setMinimumSize(400, 300);

    auto* outer = new QVBoxLayout(this);
    auto* menuBar = new QMenuBar(this);
    QMenu* display = menuBar->addMenu(QStringLiteral("&Display"));
    keepHex_ = display->addAction(QStringLiteral("&Keep Hex Chars"));
    keepHex_->setCheckable(true);
    display->addSeparator();
    pause_ = display->addAction(QStringLiteral("&Pause"));
    pause_->setCheckable(true);
    pause_->setStatusTip(QStringLiteral("Pause Protocol Analyzer display."));
    clear_ = display->addAction(QStringLiteral("&Clear"));
    clear_->setStatusTip(QStringLiteral("Clear display."));
    QMenu* tools = menuBar->addMenu(QStringLiteral("&Tools"));
    sendText_ = tools->addAction(QStringLiteral("&Send Text"));
    sendText_->setEnabled(false);
    capture_ = tools->addAction(QStringLiteral("&Capture Data"));
    capture_->setCheckable(true);
    capture_->setStatusTip(QStringLiteral("Capture Protocol Analzyer buffer to disk."));
    outer->setMenuBar(menuBar);

    terminal_ = new QPlainTextEdit(this);
    terminal_->setObjectName(QStringLiteral("AdTerminal"));
    terminal_->setReadOnly(true);
    // The view keeps at most kScrollBack (2000) blocks; older lines fall off the top.
    terminal_->setMaximumBlockCount(kScrollBack);
    terminal_->setLineWrapMode(QPlainTextEdit::NoWrap);
    terminal_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    terminal_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: white; color: black; }"));
    outer->addWidget(terminal_, 1);

    auto* lightsRow = new QHBoxLayout;
    for (const char* name : kLights) {
        auto* light = new QLabel(QString::fromLatin1(name), this);
        light->setObjectName(QString::fromLatin1(name));
        light->setAlignment(Qt::AlignCenter);
        SetLit(light, false);
        lightsRow->addWidget(light);
        // Lights are kept by name so RefreshLights and Light can find them; Light returns null for
        // a name not in kLights.
        lightLabels_[QString::fromLatin1(name)] = light;
    }
    lightsRow->addSpacing(10);
    lightsRow->addWidget(new QLabel(QStringLiteral("Text:"), this));
    text_ = new QLineEdit(this);
    text_->setEnabled(false);   // sending text is not offered
    lightsRow->addWidget(text_, 1);
    outer->addLayout(lightsRow);
    resize(560, 380);
    move(0, 0);   // top left corner of the desktop

    // After closeEvent has cleared feed_, toggling Pause does nothing.
    connect(pause_, &QAction::toggled, this, [this](bool on) { feed_ ? feed_->SetPaused(on) : void(); });
    connect(clear_, &QAction::triggered, this, [this] {
        terminal_->clear();
        column_ = 0;
        // With lastDir_ at 2, the next byte starts a new line with its direction mark again.
        lastDir_ = 2;
    });
    connect(capture_, &QAction::toggled, this, &TBertForm::OnCaptureToggled);
    // One told callback leads to one TakeBytes kBatchMs later, so the bytes of that interval are
    // drawn together.
    batch_.setSingleShot(true);
    batch_.setInterval(kBatchMs);
    connect(&batch_, &QTimer::timeout, this, &TBertForm::TakeBytes);
    lights_.setInterval(kLightsMs);
    connect(&lights_, &QTimer::timeout, this, &TBertForm::RefreshLights);
    lights_.start();

    // Runs on the port's threads: a post at most once per batch, never a wait.
    feed_->Open([this] {
        // exchange returns the old value, so only the first callback since the last TakeBytes
        // posts to the GUI thread; the rest return at once.
        if (!told_.exchange(true))
            QMetaObject::invokeMethod(this, [this] {
                // A running timer is left alone, so a post does not push the batch further back.
                if (!batch_.isActive()) batch_.start();
            }, Qt::QueuedConnection);
    });
}

TBertForm::~TBertForm() {
    // The feed is closed first, so its callback can no longer post to a window being destroyed.
    if (feed_) feed_->Close();
    StopCapture();
}

QLabel* TBertForm::Light(const QString& name) const {
    const auto it = lightLabels_.find(name);
    return it == lightLabels_.end() ? nullptr : it->second;
}

void TBertForm::RefreshLights() {
    if (!feed_) return;
    // TX, RX and ERR follow the feed always, and the modem lines only when linesDriven_; DTR and
    // RTS are never lit here.
    const TAnalyzerLights l = feed_->TakeLights();
    SetLit(lightLabels_.at(QStringLiteral("TX")), l.Tx);
    SetLit(lightLabels_.at(QStringLiteral("RX")), l.Rx);
    SetLit(lightLabels_.at(QStringLiteral("ERR")), l.Err);
    SetLit(lightLabels_.at(QStringLiteral("BRK")), linesDriven_ && l.Brk);
    SetLit(lightLabels_.at(QStringLiteral("CTS")), linesDriven_ && l.Cts);
    SetLit(lightLabels_.at(QStringLiteral("DSR")), linesDriven_ && l.Dsr);
    SetLit(lightLabels_.at(QStringLiteral("DCD")), linesDriven_ && l.Dcd);
    SetLit(lightLabels_.at(QStringLiteral("RNG")), linesDriven_ && l.Ring);
}

void TBertForm::TakeBytes() {
    // The flag is cleared before taking, so bytes that arrive during the take post a new batch.
    told_ = false;
    if (!feed_) return;
    auto taken = feed_->TakeItems();
    if (taken.Items.empty() && taken.Dropped == 0) return;
    const rlp::ByteForm form = keepHex_->isChecked() ? rlp::ByteForm::Hex : rlp::ByteForm::Decimal;
    std::string text;
    if (taken.Dropped) {
        text += "\n" + DroppedText(taken.Dropped);
        lastDir_ = 2;   // the next block carries its mark again
    }
    for (const TMsgItem& item : taken.Items) {
        // 1 for sent and 0 for received, compared with lastDir_; 2 never matches, so the first
        // item always gets a mark.
        const std::uint16_t dir = item.Sent ? 1 : 0;
        if (dir != lastDir_) {
            text += '\n';
            text += item.Sent ? rlp::kTxMark : rlp::kRxMark;
            // The column counts the mark, which is "RX: " or "TX: ", four characters.
            column_ = 4;
            lastDir_ = dir;
        }
        for (std::uint8_t b : item.Bytes) {
            // With kLineChars at 128, the byte after the column reaches 128 starts an unmarked
            // line at column 0; the check comes before the byte, so a line can run slightly past
            // 128.
            if (column_ >= kLineChars) {
                text += '\n';
                column_ = 0;
            }
            const std::size_t before = text.size();
            rlp::AppendByteText(text, b, form);
            // The column grows by the characters each byte actually added, since Hex and Decimal
            // text differ in width.
            column_ += static_cast<int>(text.size() - before);
        }
    }
    Show(text);
}

void TBertForm::Show(const std::string& text) {
    // The capture file gets exactly the text shown, flushed after each batch.
    if (file_.is_open()) {
        file_.write(text.data(), static_cast<std::streamsize>(text.size()));
        file_.flush();
    }
    QScrollBar* bar = terminal_->verticalScrollBar();
    // The view follows new text only when it was scrolled to the bottom; otherwise the user's
    // scroll position stays.
    const bool atEnd = bar->value() == bar->maximum();
    QTextCursor end(terminal_->document());
    end.movePosition(QTextCursor::End);
    // The text is 8-bit: bytes 160..255 show as their Latin-1 characters.
    end.insertText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    if (atEnd) bar->setValue(bar->maximum());
}

void TBertForm::OnCaptureToggled(bool on) {
    if (!on) {
        StopCapture();
        return;
    }
    // savedCaption_ is what failure or StopCapture puts back.
    savedCaption_ = windowTitle();
    QString file;
    // A chooser set with SetFileChooser replaces the dialog.
    if (chooseFile_) {
        file = chooseFile_();
    } else {
        QFileDialog dialog(this, QStringLiteral("Select Capture file"), Q(home_),
                           QStringLiteral("Text Files (*.txt);;All Files (*)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QStringLiteral("Txt"));
        dialog.setOption(QFileDialog::DontConfirmOverwrite);   // captures are appended
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            file = dialog.selectedFiles().front();
    }
    // Opened to append, in binary, so the text goes to the file byte for byte.
    if (!file.isEmpty()) file_.open(file.toStdString(), std::ios::out | std::ios::app | std::ios::binary);
    if (!file_.is_open()) {
        // The blocker keeps the unchecking from calling OnCaptureToggled again.
        const QSignalBlocker block(capture_);
        capture_->setChecked(false);
        setWindowTitle(savedCaption_);
        return;
    }
    setWindowTitle(savedCaption_ + QStringLiteral(" - Capturing to ") + file + QStringLiteral("..."));
}

void TBertForm::StopCapture() {
    // Without an open file this returns, so calling it from both closeEvent and the destructor
    // does no harm.
    if (!file_.is_open()) return;
    file_.flush();
    file_.close();
    setWindowTitle(savedCaption_);
    // When the stop comes from closing rather than from the menu, the action is unchecked under a
    // blocker so no toggle fires.
    if (capture_ && capture_->isChecked()) {
        const QSignalBlocker block(capture_);
        capture_->setChecked(false);
    }
}

void TBertForm::closeEvent(QCloseEvent* event) {
    // Waiting bytes are drawn, and captured, before the file closes.
    TakeBytes();
    StopCapture();
    lights_.stop();
    if (feed_) feed_->Close();
    // With feed_ null, the destructor and any timer slot still to run leave the feed untouched.
    feed_ = nullptr;
    event->accept();
}

} // namespace zk

/*
 * Implements the per-port RLP decoder window. The port's worker calls the feed's notice callback,
 * which posts at most one queued request per batch to start a short single-shot timer. TakeLines
 * then drains the feed on the window's thread, writes every line to the capture file if one is
 * open, and puts the newest lines at the top of a memo of bounded size. The pause button and the
 * station controls change the feed directly, and the Options menu opens and closes the capture
 * file. closeEvent drains the feed one last time and detaches from it, so later timer ticks do
 * nothing.
 */
#include "ui/rlp_decoder_form.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "core/text_format.h"
#include "dialogue/decoder_feed.h"

namespace zk {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Does nothing below trimAt blocks. Otherwise it keeps blocks 0 to keepBelow - 2 and removes the
// rest, together with the newline before them. Example: with 640 and 512, a 650-block document is
// cut after block 510, which leaves 511 blocks.
void TrimMemo(QTextDocument* doc, int trimAt, int keepBelow) {
    if (doc->blockCount() < trimAt) return;
    // The newest lines are at the top: cut from the end.
    QTextCursor cut(doc->findBlockByNumber(keepBelow - 2));
    cut.movePosition(QTextCursor::EndOfBlock);
    cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
}

} // namespace

// Example: with '/' and ':' as the host's separators, month 3, day 7 and 9:05:02 give
// "03/07/<year> 09:05:02". Every field is zero-padded, so all stamps have the same width.
QString DecoderStamp() {
    const QDateTime now = QDateTime::currentDateTime();
    const DateTimeSeparators sep = HostDateTimeSeparators();
    const QDate d = now.date();
    const QTime t = now.time();
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(d.month()) + QLatin1Char(sep.date) + two(d.day()) + QLatin1Char(sep.date) +
           QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0')) + QLatin1Char(' ') + two(t.hour()) +
           QLatin1Char(sep.time) + two(t.minute()) + QLatin1Char(sep.time) + two(t.second());
}

std::string TRLPDecoderForm::DroppedText(std::size_t n) { return std::to_string(n) + " lines dropped"; }

TRLPDecoderForm::TRLPDecoderForm(TDecoderFeed& feed, const std::string& portName, const std::string& homeFolder,
                                 QWidget* parent)
    : QWidget(parent, Qt::Window), feed_(&feed), home_(homeFolder) {
    // Deleted on close. closeEvent runs first, so the destructor finds feed_ already null and the
    // capture file closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("RLP Decoder - ") + Q(portName));

    auto* outer = new QVBoxLayout(this);
    auto* menuBar = new QMenuBar(this);
    QMenu* options = menuBar->addMenu(QStringLiteral("&Options"));
    captureAction_ = options->addAction(QStringLiteral("&Capture Data"));
    captureAction_->setObjectName(QStringLiteral("CaptureOn1"));
    captureAction_->setCheckable(true);
    clearAction_ = options->addAction(QStringLiteral("Clear &Messages"));
    clearAction_->setObjectName(QStringLiteral("ClearMessages1"));
    outer->setMenuBar(menuBar);

    auto* controls = new QHBoxLayout;
    pauseButton_ = new QPushButton(QStringLiteral("Pause"), this);
    pauseButton_->setObjectName(QStringLiteral("PauseButton"));
    auto* label = new QLabel(QStringLiteral("Station:"), this);
    stationEdit_ = new QLineEdit(this);
    stationEdit_->setObjectName(QStringLiteral("DecodeStationEdit"));
    stationEdit_->setToolTip(QStringLiteral("Type Station Name"));
    stationEdit_->setStatusTip(
        QStringLiteral("Only RLP messages to or from this Station will be displayed in the RLP Decoder."));
    allBox_ = new QCheckBox(QStringLiteral("All Stations"), this);
    allBox_->setObjectName(QStringLiteral("DecodeAllCheckBox"));
    allBox_->setChecked(true);
    controls->addWidget(pauseButton_);
    controls->addWidget(label);
    controls->addWidget(stationEdit_, 1);   // the edit takes the width up to the box
    controls->addSpacing(10);
    controls->addWidget(allBox_);
    outer->addLayout(controls);

    statusMemo_ = new QPlainTextEdit(this);
    statusMemo_->setObjectName(QStringLiteral("StatusMemo"));
    statusMemo_->setReadOnly(true);
    statusMemo_->setLineWrapMode(QPlainTextEdit::NoWrap);
    statusMemo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    statusMemo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    statusMemo_->setToolTip(QStringLiteral("RLP messages"));
    statusMemo_->setStatusTip(QStringLiteral("Displays all RLP messages transmitted and received on com port."));
    outer->addWidget(statusMemo_, 1);
    resize(620, 400);
    move(0, 0);   // top left corner of the desktop

    batch_.setSingleShot(true);
    batch_.setInterval(kBatchMs);
    connect(&batch_, &QTimer::timeout, this, &TRLPDecoderForm::TakeLines);
    // The new state is read back from the feed, and the caption names what the next click will do.
    connect(pauseButton_, &QPushButton::clicked, this, [this] {
        const bool paused = !feed_->Paused();
        feed_->SetPaused(paused);
        pauseButton_->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    });
    connect(allBox_, &QCheckBox::clicked, this, [this](bool on) {
        // The station is read when the box is cleared; later edits count at the next click.
        if (!on) feed_->SetStationFilter(stationEdit_->text().toStdString());
        feed_->SetAllStations(on);
    });
    connect(clearAction_, &QAction::triggered, statusMemo_, &QPlainTextEdit::clear);
    connect(captureAction_, &QAction::toggled, this, &TRLPDecoderForm::OnCaptureToggled);

    // Runs on the worker: a post at most once per batch, never a wait.
    feed_->Open([this] {
        // exchange returns the previous value, so only the first notice after a TakeLines posts
        // anything; later notices are absorbed until TakeLines resets told_. The queued lambda
        // runs on the window's thread and starts the timer only if it is idle, so lines arriving
        // within kBatchMs share one repaint.
        if (!told_.exchange(true))
            QMetaObject::invokeMethod(this, [this] {
                if (!batch_.isActive()) batch_.start();
            }, Qt::QueuedConnection);
    });
}

TRLPDecoderForm::~TRLPDecoderForm() {
    if (feed_) feed_->Close();
    StopCapture();
}

void TRLPDecoderForm::TakeLines() {
    // Reset before draining, so a notice that arrives during the drain posts again and its lines
    // are not left waiting.
    told_ = false;
    if (!feed_) return;
    auto taken = feed_->TakeLines();
    // A timer tick that finds nothing leaves the memo and the file untouched.
    if (taken.Items.empty() && taken.Dropped == 0) return;
    const QString stamp = DecoderStamp();
    // The file gets the same stamp as the memo, followed by four spaces, and each line ends in
    // ".".
    const std::string fileStamp = stamp.toStdString() + "    ";
    // Oldest first, as they happened: the mark stands where the missing lines were.
    std::vector<std::string> lines;
    lines.reserve(taken.Items.size() + 1);
    if (taken.Dropped) lines.push_back(DroppedText(taken.Dropped));
    for (auto& l : taken.Items) lines.push_back(std::move(l));
    if (capture_.is_open()) {
        for (const auto& l : lines) capture_ << fileStamp << l << ".\n";
        capture_.flush();   // a write error is not the operator's concern here
    }
    QTextDocument* doc = statusMemo_->document();
    TrimMemo(doc, kTrimAt, kKeepBelow);
    // Lines that would be cut again at once are not drawn at all.
    const std::size_t shown = std::min<std::size_t>(lines.size(), kKeepBelow - 1);
    QString text;
    for (std::size_t i = 0; i < shown; ++i)
        text += stamp + QStringLiteral("    ") + Q(lines[lines.size() - 1 - i]) + QStringLiteral(".\n");
    // In an empty document the trailing newline would leave an empty last block. Otherwise it
    // separates the batch from the previous top line.
    if (doc->isEmpty()) text.chop(1);
    QTextCursor top(doc);
    top.movePosition(QTextCursor::Start);
    top.insertText(text);
    while (doc->blockCount() >= kTrimAt) TrimMemo(doc, kTrimAt, kKeepBelow);
    statusMemo_->moveCursor(QTextCursor::Start);
    statusMemo_->ensureCursorVisible();
}

QString TRLPDecoderForm::ChooseFile() {
    // A chooser set with SetFileChooser replaces the dialog entirely.
    if (chooseFile_) return chooseFile_();
    QFileDialog dialog(this, QStringLiteral("Log RLP Messages"), Q(home_),
                       QStringLiteral("Text Files (*.txt);;All Files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setOption(QFileDialog::DontConfirmOverwrite);   // the window asks its own question
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
}

void TRLPDecoderForm::OnCaptureToggled(bool on) {
    if (!on) {
        StopCapture();
        return;
    }
    // Saved before the title changes so that StopCapture can restore it.
    savedCaption_ = windowTitle();
    auto refuse = [this] {
        // Blocking the signal stops the unchecked action from calling OnCaptureToggled again
        // through toggled(false).
        const QSignalBlocker block(captureAction_);
        captureAction_->setChecked(false);
    };
    const QString file = ChooseFile();
    if (file.isEmpty()) return refuse();
    // An existing file is removed only after the operator agrees. A refusal or a failed removal
    // leaves capture off and the action unchecked.
    if (QFile::exists(file)) {
        const QString question = file + QStringLiteral(" exists.  Do you wish to overwrite file?");
        const bool yes = askOverwrite_ ? askOverwrite_(file)
                                       : QMessageBox::question(this, windowTitle(), question) == QMessageBox::Yes;
        if (!yes || !QFile::remove(file)) return refuse();
    }
    capture_.open(file.toStdString(), std::ios::out | std::ios::trunc);
    if (!capture_.is_open()) return refuse();
    captureFileName_ = file;
    setWindowTitle(savedCaption_ + QStringLiteral(" - Capturing to ") + file + QStringLiteral("..."));
}

// Returns at once when no file is open, so it can run from the toggle, from closeEvent and from
// the destructor.
void TRLPDecoderForm::StopCapture() {
    if (!capture_.is_open()) return;
    capture_.flush();
    capture_.close();
    setWindowTitle(savedCaption_);
    // On the close and destructor paths the action is still checked. It is unchecked silently so
    // that toggled does not call back into this method.
    if (captureAction_ && captureAction_->isChecked()) {
        const QSignalBlocker block(captureAction_);
        captureAction_->setChecked(false);
    }
}

void TRLPDecoderForm::closeEvent(QCloseEvent* event) {
    TakeLines();   // what is already here still reaches the capture file
    StopCapture();
    if (feed_) feed_->Close();
    // Once feed_ is null, a later timer tick returns early in TakeLines and the destructor leaves
    // the feed alone.
    feed_ = nullptr;
    event->accept();
}

} // namespace zk

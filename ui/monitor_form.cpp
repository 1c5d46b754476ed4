#include "ui/monitor_form.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "core/setup_records.h"
#include "transport/com_hlr.h"
#include "ui/bert_form.h"
#include "ui/rlp_decoder_form.h"

namespace zk {

// ---------------------------------------------------------------- queue lines

// ---------------------------------------------------------------- window

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

void SetLight(QLabel* light, bool on) {
    light->setStyleSheet(on ? QStringLiteral("background: #20c020; border: 1px solid #404040;")
                            : QStringLiteral("background: #204020; border: 1px solid #404040;"));
    light->setProperty("lit", on);
}

} // namespace

TMonitorForm::TMonitorForm(const std::string& portName, QWidget* parent) : QWidget(parent), portName_(portName) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    caption_ = QStringLiteral("Communication Monitor (") + Q(portName) + QStringLiteral(")");
    setWindowTitle(caption_);
    BuildWidgets();
    messageTimer_.setInterval(1000);
    connect(&messageTimer_, &QTimer::timeout, this, &TMonitorForm::OnTimer);
}

TMonitorForm::~TMonitorForm() {
    messageTimer_.stop();
    if (runtime_) {
        runtime_->Status().SetLinesWaiting({});
        runtime_->Stop();
        if (closed_) closed_(this);
        runtime_.reset();
    }
    if (decoder_) decoder_->close();
    if (analyzer_) analyzer_->close();
}

void TMonitorForm::BuildWidgets() {
    auto* outer = new QVBoxLayout(this);
    title_ = new QLabel(caption_, this);
    title_->setObjectName(QStringLiteral("titlePanel"));
    outer->addWidget(title_);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    statusMemo_ = new QPlainTextEdit(splitter);
    statusMemo_->setObjectName(QStringLiteral("statusMemo"));
    statusMemo_->setReadOnly(true);
    statusMemo_->setMaximumBlockCount(0);

    auto* lower = new QWidget(splitter);
    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);

    auto* counters = new QGridLayout;
    const char* captions[] = {"RX Sent", "RX Total", "RX Bad", "TX Sent", "TX Bad", "TX Repeat"};
    for (int i = 0; i < 6; ++i) {
        auto* caption = new QLabel(QString::fromLatin1(captions[i]), lower);
        auto* value = new QLabel(QStringLiteral("0"), lower);
        value->setObjectName(QString::fromLatin1(captions[i]));
        counters->addWidget(caption, i / 3, (i % 3) * 2);
        counters->addWidget(value, i / 3, (i % 3) * 2 + 1);
        counters_.emplace_back(QString::fromLatin1(captions[i]), value);
    }
    txLight_ = new QLabel(QStringLiteral("TX"), lower);
    rxLight_ = new QLabel(QStringLiteral("RX"), lower);
    SetLight(txLight_, false);
    SetLight(rxLight_, false);
    counters->addWidget(txLight_, 0, 6);
    counters->addWidget(rxLight_, 1, 6);
    lowerLayout->addLayout(counters);

    auto* controls = new QHBoxLayout;
    abortBox_ = new QCheckBox(QStringLiteral("&Abort Control"), lower);
    closePortBox_ = new QCheckBox(QStringLiteral("Close Port"), lower);
    pauseBox_ = new QCheckBox(QStringLiteral("&Pause Status"), lower);
    clearButton_ = new QPushButton(QStringLiteral("Clear"), lower);
    decoderButton_ = new QPushButton(QStringLiteral("RLP Decoder"), lower);
    analyzerButton_ = new QPushButton(QStringLiteral("Protocol &Analyzer"), lower);
    for (QWidget* w : std::initializer_list<QWidget*>{abortBox_, closePortBox_, pauseBox_, clearButton_,
                                                      decoderButton_, analyzerButton_})
        controls->addWidget(w);
    lowerLayout->addLayout(controls);

    pages_ = new QTabWidget(lower);
    errorMemo_ = new QPlainTextEdit(pages_);
    errorMemo_->setObjectName(QStringLiteral("errorMemo"));
    errorMemo_->setReadOnly(true);
    queueMemo_ = new QPlainTextEdit(pages_);
    queueMemo_->setObjectName(QStringLiteral("queueMemo"));
    queueMemo_->setReadOnly(true);
    pages_->addTab(errorMemo_, QStringLiteral("Error Messages"));
    pages_->addTab(queueMemo_, QStringLiteral("Message Que"));
    pages_->setCurrentWidget(queueMemo_);
    lowerLayout->addWidget(pages_);

    splitter->addWidget(statusMemo_);
    // The port's page texts (COMINFO STATUS/ERROR/MESSAGE) are made again only after a change.
    QPlainTextEdit* memos[] = {statusMemo_, errorMemo_, queueMemo_};
    for (std::size_t i = 0; i < pageChanged_.size(); ++i)
        connect(memos[i]->document(), &QTextDocument::contentsChanged, this, [this, i] { pageChanged_[i] = true; });
    splitter->addWidget(lower);
    // The status memo takes 44 % of the height below the title.
    splitter->setStretchFactor(0, 44);
    splitter->setStretchFactor(1, 56);
    outer->addWidget(splitter);
    resize(640, 480);

    connect(abortBox_, &QCheckBox::toggled, this, &TMonitorForm::OnAbortToggled);
    connect(closePortBox_, &QCheckBox::toggled, this, &TMonitorForm::OnClosePortToggled);
    connect(pauseBox_, &QCheckBox::toggled, this, [this](bool on) {
        if (runtime_) runtime_->Status().SetPaused(on);
    });
    connect(clearButton_, &QPushButton::clicked, this, [this] {
        if (runtime_) runtime_->Status().ResetCounters();
        RefreshDisplay();
    });
    connect(decoderButton_, &QPushButton::clicked, this, [this] { ShowDecoder(true); });
    connect(analyzerButton_, &QPushButton::clicked, this, [this] { ShowAnalyzer(true); });
}

bool TMonitorForm::Initialize(TMonInfoConfig config) {
    config.PortName = portName_;
    return Initialize(std::make_unique<TMonInfo>(std::move(config)));
}

bool TMonitorForm::Initialize(std::unique_ptr<TMonInfo> runtime) {
    runtime_ = std::move(runtime);
    if (!runtime_ || !runtime_->HasHandler()) {
        caption_ = QStringLiteral("Communication Monitor (NONE)");
        setWindowTitle(caption_);
        title_->setText(caption_);
        runtime_.reset();
        return false;
    }
    runtime_->Status().SetLinesWaiting([this] {
        // Runs on the worker: only a post, at most one outstanding.
        if (!linesPosted_.exchange(true))
            QMetaObject::invokeMethod(this, [this] { TakePendingLines(); }, Qt::QueuedConnection);
    });
    if (TRLPHlr* h = runtime_->Hlr()) {
        h->RxBytes = 0;
        h->TxBytes = 0;
        decoderFeed_ = std::make_unique<TDecoderFeed>(portName_, runtime_->DataDB());
        analyzerFeed_ = std::make_unique<TAnalyzerFeed>();
        droppedFrames_ = std::make_unique<TDroppedFrameLog>(runtime_->Status(), decoderFeed_.get());
        h->SetDecoder(droppedFrames_.get());
    }
    Caption();
    runtime_->Status().ResetCounters();
    RefreshDisplay();
    messageTimer_.start();
    runtime_->Start();
    return true;
}

void TMonitorForm::Caption() {
    const TRLPHlr* h = runtime_ ? runtime_->Hlr() : nullptr;
    const QString port = Q(portName_);
    QString text = QStringLiteral("Communication Monitor (NONE)");
    if (h) {
        const QString com = QString::number(h->ComNumber);
        switch (h->PortType) {
        case kPortDirect: text = QStringLiteral("Communication Monitor (%1:Direct:%2)").arg(port, com); break;
        case kPortRadio: text = QStringLiteral("Communication Monitor (%1:Radio:%2)").arg(port, com); break;
        case kPortModem: text = QStringLiteral("Communication Monitor (%1:Modem:%2)").arg(port, com); break;
        case kPortVirtual:
            text = QStringLiteral("Communication Monitor (Port %1:%2)").arg(port, Q(h->Setup.Protocol).toUpper());
            break;
        default: break;
        }
    }
    caption_ = text;
    setWindowTitle(caption_);
    title_->setText(caption_);
}

QLabel* TMonitorForm::CounterLabel(const QString& caption) const {
    for (const auto& [name, label] : counters_)
        if (name == caption) return label;
    return nullptr;
}

void TMonitorForm::AddLines(QPlainTextEdit* memo, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    QTextDocument* doc = memo->document();
    if (doc->blockCount() >= kTrimAt) {
        // The newest lines are at the top: cut from the end.
        QTextCursor cut(doc->findBlockByNumber(kKeepBelow - 2));
        cut.movePosition(QTextCursor::EndOfBlock);
        cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    QString text;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        text += stamp + QStringLiteral("    ") + Q(*it) + QStringLiteral(".\n");
    QTextCursor top(doc);
    top.movePosition(QTextCursor::Start);
    if (doc->isEmpty()) text.chop(1);
    top.insertText(text);
    // A burst of lines can pass the bound in one go.
    while (doc->blockCount() >= kTrimAt) {
        QTextCursor cut(doc->findBlockByNumber(kKeepBelow - 2));
        cut.movePosition(QTextCursor::EndOfBlock);
        cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    memo->moveCursor(QTextCursor::Start);
}

void TMonitorForm::TakePendingLines() {
    linesPosted_ = false;
    if (!runtime_) return;
    AddLines(statusMemo_, runtime_->Status().TakeStatusLines());
    AddLines(errorMemo_, runtime_->Status().TakeErrorLines());
}

void TMonitorForm::RefreshDisplay() {
    if (!runtime_) return;
    const TPortCounters c = runtime_->Status().Counters();
    const std::uint32_t values[] = {c.RxCount, c.RxTotal, c.RxBad, c.TxCount, c.TxBad, c.TxRepeat};
    for (std::size_t i = 0; i < counters_.size(); ++i) counters_[i].second->setText(QString::number(values[i]));
    const bool lightsOff = runtime_->AbortState();
    SetLight(txLight_, c.TxLight && !lightsOff);
    SetLight(rxLight_, c.RxLight && !lightsOff);
    if (auto lines = runtime_->QueueLines().TakeChanged()) {
        QStringList shown;
        const std::size_t limit = lines->size() >= static_cast<std::size_t>(kTrimAt) ? kKeepBelow - 1 : lines->size();
        for (std::size_t i = 0; i < limit; ++i) shown << Q((*lines)[i]);
        queueMemo_->setPlainText(shown.join(QLatin1Char('\n')));
    }
    PublishPages();
}

void TMonitorForm::PublishPages() {
    if (!runtime_) return;
    QPlainTextEdit* memos[] = {statusMemo_, errorMemo_, queueMemo_};
    for (std::size_t i = 0; i < pageChanged_.size(); ++i) {
        if (!pageChanged_[i]) continue;
        pageChanged_[i] = false;
        std::string text;
        const QTextDocument* document = memos[i]->document();
        if (!document->isEmpty())
            for (QTextBlock b = document->begin(); b.isValid(); b = b.next()) text += b.text().toStdString() + "\r\n";
        runtime_->SetPageText(static_cast<int>(i), std::move(text));
    }
}

void TMonitorForm::OnTimer() {
    if (!runtime_) return;
    TakePendingLines();
    RefreshDisplay();
}

void TMonitorForm::SetAbortChecked(bool on) { abortBox_->setChecked(on); }
bool TMonitorForm::AbortChecked() const { return abortBox_->isChecked(); }

void TMonitorForm::OnAbortToggled(bool on) {
    if (!runtime_) return;
    runtime_->SetAbort(on);
    RefreshDisplay();
}

void TMonitorForm::OnClosePortToggled(bool on) {
    if (!runtime_ || !runtime_->Hlr()) return;
    TRLPHlr* h = runtime_->Hlr();
    if (on) {
        runtime_->Status().Trace("Closing port..");
        // Aborting first ends whatever read the worker is in, so the lock comes at once.
        abortBox_->setChecked(true);
        {
            TSmartLock lock(runtime_->Worker().ProcessingLock());
            h->ClosePort();
        }
        title_->setStyleSheet(QStringLiteral("color: red;"));
        runtime_->Status().Trace("PORT CLOSED..");
    } else {
        runtime_->Status().Trace("Reopening port..");
        {
            TSmartLock lock(runtime_->Worker().ProcessingLock());
            h->OpenPort();
        }
        abortBox_->setChecked(false);
        title_->setStyleSheet(QString());
        runtime_->Status().Trace("Port reopened..");
    }
}

void TMonitorForm::ShowDecoder(bool on) {
    if (on && !decoder_) {
        if (!runtime_ || !decoderFeed_) return;
        decoder_ = new TRLPDecoderForm(*decoderFeed_, portName_, runtime_->HomeFolder());
        decoder_->show();
    } else if (!on && decoder_) {
        decoder_->close();
    }
}

void TMonitorForm::ShowAnalyzer(bool on) {
    if (on && !analyzer_) {
        TRLPHlr* h = runtime_ ? runtime_->Hlr() : nullptr;
        if (!h || !analyzerFeed_) return;
        // Only serial lines have modem lines to light.
        const bool serial = h->Port && h->Capabilities().SerialLine;
        analyzer_ = new TBertForm(*analyzerFeed_, portName_, runtime_->HomeFolder(), serial);
        // The handler shows its bytes to the feed only while a window is there: sampling the
        // modem lines on every read costs a system call.
        h->SetAnalyzer(analyzerFeed_.get());
        QObject* window = analyzer_;
        connect(window, &QObject::destroyed, this, [this, window] {
            // A window opened again meanwhile keeps the feed.
            if (analyzer_ && analyzer_ != window) return;
            if (runtime_ && runtime_->Hlr()) runtime_->Hlr()->SetAnalyzer(nullptr);
        });
        analyzer_->show();
    } else if (!on && analyzer_) {
        analyzer_->close();
    }
}

void TMonitorForm::SetTracing(bool on, const std::string& logFolder) {
    if (!runtime_) return;
    runtime_->SetTracing(on, logFolder.empty() ? std::string() : logFolder + portName_ + "Debug.LOG");
}

void TMonitorForm::WaitSteps(const std::function<bool()>& done) {
    for (int i = 0; i < closeWaitSteps_ && !done(); ++i) {
        if (runtime_) runtime_->WakeWorker();
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

bool TMonitorForm::CloseQuery() {
    // The port is aborted only once the operator agreed: a "no" leaves it running as it was.
    abortBox_->setChecked(true);   // everything on the port ends
    if (decoder_ && !decoder_->close()) {
        errorMemo_->appendPlainText(
            QStringLiteral("Error 713: Unable to close RLP Decoder window for %1. Please close manually").arg(Q(portName_)));
        return false;
    }
    if (analyzer_ && !analyzer_->close()) {
        errorMemo_->appendPlainText(
            QStringLiteral("Error 714: Unable to close Protocol Analyzer window for %1. Please close manually")
                .arg(Q(portName_)));
        return false;
    }
    return true;
}

void TMonitorForm::CloseRuntime() {
    if (!runtime_) return;
    if (runtime_->Queue().Count() > 0) {
        setWindowTitle(caption_ + QStringLiteral(" - Clearing message queue..."));
        if (parentWidget()) parentWidget()->setWindowTitle(windowTitle());
        WaitSteps([this] { return runtime_->Queue().Count() == 0; });
        setWindowTitle(caption_);
        if (parentWidget()) parentWidget()->setWindowTitle(caption_);
    }
    messageTimer_.stop();
    if (TRLPHlr* h = runtime_->Hlr()) {
        bool closed = false;
        {
            TSmartLock lock(runtime_->Worker().ProcessingLock());
            closed = h->ClosePort();
        }
        if (!closed) WaitSteps([h] { return !h->IsOpen(); });
    }
    runtime_->Stop();
    TakePendingLines();
    runtime_->Status().SetLinesWaiting({});
    if (closed_) closed_(this);
    runtime_.reset();
}

void TMonitorForm::CloseAnswered(bool yes) {
    asking_ = false;
    if (!yes) return;
    confirmed_ = true;
    // In the main window the frame around the monitor is what closes (and frees it).
    if (parentWidget()) parentWidget()->close();
    else close();
    if (!closing_) confirmed_ = false;   // a decoder or analyzer window kept it open
}

void TMonitorForm::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->accept();
        return;
    }
    if (confirmClose_ && !confirmed_) {
        event->ignore();
        if (asking_) return;   // the question is already on screen
        QPointer<TMonitorForm> self(this);
        asking_ = true;
        if (confirmClose_([self](bool yes) {
                if (self) self->CloseAnswered(yes);
            }))
            return;
        asking_ = false;       // no question wanted: the program closes the window
        event->accept();
    }
    if (!CloseQuery()) {
        event->ignore();
        return;
    }
    closing_ = true;
    CloseRuntime();
    event->accept();
}

} // namespace zk

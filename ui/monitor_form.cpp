/*
 * Shows one port's communication monitor: its status and error pages, six traffic counters with TX
 * and RX lights, and its message queue. Checkboxes and buttons abort the port, close it, pause its
 * status, clear its counters, and open the RLP decoder and protocol analyzer windows. Attach ties
 * the form to a TPortRuntime by connecting its linesAdded and closing signals and starting a
 * one-second timer, which pulls pending lines and refreshes the counters and the queue. Detach
 * undoes this and then calls detached_. It runs before each Attach, on the port's closing, on
 * closeEvent and in the destructor. A close is refused while the decoder or analyzer window will
 * not close.
 */
#include "ui/monitor_form.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalBlocker>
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

// The light is a label drawn bright green when on and dark green when off, and the "lit" property
// keeps the state apart from the style sheet.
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
    // The interval is set here, but the timer only starts in Attach once a port is connected, and
    // Detach stops it.
    messageTimer_.setInterval(1000);
    connect(&messageTimer_, &QTimer::timeout, this, &TMonitorForm::OnTimer);
}

TMonitorForm::~TMonitorForm() {
    messageTimer_.stop();
    // The decoder and analyzer are closed before Detach, which turns off the analyzer's byte feed
    // while port_ is still set.
    if (decoder_) decoder_->close();
    if (analyzer_) analyzer_->close();
    Detach();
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
    // A block count of 0 sets no line limit; ShowPages replaces the whole text each time instead.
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
        // Index i goes to row i / 3 and to the column pair (i % 3) * 2. For example, "TX Bad" (i
        // 4) sits in row 1, with its caption in column 2 and its value in column 3. counters_
        // keeps this order, which the values array in RefreshDisplay must match.
        counters->addWidget(caption, i / 3, (i % 3) * 2);
        counters->addWidget(value, i / 3, (i % 3) * 2 + 1);
        counters_.emplace_back(QString::fromLatin1(captions[i]), value);
    }
    txLight_ = new QLabel(QStringLiteral("TX"), lower);
    rxLight_ = new QLabel(QStringLiteral("RX"), lower);
    SetLight(txLight_, false);
    SetLight(rxLight_, false);
    // The lights take column 6, to the right of the three caption and value pairs in columns 0 to
    // 5.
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
    splitter->addWidget(lower);
    // The status memo takes 44 % of the height below the title.
    splitter->setStretchFactor(0, 44);
    splitter->setStretchFactor(1, 56);
    outer->addWidget(splitter);
    resize(640, 480);

    connect(abortBox_, &QCheckBox::toggled, this, &TMonitorForm::OnAbortToggled);
    connect(closePortBox_, &QCheckBox::toggled, this, &TMonitorForm::OnClosePortToggled);
    // Pause and Clear act only while a port is attached. Clear refreshes at once so that the
    // zeroed counters show without waiting for the timer.
    connect(pauseBox_, &QCheckBox::toggled, this, [this](bool on) {
        if (port_) port_->SetPaused(on);
    });
    connect(clearButton_, &QPushButton::clicked, this, [this] {
        if (port_) port_->ResetCounters();
        RefreshDisplay();
    });
    connect(decoderButton_, &QPushButton::clicked, this, [this] { ShowDecoder(true); });
    connect(analyzerButton_, &QPushButton::clicked, this, [this] { ShowAnalyzer(true); });
}

bool TMonitorForm::Attach(TPortRuntime& port) {
    // Detaching first drops any earlier port's connections. A port without a handler leaves the
    // form detached, with the NONE caption, no timer running, and a false result.
    Detach();
    if (!port.HasHandler()) {
        caption_ = QStringLiteral("Communication Monitor (NONE)");
        setWindowTitle(caption_);
        title_->setText(caption_);
        return false;
    }
    port_ = &port;
    // linesAdded repaints the status and error pages at once, in addition to the timer's regular
    // pull.
    connect(&port, &TPortRuntime::linesAdded, this, &TMonitorForm::ShowPages);
    connect(&port, &TPortRuntime::closing, this, [this] {
        // The decoder and analyzer read the port's feeds, which end with it: they go now, not
        // at the next turn of the event loop.
        for (QPointer<QWidget>* w : {&decoder_, &analyzer_})
            if (*w) {
                (*w)->close();
                // Deleting rather than just closing makes the QPointer read null, so later checks
                // of decoder_ and analyzer_ see no window.
                delete w->data();
            }
        Detach();
    });
    Caption();
    // port_ is already set here, so if a box's state changes, its toggled handler passes that same
    // state back to the port.
    closePortBox_->setChecked(port.PortClosed());
    abortBox_->setChecked(port.Runtime().AbortState());
    ShowPages();
    RefreshDisplay();
    messageTimer_.start();
    return true;
}

void TMonitorForm::Detach() {
    if (!port_) return;
    messageTimer_.stop();
    // Disconnecting every signal from the port to this form keeps linesAdded and closing from
    // reaching a detached form.
    disconnect(port_, nullptr, this, nullptr);
    if (analyzer_) port_->ShowBytesToAnalyzer(false);
    port_ = nullptr;
    // detached_ runs last, after port_ is null, so it sees the form already without a port.
    if (detached_) detached_(this);
}

void TMonitorForm::Caption() {
    // Without a handler record the caption reads NONE, and an unknown port type also leaves it as
    // NONE.
    const TRLPHlr* h = port_ ? port_->Runtime().Hlr() : nullptr;
    const QString port = Q(portName_);
    QString text = QStringLiteral("Communication Monitor (NONE)");
    if (h) {
        const QString com = QString::number(h->ComNumber);
        switch (h->PortType) {
        case kPortDirect: text = QStringLiteral("Communication Monitor (%1:Direct:%2)").arg(port, com); break;
        case kPortRadio: text = QStringLiteral("Communication Monitor (%1:Radio:%2)").arg(port, com); break;
        case kPortModem: text = QStringLiteral("Communication Monitor (%1:Modem:%2)").arg(port, com); break;
        case kPortVirtual:
            // A virtual port shows the protocol from its setup in upper case instead of a COM
            // number.
            text = QStringLiteral("Communication Monitor (Port %1:%2)").arg(port, Q(h->Setup.Protocol).toUpper());
            break;
        default: break;
        }
    }
    caption_ = text;
    setWindowTitle(caption_);
    title_->setText(caption_);
}

// Searches the six captions in order and returns null when none matches.
QLabel* TMonitorForm::CounterLabel(const QString& caption) const {
    for (const auto& [name, label] : counters_)
        if (name == caption) return label;
    return nullptr;
}

void TMonitorForm::ShowPages() {
    if (!port_) return;
    const TPortPages& pages = port_->Runtime().Pages();
    // Only the status and error pages are rebuilt from the port's lines here; the queue page is
    // filled by RefreshDisplay.
    const std::pair<QPlainTextEdit*, TPortPage> shown[] = {{statusMemo_, TPortPage::Status},
                                                           {errorMemo_, TPortPage::Error}};
    for (const auto& [memo, page] : shown) {
        QStringList lines;
        for (const std::string& line : pages.Lines(page)) lines << Q(line);
        memo->setPlainText(lines.join(QLatin1Char('\n')));
        // The cursor goes back to the start, so the memo shows its first line after each rebuild.
        memo->moveCursor(QTextCursor::Start);
    }
}

void TMonitorForm::TakePendingLines() {
    if (!port_) return;
    // The port takes its pending lines first, so the pages rebuilt next include them.
    port_->TakeLines();
    ShowPages();
}

void TMonitorForm::RefreshDisplay() {
    if (!port_) return;
    TMonInfo& runtime = port_->Runtime();
    const TPortCounters c = runtime.Status().Counters();
    // The order matches the captions in BuildWidgets: RX Sent, RX Total, RX Bad, TX Sent, TX Bad,
    // TX Repeat.
    const std::uint32_t values[] = {c.RxCount, c.RxTotal, c.RxBad, c.TxCount, c.TxBad, c.TxRepeat};
    for (std::size_t i = 0; i < counters_.size(); ++i) counters_[i].second->setText(QString::number(values[i]));
    // While the port is in abort, both lights stay dark whatever the counters say.
    const bool lightsOff = runtime.AbortState();
    SetLight(txLight_, c.TxLight && !lightsOff);
    SetLight(rxLight_, c.RxLight && !lightsOff);
    // When TakeChanged yields nothing, the queue memo keeps its text untouched.
    if (auto lines = runtime.QueueLines().TakeChanged()) {
        QStringList shown;
        // A list of kTrimAt lines or more shows only its first kKeepBelow - 1 lines, while a
        // shorter list shows in full.
        const std::size_t limit = lines->size() >= static_cast<std::size_t>(kTrimAt) ? kKeepBelow - 1 : lines->size();
        for (std::size_t i = 0; i < limit; ++i) shown << Q((*lines)[i]);
        queueMemo_->setPlainText(shown.join(QLatin1Char('\n')));
    }
}

void TMonitorForm::OnTimer() {
    if (!port_) return;
    TakePendingLines();
    RefreshDisplay();
}

void TMonitorForm::SetAbortChecked(bool on) { abortBox_->setChecked(on); }
bool TMonitorForm::AbortChecked() const { return abortBox_->isChecked(); }

void TMonitorForm::OnAbortToggled(bool on) {
    if (!port_) return;
    port_->SetAbort(on);
    // The refresh shows the lights going dark, or lighting again, as soon as the abort changes.
    RefreshDisplay();
}

void TMonitorForm::OnClosePortToggled(bool on) {
    if (!port_) return;
    port_->SetPortClosed(on);
    {
        // The port aborted (or ended its abort) with the close: the box only shows it.
        const QSignalBlocker quiet(abortBox_);
        // With the blocker in place, setting the box does not run OnAbortToggled, which would hand
        // the state back to the port a second time.
        abortBox_->setChecked(port_->Runtime().AbortState());
    }
    // The title turns red while the port is closed.
    title_->setStyleSheet(on ? QStringLiteral("color: red;") : QString());
    RefreshDisplay();
}

void TMonitorForm::ShowDecoder(bool on) {
    if (on && !decoder_) {
        // The decoder opens only for an attached port that offers a decoder feed; otherwise the
        // click does nothing.
        if (!port_ || !port_->DecoderFeed()) return;
        // The decoder has no parent, so it is a top-level window, and decoder_ reads null once it
        // is deleted.
        decoder_ = new TRLPDecoderForm(*port_->DecoderFeed(), portName_, port_->Runtime().HomeFolder());
        decoder_->show();
    } else if (!on && decoder_) {
        decoder_->close();
    }
}

void TMonitorForm::ShowAnalyzer(bool on) {
    if (on && !analyzer_) {
        TRLPHlr* h = port_ ? port_->Runtime().Hlr() : nullptr;
        if (!h || !port_->AnalyzerFeed()) return;
        // Only serial lines have modem lines to light.
        const bool serial = h->Port && h->Capabilities().SerialLine;
        analyzer_ = new TBertForm(*port_->AnalyzerFeed(), portName_, port_->Runtime().HomeFolder(), serial);
        // The port starts sending bytes to the analyzer as it opens, and the destroyed handler
        // below turns this off again.
        port_->ShowBytesToAnalyzer(true);
        QObject* window = analyzer_;
        // window is captured by value so the handler can tell this window apart from one opened
        // later.
        connect(window, &QObject::destroyed, this, [this, window] {
            // A window opened again meanwhile keeps the feed.
            if (analyzer_ && analyzer_ != window) return;
            if (port_) port_->ShowBytesToAnalyzer(false);
        });
        analyzer_->show();
    } else if (!on && analyzer_) {
        analyzer_->close();
    }
}

// Returns false after writing a line to the port's status log when the decoder or analyzer refuses
// to close, and closeEvent then ignores the close.
bool TMonitorForm::CloseQuery() {
    // Only the window goes; the port polls on. Its decoder and analyzer windows go with it.
    const auto refuse = [this](const std::string& line) {
        // Without a port the refusal still stands; it is just not logged.
        if (port_) {
            port_->Runtime().Status().Log(line);
            TakePendingLines();
        }
        return false;
    };
    // The decoder is asked first, and if it refuses, the analyzer is left open.
    if (decoder_ && !decoder_->close())
        return refuse("Error 713: Unable to close RLP Decoder window for " + portName_ + ". Please close manually");
    if (analyzer_ && !analyzer_->close())
        return refuse("Error 714: Unable to close Protocol Analyzer window for " + portName_ +
                      ". Please close manually");
    return true;
}

void TMonitorForm::closeEvent(QCloseEvent* event) {
    if (!CloseQuery()) {
        event->ignore();
        return;
    }
    // Detach comes only after both child windows have closed, so the port keeps polling but no
    // longer feeds this form.
    Detach();
    event->accept();
}

} // namespace zk

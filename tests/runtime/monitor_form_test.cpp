// The Communication Monitor window attached to a port with its real worker thread, on the
// offscreen platform, against the station simulator on a real pty.
#include <QCheckBox>
#include <QPointer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QtTest>

#include <atomic>
#include <thread>

#include "app/port_runtime.h"
#include "frontends/port_registry.h"
#include "tests/runtime/station_thread.h"
#include "ui/bert_form.h"
#include "ui/monitor_form.h"
#include "ui/rlp_decoder_form.h"

using namespace zk;
using namespace zk::test;

// Each slot builds its own Site, port runtime and window, so no state carries over between slots.
// Every slot that starts the port attaches the window before calling Start.
class MonitorFormTest : public QObject {
    Q_OBJECT

    struct Site : ThreadedStationSite {
        // The window titles expected below, "COM7:Direct:7", come from this site's port.
        Site() : ThreadedStationSite("COM7", 7, {"ST1", "ST2", "ST9"}) {}
    };

private slots:
    // One poll of ST1 through the attached window, checked three ways: in the data items, in the
    // window's counters, and in the registry's GetPortInfo answers for the same runtime.
    void pollShowsInCountersAndPortInfo() {
        Site site;
        TPortRuntime port(site.Config());
        TMonitorForm form("COM7");
        QVERIFY(form.Attach(port));
        port.Start();
        QCOMPARE(form.windowTitle(), QStringLiteral("Communication Monitor (COM7:Direct:7)"));
        TPortRegistry registry;
        // Registering the window's runtime lets the registry read the same counters and pages the
        // form shows.
        registry.Register(*form.Runtime());

        {
            // The port's executor runs the pass the enqueue posts as soon as it can: holding
            // the processing lock keeps it back until the queued status has been seen.
            TSmartLock holdPasses(form.Runtime()->Worker().ProcessingLock());
            site.Enqueue(*form.Runtime(), "ST1");
            QCOMPARE(site.Control("POLL,ST1,CURRENT"), std::string("8"));
        }
        // The lock is released at the end of the block above; only then can the pass run and the
        // poll reach 1.
        QTRY_COMPARE_WITH_TIMEOUT(site.Control("POLL,ST1,CURRENT"), std::string("1"), 10000);
        QVERIFY(site.Data("ST1.STAGE") != "<none>");
        QVERIFY(site.Data("$CURRENT").find("ST1.STAGE,") != std::string::npos);
        QVERIFY(site.Data("$LASTUPDATE").find(",ST1") != std::string::npos);

        form.RefreshDisplay();
        QCOMPARE(form.CounterLabel("RX Sent")->text(), QStringLiteral("1"));
        // Port names are looked up regardless of case. A port that is not registered, COM8, gives
        // an empty string.
        QCOMPARE(registry.GetPortInfo("com7", "RXCOUNT"), std::string("1"));
        QCOMPARE(QString::fromStdString(registry.GetPortInfo("COM7", "TXCOUNT")), form.CounterLabel("TX Sent")->text());
        QCOMPARE(registry.GetPortInfo("COM8", "RXCOUNT"), std::string());

        // The status page shows the worker's lines and GetPortInfo gives them back.
        QTRY_VERIFY_WITH_TIMEOUT(!form.StatusMemo()->toPlainText().isEmpty(), 5000);
        form.RefreshDisplay();
        const std::string status = registry.GetPortInfo("COM7", "STATUS");
        // STATUS joins the lines with CRLF. Its first line must equal the memo's first block, the
        // newest line.
        QVERIFY(status.find("\r\n") != std::string::npos);
        QCOMPARE(QString::fromStdString(status.substr(0, status.find("\r\n"))),
                 form.StatusMemo()->document()->firstBlock().text());

        // Clear resets the counters behind both the window and the registry, so both read 0.
        form.ClearButton()->click();
        QCOMPARE(form.CounterLabel("RX Sent")->text(), QStringLiteral("0"));
        QCOMPARE(registry.GetPortInfo("COM7", "RXCOUNT"), std::string("0"));
    }

    void theMessageTimerWakesTheWorkerEverySecond() {
        Site site;
        TPortRuntime port(site.Config());
        TMonitorForm form("COM7");
        QVERIFY(form.Attach(port));
        port.Start();
        // The window's one-second timer is what drives extra worker passes. The pass count must
        // rise within 5 s with no poll queued.
        QVERIFY(form.MessageTimer()->isActive());
        QCOMPARE(form.MessageTimer()->interval(), 1000);
        const auto before = form.Runtime()->Worker().Passes();
        QTRY_VERIFY_WITH_TIMEOUT(form.Runtime()->Worker().Passes() > before, 5000);
    }

    void linesAreKeptWhileTheWindowIsBusyAndTrimmed() {
        Site site;
        TPortRuntime port(site.Config());
        TMonitorForm form("COM7");
        QVERIFY(form.Attach(port));
        port.Start();
        form.StatusMemo()->clear();
        // The window does not run its event loop meanwhile: nothing may be lost or block.
        for (int i = 0; i < 100; ++i) form.Runtime()->Status().Trace("line " + std::to_string(i));
        form.TakePendingLines();
        const QString text = form.StatusMemo()->toPlainText();
        for (int i = 0; i < 100; ++i) QVERIFY(text.contains(QStringLiteral("    line %1.").arg(i)));
        QVERIFY(form.StatusMemo()->document()->firstBlock().text().endsWith(QStringLiteral("line 99.")));

        // Seven hundred error lines push the error memo past its limit. The memo must be trimmed
        // below kTrimAt but keep at least kKeepBelow - 1 blocks, with error 699 still first.
        for (int i = 0; i < 700; ++i) form.Runtime()->Status().Log("error " + std::to_string(i));
        form.TakePendingLines();
        const int blocks = form.ErrorMemo()->document()->blockCount();
        QVERIFY2(blocks < TMonitorForm::kTrimAt && blocks >= TMonitorForm::kKeepBelow - 1, qPrintable(QString::number(blocks)));
        QVERIFY(form.ErrorMemo()->document()->firstBlock().text().endsWith(QStringLiteral("error 699.")));
    }

    // The abort box sets the runtime's AbortState. Closing the window must leave both that state
    // and the queued requests untouched.
    void queuePageAbortAndClosingWithQueuedRequests() {
        Site site;
        auto port = std::make_unique<TPortRuntime>(site.Config());
        TMonitorForm form("COM7");
        QVERIFY(form.Attach(*port));
        port->Start();
        TMonInfo* mon = form.Runtime();
        form.AbortBox()->setChecked(true);
        QVERIFY(mon->AbortState());
        QVERIFY(!form.TxLight()->property("lit").toBool());

        {
            // The worker waits meanwhile: it would fail the aborted requests at once.
            TSmartLock hold(mon->Worker().ProcessingLock());
            for (const char* s : {"ST1", "ST2", "ST9"}) site.Enqueue(*mon, s);
            form.RefreshDisplay();
            // One block per queued request: the three enqueues give three lines on the queue page.
            QCOMPARE(form.QueueMemo()->document()->blockCount(), 3);
            QVERIFY(form.QueueMemo()->toPlainText().contains(QStringLiteral("POLL,ST9,CURRENT")));

            // Closing the window lets go of the port and nothing more: the requests stay.
            bool detached = false;
            form.SetDetachedCallback([&](TMonitorForm*) { detached = true; });
            // close() fires the detached callback and clears Runtime(), while the title still
            // names the port.
            QVERIFY(form.close());
            QVERIFY(detached);
            QVERIFY(form.Runtime() == nullptr);
            QCOMPARE(form.windowTitle(), QStringLiteral("Communication Monitor (COM7:Direct:7)"));
            QCOMPARE(mon->Queue().Count(), 3);
            QVERIFY(mon->AbortState());
        }
        // The port ends where it is kept; its queued requests fail then.
        port.reset();
        for (const char* s : {"ST1", "ST2", "ST9"})
            QCOMPARE(site.Control(std::string("POLL,") + s + ",CURRENT"), std::string("2"));
    }

    // Destroying the port while the window lives: the window must detach, stop its timer and close
    // the decoder. RefreshDisplay and TakePendingLines afterwards must do nothing harmful.
    void aPortThatEndsLetsItsWindowGo() {
        Site site;
        auto port = std::make_unique<TPortRuntime>(site.Config());
        TMonitorForm form("COM7");
        QVERIFY(form.Attach(*port));
        port->Start();
        form.DecoderButton()->click();
        QPointer<QWidget> decoder = form.DecoderWindow();
        QVERIFY(decoder);
        bool detached = false;
        form.SetDetachedCallback([&](TMonitorForm*) { detached = true; });
        port.reset();
        QVERIFY(detached);
        QVERIFY(!form.Runtime());
        QVERIFY(!form.MessageTimer()->isActive());
        QVERIFY(!form.DecoderOpen());   // it read the port's feed
        form.RefreshDisplay();          // nothing left to show, nothing to crash on
        form.TakePendingLines();
    }

    // The window is closed and destroyed before the poll is queued. The port must still poll and
    // keep filling its pages, and a window attached later must show what was kept meanwhile.
    void closingTheWindowLeavesThePortPolling() {
        Site site;
        TPortRuntime port(site.Config());
        TPortRegistry registry;
        registry.Register(port.Runtime());
        {
            TMonitorForm form("COM7");
            QVERIFY(form.Attach(port));
            port.Start();
            QVERIFY(form.close());
        }
        site.Enqueue(port.Runtime(), "ST1");
        QTRY_COMPARE_WITH_TIMEOUT(site.Control("POLL,ST1,CURRENT"), std::string("1"), 10000);
        QCOMPARE(registry.GetPortInfo("COM7", "RXCOUNT"), std::string("1"));
        // Its lines go on into the port's pages with nobody watching.
        QTRY_VERIFY_WITH_TIMEOUT(!registry.GetPortInfo("COM7", "STATUS").empty(), 5000);

        // A window opened later shows what the port kept meanwhile.
        TMonitorForm again("COM7");
        QVERIFY(again.Attach(port));
        // The "\r\n" is appended so that both sides cover the first STATUS line with its
        // separator.
        QCOMPARE(again.StatusMemo()->document()->firstBlock().text().toStdString() + "\r\n",
                 registry.GetPortInfo("COM7", "STATUS").substr(0, registry.GetPortInfo("COM7", "STATUS").find("\r\n") + 2));
        QCOMPARE(again.CounterLabel("RX Sent")->text(), QStringLiteral("1"));
    }

    // Both tool windows open from their buttons with the port's name in their titles. Opening the
    // analyzer also sets the handler's AnalyzerOpen.
    void decoderAndAnalyzerOpenAndClose() {
        Site site;
        TPortRuntime port(site.Config());
        TMonitorForm form("COM7");
        QVERIFY(form.Attach(port));
        port.Start();
        form.DecoderButton()->click();
        form.AnalyzerButton()->click();
        QVERIFY(form.DecoderOpen());
        QVERIFY(form.AnalyzerOpen());
        QVERIFY(qobject_cast<TRLPDecoderForm*>(form.DecoderWindow()));
        QVERIFY(qobject_cast<TBertForm*>(form.AnalyzerWindow()));
        QCOMPARE(form.DecoderWindow()->windowTitle(), QStringLiteral("RLP Decoder - COM7"));
        QCOMPARE(form.AnalyzerWindow()->windowTitle(), QStringLiteral("Protocol Analyzer - COM7"));
        QVERIFY(form.Runtime()->Hlr()->AnalyzerOpen());
        form.ShowDecoder(false);
        form.ShowAnalyzer(false);
        // QTRY waits until the closed windows report themselves gone. The handler's analyzer flag
        // must follow.
        QTRY_VERIFY(!form.DecoderOpen());
        QTRY_VERIFY(!form.AnalyzerOpen());
        QVERIFY(!form.Runtime()->Hlr()->AnalyzerOpen());
    }

    void closePortAndTracingToThePortLog() {
        Site site;
        TPortRuntime port(site.Config());
        TMonitorForm form("COM7");
        QVERIFY(form.Attach(port));
        port.Start();
        // Checking Close Port also checks Abort and closes the handler; unchecking it clears both
        // and reopens the port. Each step leaves a line in the status memo.
        form.ClosePortBox()->setChecked(true);
        QVERIFY(form.AbortBox()->isChecked());
        QVERIFY(!form.Runtime()->Hlr()->IsOpen());
        form.ClosePortBox()->setChecked(false);
        QVERIFY(!form.AbortBox()->isChecked());
        QVERIFY(form.Runtime()->Hlr()->IsOpen());
        form.TakePendingLines();
        const QString lines = form.StatusMemo()->toPlainText();
        QVERIFY(lines.contains(QStringLiteral("PORT CLOSED..")) && lines.contains(QStringLiteral("Port reopened..")));

        QTemporaryDir logs;
        // With tracing on, a traced line is appended to the port's debug log in the given
        // directory, indented like the memo. The directory path needs its trailing "/".
        port.SetTracing(true, logs.path().toStdString() + "/");
        form.Runtime()->Status().Trace("traced line");
        port.SetTracing(false, {});
        QFile file(logs.path() + QStringLiteral("/COM7Debug.LOG"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("    traced line"));
    }

    void requestsOnAClosedOrAbortedPortSayWhyTheyFail() {
        struct Case {
            const char* what;
            // A pointer to a member function selects which check box each case sets.
            QCheckBox* (TMonitorForm::*box)() const;
            QString line;
        };
        const Case cases[] = {
            {"Close Port", &TMonitorForm::ClosePortBox, QStringLiteral("    POLL,ST1,CURRENT failed: port closed.")},
            {"Abort Control", &TMonitorForm::AbortBox, QStringLiteral("    POLL,ST1,CURRENT failed: port aborted.")},
        };
        for (const Case& c : cases) {
            // Each case gets a fresh site, port and window, so the other box is never left
            // checked.
            Site site;
            TPortRuntime port(site.Config());
            TMonitorForm form("COM7");
            QVERIFY(form.Attach(port));
            port.Start();
            (form.*c.box)()->setChecked(true);
            site.Enqueue(*form.Runtime(), "ST1");
            // The request must fail (2), and the error memo must say whether the port was closed
            // or aborted.
            QTRY_COMPARE_WITH_TIMEOUT(site.Control("POLL,ST1,CURRENT"), std::string("2"), 5000);
            QTRY_VERIFY2_WITH_TIMEOUT(form.ErrorMemo()->toPlainText().contains(c.line),
                                      qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.what),
                                                                              form.ErrorMemo()->toPlainText())),
                                      5000);
        }
    }

    void droppedFramesTellWhoseAndWhy() {
        Site site;
        TPortRuntime port(site.Config());
        TMonitorForm form("COM7");
        QVERIFY(form.Attach(port));
        port.Start();
        const Bytes body = {0x01, 0x00, 0x00};
        struct Case {
            const char* what;
            Bytes frame;
            QString line;
        };
        // Flipping every bit of the last byte spoils the CRC while the header still names ST1, so
        // the line can say whose frame was dropped.
        Bytes badCrc = rlp::BuildFrame(kServer, "ST1", 5, body);
        badCrc.back() ^= 0xFF;
        // DLE STX before the "/": the addresses cannot be trusted to name anybody.
        const Bytes badHeader = {rlp::kDle, rlp::kSoh, 'S', 'T', '1', rlp::kDle, rlp::kStx, 0, 0, 0, 0};
        // Only the frame with a sound header names its sender. The RX Bad counter must grow by one
        // per dropped frame.
        const Case cases[] = {
            {"bad CRC", badCrc, QStringLiteral("    Frame from ST1 dropped: BAD CRC.")},
            {"bad header", badHeader, QStringLiteral("    Frame dropped: BAD HEADER.")},
        };
        int dropped = 0;
        for (const Case& c : cases) {
            site.stations.Inject(c.frame);
            ++dropped;
            QTRY_VERIFY2_WITH_TIMEOUT(form.ErrorMemo()->document()->firstBlock().text().endsWith(c.line),
                                      qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.what),
                                                                              form.ErrorMemo()->toPlainText())),
                                      5000);
            form.RefreshDisplay();
            QCOMPARE(form.CounterLabel("RX Bad")->text(), QString::number(dropped));
        }
        // A sound frame is no error.
        QCOMPARE(TDroppedFrameLog::Line("ST1", "OK"), std::string());
        QCOMPARE(TDroppedFrameLog::Line("ST1", "TIMEOUT"), std::string());
    }

    // A port type with no handler: Attach fails and the title shows NONE in place of the port.
    void portWithoutHandlerFails() {
        Site site;
        site.setup.ports["COM7"].PortType = kPortSmsModem;
        TPortRuntime port(site.Config());
        TMonitorForm form("COM7");
        QVERIFY(!port.HasHandler());
        QVERIFY(!form.Attach(port));
        QCOMPARE(form.windowTitle(), QStringLiteral("Communication Monitor (NONE)"));
    }
};

// QTEST_MAIN rather than the GUI-less form, since the test builds widgets.
QTEST_MAIN(MonitorFormTest)
#include "monitor_form_test.moc"

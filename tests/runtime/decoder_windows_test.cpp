// The RLP Decoder and Protocol Analyzer windows, offscreen with a real event loop: polls of
// the station simulator on a pty shown decoded and as raw bytes, the station filter, pause,
// capture files, and a burst of 10,000 frames that never holds up the port's thread.
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "core/text_format.h"
#include "dialogue/analyzer_feed.h"
#include "dialogue/decoder_feed.h"
#include "protocol/rlp_capture.h"
#include "protocol/rlp_msg.h"
#include "tests/runtime/station_thread.h"
#include "tests/support/null_port.h"
#include "tools/zkrlp/rlp_lines.h"
#include "ui/bert_form.h"
#include "ui/monitor_form.h"
#include "ui/rlp_decoder_form.h"

using namespace zk;
using namespace zk::test;

namespace {


// Reads the memo as the user sees it, one string per text block from top to bottom. A
// QTextDocument always has at least one block, so an empty memo gives a list holding one empty
// string, not an empty list.
QStringList MemoLines(QPlainTextEdit* memo) {
    QStringList out;
    for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next()) out << b.text();
    return out;
}

// Reads the whole file as raw bytes, with no newline translation. A file that cannot be opened
// gives an empty string, because the failed stream yields no characters.
std::string ReadFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "12/08/2026 10:15:02    M1,S1,77,OK,Ack,Value." -> "M1,S1,77,OK,Ack,Value"
QString Text(const QString& line) {
    // The line must have a dd/dd/dddd date, a hh:mm:ss time, exactly four spaces, the text and a
    // final period. Any other line comes back wrapped as "<bad line: ...>", so a failing
    // comparison shows the whole line instead of an empty capture.
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d/\\d\\d/\\d\\d\\d\\d \\d\\d:\\d\\d:\\d\\d    (.*)\\.$"));
    const auto m = stamp.match(line);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<bad line: ") + line + QStringLiteral(">");
}

// The directory sits under the build tree. mkpath also succeeds when the directory already exists,
// so repeated runs overwrite the same screenshots.
QString Screenshots() {
    const QString dir = QStringLiteral(ZK_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// QTEST_MAIN runs the private slots in order of declaration, with initTestCase first. Each test
// slot builds its own port, windows and feeds.
class DecoderWindowsTest : public QObject {
    Q_OBJECT

    struct Site : ThreadedStationSite {
        // Site has stations ST1 and ST2 on COM1, and its station side runs on its own thread.
        Site() : ThreadedStationSite("COM1", 1, {"ST1", "ST2"}) {}
        // Polls and waits for the answer.
        bool Poll(TMonInfo& mon, const std::string& station) {
            // This is the control item whose value the loop below reads until the poll ends.
            const std::string command = "POLL," + station + ",CURRENT";
            Enqueue(mon, station);
            // Until it has ended: on its way it also reads "9" (connecting) and "8" (sending).
            auto ended = [&] { return Control(command) == "1" || Control(command) == "2"; };
            // Waits at most 1000 × 10 ms = 10 s. qWait keeps the event loop running, so the
            // windows take their batches of lines during the wait. The poll counts as a success
            // only on "1"; "2" and a timeout both give false.
            for (int i = 0; i < 1000 && !ended(); ++i) QTest::qWait(10);
            return Control(command) == "1";
        }
    };

private slots:
    // The '/' and ':' separators make each line's stamp look like 12/08/2026 10:15:02, which is
    // the form the pattern in Text expects.
    void initTestCase() { SetHostDateTimeSeparators({'/', ':'}); }

    // The demo: "RLP Decoder" on COM1 shows each poll decoded, "Protocol Analyzer" the raw
    // bytes with their RX/TX marks; both capture to files, and zkrlp reads the analyzer's
    // capture back into the decoder's lines.
    void pollsShowDecodedAndAsRawBytes() {
        Site site;
        TPortRuntime port(site.Config());
        TMonitorForm form("COM1");
        // QVERIFY returns from the slot on failure, so the steps below never run against a port
        // that is not attached.
        QVERIFY(form.Attach(port));
        port.Start();
        form.DecoderButton()->click();
        form.AnalyzerButton()->click();
        // qobject_cast gives null if a button opened no window or one of another type; the check
        // on the next lines catches both cases.
        auto* decoder = qobject_cast<TRLPDecoderForm*>(form.DecoderWindow());
        auto* analyzer = qobject_cast<TBertForm*>(form.AnalyzerWindow());
        QVERIFY(decoder && analyzer);
        QTemporaryDir dir;
        const QString decoderFile = dir.filePath(QStringLiteral("decoded.txt"));
        const QString analyzerFile = dir.filePath(QStringLiteral("raw.txt"));
        // Each chooser returns a path inside the temporary directory, so no file dialog opens. The
        // directory and its files are removed when `dir` goes out of scope.
        decoder->SetFileChooser([&] { return decoderFile; });
        analyzer->SetFileChooser([&] { return analyzerFile; });
        // Triggering the action turns capture on; triggering it again further down turns it off,
        // and the window title follows each change.
        decoder->CaptureOn1()->trigger();
        analyzer->CaptureAction()->trigger();
        QVERIFY(decoder->Capturing() && analyzer->Capturing());
        QCOMPARE(decoder->windowTitle(),
                 QStringLiteral("RLP Decoder - COM1 - Capturing to ") + decoderFile + QStringLiteral("..."));

        // The second poll starts only after the first has ended, so the lines arrive in the order
        // ST1 poll, ST1 reply, ST2 poll, ST2 reply.
        QVERIFY(site.Poll(*form.Runtime(), "ST1"));
        QVERIFY(site.Poll(*form.Runtime(), "ST2"));
        // Lines reach the memo in batches through the event loop, so QTRY_VERIFY keeps processing
        // events and retries until at least four lines are there.
        QTRY_VERIFY(MemoLines(decoder->StatusMemo()).size() >= 4);
        const QStringList lines = MemoLines(decoder->StatusMemo());
        // Newest at the top: ST2's reply, ST2's poll, ST1's reply, ST1's poll.
        static const QRegularExpression poll(QStringLiteral("^ST(\\d),ZKRTU,\\d+,OK,CurdataReq$"));
        // Group 1 holds the station's digit. On a mismatch captured(1) is empty, so the
        // comparisons below fail and print the offending line.
        static const QRegularExpression reply(QStringLiteral("^ZKRTU,ST(\\d),\\d+,OK,Curdata,\\w+,\\d.*$"));
        QVERIFY2(reply.match(Text(lines[0])).captured(1) == QStringLiteral("2"), qPrintable(lines[0]));
        QVERIFY2(poll.match(Text(lines[1])).captured(1) == QStringLiteral("2"), qPrintable(lines[1]));
        QVERIFY2(reply.match(Text(lines[2])).captured(1) == QStringLiteral("1"), qPrintable(lines[2]));
        QVERIFY2(poll.match(Text(lines[3])).captured(1) == QStringLiteral("1"), qPrintable(lines[3]));

        QTRY_VERIFY(analyzer->Terminal()->toPlainText().count(QStringLiteral("RX: ")) >= 2);
        const QString raw = analyzer->Terminal()->toPlainText();
        // The text starts with a newline before the first TX block. The control bytes 0x10 and
        // 0x01 show in the default form as [16][01].
        QVERIFY(raw.startsWith(QStringLiteral("\nTX: [16][01]ST1/ZKRTU[16][02]")));
        QVERIFY(raw.contains(QStringLiteral("\nRX: [16][01]ZKRTU/ST1[16][02]")));

        // Pending layout and paint events run first, so the grabs show the filled windows.
        QGuiApplication::processEvents();
        decoder->grab().save(Screenshots() + QStringLiteral("/rlp-decoder.png"));
        analyzer->grab().save(Screenshots() + QStringLiteral("/protocol-analyzer.png"));

        decoder->CaptureOn1()->trigger();
        analyzer->CaptureAction()->trigger();
        QCOMPARE(decoder->windowTitle(), QStringLiteral("RLP Decoder - COM1"));
        QCOMPARE(analyzer->windowTitle(), QStringLiteral("Protocol Analyzer - COM1"));
        // The capture file holds the lines oldest first, as the memo shows them.
        QStringList captured = QString::fromStdString(ReadFile(decoderFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList memo = MemoLines(decoder->StatusMemo());
        std::reverse(memo.begin(), memo.end());
        QCOMPARE(captured, memo);
        // zkrlp reads the analyzer's capture back into the same decoded lines.
        const auto fromRaw = tools::DecodeCapture(ReadFile(analyzerFile));
        QStringList decodedAgain;
        for (const auto& l : fromRaw.Lines) decodedAgain << QString::fromStdString(l);
        QStringList memoTexts;
        // The stamps are stripped from the memo lines because the decoded lines carry none.
        for (const auto& l : memo) memoTexts << Text(l);
        QCOMPARE(decodedAgain, memoTexts);
        QCOMPARE(fromRaw.BadFrames, 0);
        form.close();
    }

    void stationFilterAndPause() {
        Site site;
        TPortRuntime port(site.Config());
        TMonitorForm form("COM1");
        QVERIFY(form.Attach(port));
        port.Start();
        // Opens the decoder directly instead of through its button.
        form.ShowDecoder(true);
        auto* decoder = qobject_cast<TRLPDecoderForm*>(form.DecoderWindow());
        QVERIFY(decoder);
        QVERIFY(decoder->DecodeAllCheckBox()->isChecked());
        // The filter takes the station named when Decode All is clicked. Only ST2's lines appear
        // even though the edit says ST1 afterwards, and the lowercase "st2" still matches ST2.
        decoder->DecodeStationEdit()->setText(QStringLiteral("st2"));
        decoder->DecodeAllCheckBox()->click();   // the station counts from this click on
        decoder->DecodeStationEdit()->setText(QStringLiteral("ST1"));
        QVERIFY(site.Poll(*form.Runtime(), "ST1"));
        QVERIFY(site.Poll(*form.Runtime(), "ST2"));
        // Exactly two lines are expected, ST2's poll and ST2's reply; nothing from ST1 may appear.
        QTRY_COMPARE(MemoLines(decoder->StatusMemo()).size(), 2);
        for (const QString& l : MemoLines(decoder->StatusMemo())) QVERIFY2(l.contains(QStringLiteral("ST2")), qPrintable(l));

        decoder->PauseButton()->click();
        QCOMPARE(decoder->PauseButton()->text(), QStringLiteral("Resume"));
        QVERIFY(site.Poll(*form.Runtime(), "ST2"));
        // While paused the lines go to COM1.$DECODE, the last one staying.
        std::string item;
        QTRY_VERIFY(site.data.PeekValue("COM1.$DECODE", item) &&
                    std::regex_match(item, std::regex("ZKRTU,ST2,\\d+,OK,Curdata,.*")));
        // This waits long enough for two batches, so any line that was going to reach the memo
        // would be there by now; the count stays at 2.
        QTest::qWait(2 * TRLPDecoderForm::kBatchMs);
        QCOMPARE(MemoLines(decoder->StatusMemo()).size(), 2);
        decoder->PauseButton()->click();
        QCOMPARE(decoder->PauseButton()->text(), QStringLiteral("Pause"));
        decoder->ClearMessages1()->trigger();
        QVERIFY(decoder->StatusMemo()->toPlainText().isEmpty());
        form.close();
    }

    void captureCancelledOrRefused() {
        TDecoderFeed feed("COM9", nullptr);
        auto* decoder = new TRLPDecoderForm(feed, "COM9", "/tmp/");
        // An empty path counts as a cancel: the action unchecks itself and no capture starts.
        decoder->SetFileChooser([] { return QString(); });
        decoder->CaptureOn1()->trigger();
        QVERIFY(!decoder->CaptureOn1()->isChecked());
        QVERIFY(!decoder->Capturing());
        QTemporaryDir dir;
        const QString existing = dir.filePath(QStringLiteral("old.txt"));
        std::ofstream(existing.toStdString()) << "keep me\n";
        QString asked;
        decoder->SetFileChooser([&] { return existing; });
        // Answering no to the overwrite question leaves the existing file's contents and the
        // window title unchanged.
        decoder->SetOverwriteQuestion([&](const QString& f) {
            asked = f;
            return false;
        });
        decoder->CaptureOn1()->trigger();
        QCOMPARE(asked, existing);
        QVERIFY(!decoder->CaptureOn1()->isChecked());
        QCOMPARE(ReadFile(existing), std::string("keep me\n"));
        QCOMPARE(decoder->windowTitle(), QStringLiteral("RLP Decoder - COM9"));
        decoder->close();

        TAnalyzerFeed bytes;
        auto* analyzer = new TBertForm(bytes, "COM9", "/tmp/", false);
        analyzer->SetFileChooser([] { return QString(); });
        analyzer->CaptureAction()->trigger();
        QVERIFY(!analyzer->CaptureAction()->isChecked());
        QCOMPARE(analyzer->windowTitle(), QStringLiteral("Protocol Analyzer - COM9"));
        analyzer->close();
    }

    void analyzerByteForms() {
        TAnalyzerFeed feed;
        auto* analyzer = new TBertForm(feed, "COM9", "/tmp/", true);
        QVERIFY(!analyzer->SendTextAction()->isEnabled());
        // These bytes are traced through both display forms below. 0x10 shows as [16] by default
        // and as [10] with hex kept; 145 shows as [91] because 145 = 0x91.
        const std::uint8_t rx[] = {0x10, 0x01}, tx[] = {0x06}, more[] = {145};
        feed.Received(rx);
        feed.Sent(tx);
        analyzer->TakeBytes();
        // Each change of direction starts a new line marked RX: or TX:. Bytes sent one after
        // another join the same TX block, as [06][91] shows further down.
        QCOMPARE(analyzer->Terminal()->toPlainText(), QStringLiteral("\nRX: [16][01]\nTX: [06]"));
        analyzer->ClearAction()->trigger();
        analyzer->KeepHexChars()->setChecked(true);
        feed.Received(rx);
        feed.Sent(tx);
        feed.Sent(more);
        analyzer->TakeBytes();
        QCOMPARE(analyzer->Terminal()->toPlainText(), QStringLiteral("\nRX: [10][01]\nTX: [06][91]"));
        // With no new bytes between these refreshes, the RX light is off afterwards.
        analyzer->RefreshLights();
        analyzer->RefreshLights();
        QVERIFY(!analyzer->Light(QStringLiteral("RX"))->property("lit").toBool());
        feed.Received(rx);
        analyzer->RefreshLights();
        QVERIFY(analyzer->Light(QStringLiteral("RX"))->property("lit").toBool());
        QVERIFY(!analyzer->Light(QStringLiteral("ERR"))->property("lit").toBool());
        feed.ReceiveError();
        analyzer->RefreshLights();
        QVERIFY(analyzer->Light(QStringLiteral("ERR"))->property("lit").toBool());
        // BRK: a break counted on the line since the last sample. The count the port had
        // before the window looked is no break of the window's.
        ModemLines lines;
        // The first sample only sets the baseline: 7 breaks give no light. Going from 7 to 8
        // lights BRK, and 8 again (a difference of 0) turns it off.
        lines.Breaks = 7;
        feed.LinesSampled(lines);
        analyzer->RefreshLights();
        QVERIFY(!analyzer->Light(QStringLiteral("BRK"))->property("lit").toBool());
        lines.Breaks = 8;
        feed.LinesSampled(lines);
        analyzer->RefreshLights();
        QVERIFY(analyzer->Light(QStringLiteral("BRK"))->property("lit").toBool());
        feed.LinesSampled(lines);
        analyzer->RefreshLights();
        QVERIFY(!analyzer->Light(QStringLiteral("BRK"))->property("lit").toBool());
        // While paused, bytes are not shown, so the terminal still ends with a single [10][01].
        analyzer->PauseAction()->trigger();
        feed.Received(rx);
        analyzer->TakeBytes();
        QVERIFY(analyzer->Terminal()->toPlainText().endsWith(QStringLiteral("[10][01]")));
        QVERIFY(!analyzer->Terminal()->toPlainText().endsWith(QStringLiteral("[10][01][10][01]")));
        analyzer->close();
    }

    // A burst of 10,000 frames from the port's thread while the window's thread does not
    // take anything: the port's thread never waits (it ends while this thread only joins
    // it), the newest lines are kept, and the window shows how many it lost.
    void burstWhileTheWindowIsBusyDropsTheOldestWithAMark() {
        TDecoderFeed lines("COM1", nullptr);
        TAnalyzerFeed bytes(16);
        auto* decoder = new TRLPDecoderForm(lines, "COM1", "/tmp/");
        auto* analyzer = new TBertForm(bytes, "COM1", "/tmp/", false);
        FakeClock clock;
        NullPortHandler handler(clock);
        // Each Send on the handler feeds both the decoder's lines and the analyzer's bytes.
        TRLPHlr& h = handler.Hlr();
        h.SetDecoder(&lines);
        h.SetAnalyzer(&bytes);
        constexpr int kFrames = 10000;
        // The frames carry sequence numbers 0 to 9999. join runs before the event loop gets a
        // turn, so the windows take nothing during the burst; if Send waited for a window, join
        // would never return.
        std::thread worker([&] {
            for (int i = 0; i < kFrames; ++i)
                handler.Send("ST1", "ZKRTU", BuildPollCurrent(), static_cast<std::uint32_t>(i));
        });
        worker.join();
        QTRY_VERIFY(!decoder->StatusMemo()->toPlainText().isEmpty());
        const QStringList shown = MemoLines(decoder->StatusMemo());
        QVERIFY(shown.size() < TRLPDecoderForm::kTrimAt);
        // Newest at the top: the last frame sent, number 9999.
        QCOMPARE(Text(shown.front()), QStringLiteral("ST1,ZKRTU,9999,OK,CurdataReq"));
        // The mark sits below the newest kBacklog lines, most of which the memo cut off; the
        // capture file would have them all.
        QCOMPARE(shown.size(), TRLPDecoderForm::kKeepBelow - 1);
        // The analyzer's feed also loses bytes in the burst and shows its own mark.
        QTRY_VERIFY(analyzer->Terminal()->toPlainText().contains(QStringLiteral(" blocks dropped ---")));
        decoder->StatusMemo()->clear();
        // With the window taking lines as they come, nothing is lost and the capture file
        // holds every one (or says where some were dropped).
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("burst.txt"));
        decoder->SetFileChooser([&] { return file; });
        decoder->CaptureOn1()->trigger();
        // The flag is atomic because the sender thread sets it while this thread reads it.
        std::atomic<bool> done{false};
        std::thread second([&] {
            for (int i = 0; i < kFrames; ++i)
                handler.Send("ST1", "ZKRTU", BuildPollCurrent(), static_cast<std::uint32_t>(i));
            done = true;
        });
        // QTRY processes events while it waits, up to 60 s, so the decoder takes lines during this
        // second burst.
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
        second.join();
        QTest::qWait(3 * TRLPDecoderForm::kBatchMs);
        // Waiting three batch periods, then taking lines directly, puts every remaining line into
        // the file before the trigger turns capture off.
        decoder->TakeLines();
        decoder->CaptureOn1()->trigger();
        int count = 0;
        static const QRegularExpression mark(QStringLiteral("^(\\d+) lines dropped$"));
        for (const QString& l : QString::fromStdString(ReadFile(file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const auto m = mark.match(Text(l));
            // A plain line counts as one frame and a mark line counts as its number. The total
            // therefore equals kFrames whether or not any lines were dropped.
            count += m.hasMatch() ? m.captured(1).toInt() : 1;
        }
        QCOMPARE(count, kFrames);
        h.SetDecoder(nullptr);
        h.SetAnalyzer(nullptr);
        decoder->close();
        analyzer->close();
    }

    void theMarkSaysHowManyLinesWereDropped() {
        // The feed here holds 8 lines. Twenty lines go in, so the memo shows the newest 8 (L19
        // down to L12) plus a mark for 20 − 8 = 12 dropped lines, 9 lines in all.
        TDecoderFeed lines("COM1", nullptr, 8);
        auto* decoder = new TRLPDecoderForm(lines, "COM1", "/tmp/");
        for (int i = 0; i < 20; ++i) lines.AddLine("L" + std::to_string(i));
        decoder->TakeLines();
        const QStringList shown = MemoLines(decoder->StatusMemo());
        QCOMPARE(shown.size(), 9);
        QCOMPARE(Text(shown.front()), QStringLiteral("L19"));
        QCOMPARE(Text(shown[7]), QStringLiteral("L12"));
        QCOMPARE(Text(shown.back()), QStringLiteral("12 lines dropped"));
        decoder->close();
    }
};

// QTEST_MAIN creates the application object and runs the slots. The class declares Q_OBJECT inside
// this .cpp, so the generated .moc file must be included here.
QTEST_MAIN(DecoderWindowsTest)
#include "decoder_windows_test.moc"

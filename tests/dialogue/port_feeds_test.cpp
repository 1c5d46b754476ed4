// The decoder and analyzer feeds between a port's handler and its windows: every message
// the handler sends or reads reaches the decoder's lines, every byte the analyzer, and
// neither the worker nor the I/O thread ever waits for a window that does not take them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dialogue/analyzer_feed.h"
#include "dialogue/decoder_feed.h"
#include "platform/clock.h"
#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"

namespace zk {
namespace {

// A port that takes every write and has no lines up.
class NullPort final : public ISerialPort {
public:
    void SetComNumber(int n) override { com_ = n; }
    int ComNumber() const override { return com_; }
    std::string Device() const override { return "/dev/null-port"; }
    bool Open() override { return open_ = true; }
    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }
    bool SetBaud(std::uint32_t) override { return true; }
    std::uint32_t Baud() const override { return 115200; }
    void SetFlowControl(FlowControl) override {}
    void SetDtr(bool) override {}
    void SetRts(bool) override {}
    ModemLines Lines() override { return {true, false, false, true}; }
    FlowHold Hold() override { return {}; }
    std::size_t Write(std::span<const std::uint8_t> bytes, std::uint32_t) override { return bytes.size(); }
    void Drain() override {}
    std::size_t OutputFree() override { return kSerialOutputBuffer; }
    int LastLineError() override { return 0; }
    void FlushInput() override {}
    void FlushOutput() override {}
    void SetDataHandler(DataHandler) override {}
    void SetErrorHandler(ErrorHandler) override {}

private:
    int com_ = 0;
    bool open_ = false;
};

class FeedTest : public ::testing::Test {
protected:
    TRLPHlr& Make() {
        setup_.Name = "COM1";
        setup_.PortType = kPortRadio;   // no DTR pulses around each frame
        setup_.ModemLine = "NONE";
        setup_.Baud = 115200;
        setup_.Handshake = false;
        HlrTime time{&clock_, [this](std::uint32_t ms) { clock_.Advance(std::chrono::milliseconds(ms)); }};
        hlr_ = std::make_unique<TRLPHlr>(nullptr, setup_, "COM1", &port_, time);
        hlr_->Initialize();
        hlr_->SetDecoder(&decoder_);
        hlr_->SetAnalyzer(&analyzer_);
        return *hlr_;
    }

    FakeClock clock_{1000};
    NullPort port_;
    TComSetup setup_;
    TDecoderFeed decoder_{"COM1", nullptr, 256};
    TAnalyzerFeed analyzer_{64};
    std::unique_ptr<TRLPHlr> hlr_;
};

// The worker sends a poll and reads the reply 5,000 times while no window takes anything:
// it never blocks (the join returns), the newest lines are kept and the rest are counted.
TEST_F(FeedTest, AWindowThatTakesNothingNeverHoldsUpTheWorker) {
    TRLPHlr& h = Make();
    std::atomic<int> told{0};
    decoder_.Open([&] { ++told; });
    analyzer_.Open([&] { ++told; });
    constexpr int kRounds = 5000;
    std::thread worker([&] {
        std::string dest, src;
        std::uint32_t msgNo = 0;
        std::vector<std::uint8_t> body;
        for (int i = 0; i < kRounds; ++i) {
            h.WriteMessage("ST1", "ZKRTU", BuildPollCurrent(), static_cast<std::uint32_t>(2 * i), false, false);
            h.DataAvail(rlp::BuildFrame("ZKRTU", "ST1", static_cast<std::uint32_t>(2 * i + 1), BuildAck(op::CurdataReq)));
            ASSERT_EQ(h.ReadMessage(dest, src, 1000, msgNo, body), rlp::kRxOk);
        }
    });
    worker.join();
    const auto lines = decoder_.TakeLines();
    ASSERT_EQ(lines.Items.size(), 256u);
    EXPECT_EQ(lines.Dropped, 2u * kRounds - 256u);
    EXPECT_EQ(lines.Items.back(), "ZKRTU,ST1,9999,OK,Ack,CurdataReq");
    EXPECT_EQ(lines.Items[lines.Items.size() - 2], "ST1,ZKRTU,9998,OK,CurdataReq");
    const auto bytes = analyzer_.TakeItems();
    EXPECT_EQ(bytes.Items.size(), 64u);
    EXPECT_GT(bytes.Dropped, 0u);
    EXPECT_EQ(told.load(), 2);   // once per feed: nobody took the first batch
}

TEST_F(FeedTest, TellsTheWindowOncePerBatchAndNeverAfterClose) {
    TRLPHlr& h = Make();
    int told = 0;
    decoder_.Open([&] { ++told; });
    for (int i = 0; i < 10; ++i) h.WriteMessage("ST1", "ZKRTU", BuildPollCurrent(), 1, false, false);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(decoder_.TakeLines().Items.size(), 10u);
    h.WriteMessage("ST1", "ZKRTU", BuildPollCurrent(), 1, false, false);
    EXPECT_EQ(told, 2);
    decoder_.Close();
    decoder_.TakeLines();
    h.WriteMessage("ST1", "ZKRTU", BuildPollCurrent(), 1, false, false);
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(decoder_.TakeLines().Items.empty());
}

TEST_F(FeedTest, WindowSwitchesReachTheDecoder) {
    TRLPHlr& h = Make();
    decoder_.Open([] {});
    decoder_.SetAllStations(false);
    decoder_.SetStationFilter("st2");
    h.WriteMessage("ST1", "ZKRTU", BuildPollCurrent(), 1, false, false);
    h.WriteMessage("ST2", "ZKRTU", BuildPollCurrent(), 2, false, false);
    decoder_.SetPaused(true);
    h.WriteMessage("ST2", "ZKRTU", BuildPollCurrent(), 3, false, false);
    const auto lines = decoder_.TakeLines();
    ASSERT_EQ(lines.Items.size(), 1u);
    EXPECT_EQ(lines.Items[0], "ST2,ZKRTU,2,OK,CurdataReq");
}

// Received bytes come from the I/O thread and sent ones from the worker while the window
// takes them: each direction keeps its order and consecutive blocks share an item.
TEST_F(FeedTest, AnalyzerKeepsTheOrderOfEachDirection) {
    TAnalyzerFeed feed(100000);
    feed.Open([] {});
    constexpr int kBlocks = 20000;
    auto run = [&](bool sent) {
        for (int i = 0; i < kBlocks; ++i) {
            const std::uint8_t b = static_cast<std::uint8_t>(i);
            sent ? feed.Sent({&b, 1}) : feed.Received({&b, 1});
        }
    };
    std::thread io(run, false), worker(run, true);
    std::vector<std::uint8_t> rx, tx;
    auto take = [&] {
        for (auto& item : feed.TakeItems().Items) (item.Sent ? tx : rx).insert((item.Sent ? tx : rx).end(), item.Bytes.begin(), item.Bytes.end());
    };
    while (rx.size() + tx.size() < 2u * kBlocks) {
        take();
        std::this_thread::yield();
    }
    io.join();
    worker.join();
    take();
    ASSERT_EQ(rx.size(), static_cast<std::size_t>(kBlocks));
    ASSERT_EQ(tx.size(), static_cast<std::size_t>(kBlocks));
    for (int i = 0; i < kBlocks; ++i) {
        ASSERT_EQ(rx[i], static_cast<std::uint8_t>(i));
        ASSERT_EQ(tx[i], static_cast<std::uint8_t>(i));
    }
    const auto lights = feed.TakeLights();
    EXPECT_TRUE(lights.Rx && lights.Tx);
    EXPECT_FALSE(feed.TakeLights().Rx);
    feed.SetPaused(true);
    const std::uint8_t b = 1;
    feed.Received({&b, 1});
    EXPECT_TRUE(feed.TakeItems().Items.empty());
}

TEST_F(FeedTest, LightsFollowTheSampledLines) {
    TRLPHlr& h = Make();
    analyzer_.Open([] {});
    h.ReadReady();
    const auto lights = analyzer_.TakeLights();
    EXPECT_TRUE(lights.Cts);
    EXPECT_TRUE(lights.Dcd);
    EXPECT_FALSE(lights.Dsr);
}

} // namespace
} // namespace zk

// The decoder and analyzer feeds between a port's handler and its windows: every message
// the handler sends or reads reaches the decoder's lines, every byte the analyzer, and
// neither the worker nor the I/O thread ever waits for a window that does not take them.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "dialogue/analyzer_feed.h"
#include "dialogue/decoder_feed.h"
#include "platform/clock.h"
#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"
#include "tests/support/null_port.h"

namespace zk {
namespace {

class FeedTest : public ::testing::Test {
protected:
    TRLPHlr& Make() {
        // The port's CTS and DCD are up.
        handler_.emplace(clock_, [](TComSetup& s) { s.Handshake = false; }, ModemLines{true, false, false, true});
        TRLPHlr& h = handler_->Hlr();
        h.SetDecoder(&decoder_);
        h.SetAnalyzer(&analyzer_);
        return h;
    }

    FakeClock clock_{1000};
    TDecoderFeed decoder_{"COM1", nullptr, 256};
    TAnalyzerFeed analyzer_{64};
    std::optional<test::NullPortHandler> handler_;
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
        for (int i = 0; i < kRounds; ++i) {
            handler_->Send("ST1", "ZKRTU", BuildPollCurrent(), static_cast<std::uint32_t>(2 * i));
            h.DataAvail(rlp::BuildFrame("ZKRTU", "ST1", static_cast<std::uint32_t>(2 * i + 1), BuildAck(op::CurdataReq)));
            ASSERT_EQ(handler_->Read().State, rlp::kRxOk);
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
    for (int i = 0; i < 10; ++i) handler_->Send("ST1", "ZKRTU", BuildPollCurrent(), 1);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(decoder_.TakeLines().Items.size(), 10u);
    handler_->Send("ST1", "ZKRTU", BuildPollCurrent(), 1);
    EXPECT_EQ(told, 2);
    decoder_.Close();
    decoder_.TakeLines();
    handler_->Send("ST1", "ZKRTU", BuildPollCurrent(), 1);
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(decoder_.TakeLines().Items.empty());
}

TEST_F(FeedTest, WindowSwitchesReachTheDecoder) {
    TRLPHlr& h = Make();
    decoder_.Open([] {});
    decoder_.SetAllStations(false);
    decoder_.SetStationFilter("st2");
    handler_->Send("ST1", "ZKRTU", BuildPollCurrent(), 1);
    handler_->Send("ST2", "ZKRTU", BuildPollCurrent(), 2);
    decoder_.SetPaused(true);
    handler_->Send("ST2", "ZKRTU", BuildPollCurrent(), 3);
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

// A damaged frame lights ERR until the window has looked; a good one does not.
TEST_F(FeedTest, ADamagedFrameLightsTheErrorLight) {
    TRLPHlr& h = Make();
    analyzer_.Open([] {});
    auto frame = rlp::BuildFrame("ZKRTU", "ST1", 1, BuildAck(op::CurdataReq));
    h.DataAvail(frame);
    ASSERT_EQ(handler_->Read().State, rlp::kRxOk);
    EXPECT_FALSE(analyzer_.TakeLights().Err);
    frame.back() = static_cast<std::uint8_t>(frame.back() ^ 0x55);
    h.DataAvail(frame);
    ASSERT_GE(handler_->Read().State, rlp::kRxError);
    EXPECT_TRUE(analyzer_.TakeLights().Err);
    EXPECT_FALSE(analyzer_.TakeLights().Err) << "cleared by looking";
}

} // namespace
} // namespace zk

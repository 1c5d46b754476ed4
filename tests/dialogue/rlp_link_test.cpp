// The port's operations on a handler's line (TRLPHlrLink): a read of the port's own holds
// the line until it ends, and the drop that fails everything gives it up.
#include "dialogue/rlp_link.h"
#include "protocol/rlp_frame.h"
#include "tests/support/null_port.h"

#include <gtest/gtest.h>

#include <vector>

namespace zk {
namespace {

// A stop or a lost device fails everything while a frame is half read: the drop replaces
// the read, and the line is free again for what comes after the port recovers.
TEST(RlpHlrLink, TheDropThatFailsEverythingGivesUpAReadUnderWay) {
    FakeClock clock;
    test::NullPortHandler handler(clock);
    TRLPHlr& hlr = handler.Hlr();
    TRLPHlrLink link(hlr);
    const std::vector<std::uint8_t> frame = rlp::BuildFrame("ZKRTU", "ST1", 7, std::vector<std::uint8_t>{2, 0, 0});
    hlr.DataAvail(std::span(frame).first(frame.size() / 2));
    ASSERT_TRUE(hlr.CheckMessage());
    link.BeginRead(5000);
    EXPECT_EQ(link.TakeRead(), nullptr) << "half a frame is still coming";
    EXPECT_TRUE(link.LineTaken());

    hlr.SetAbort(true);
    link.BeginDisConnect();
    EXPECT_EQ(link.OperationResult(), 1) << "an aborted drop ends at once";
    EXPECT_FALSE(link.LineTaken());
    EXPECT_FALSE(link.Reading());
    EXPECT_EQ(link.TakeRead(), nullptr);
}

} // namespace
} // namespace zk

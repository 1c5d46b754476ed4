// What each standard link says it can do, from its port record alone: the runtime and the
// dialogues decide by these answers, so a handler that answered wrong would, say, never
// drop a TCP connection before a resend or hold a radio channel as if it were a wire.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/io_thread.h"
#include "transport/ip_link.h"
#include "transport/link_factory.h"
#include "transport/socket_hlr.h"

namespace zk {
namespace {

TLinkCapabilities Caps(std::initializer_list<bool TLinkCapabilities::*> flags) {
    TLinkCapabilities caps;
    for (auto flag : flags) caps.*flag = true;
    return caps;
}

using C = TLinkCapabilities;

TEST(LinkCapabilities, EachStandardLinkSaysWhatItIs) {
    struct Case {
        const char* name;
        std::uint8_t type;
        const char* protocol;
        TLinkCapabilities expected;
    };
    const Case cases[] = {
        {"direct wire", kPortDirect, "",
         Caps({&C::SerialLine, &C::ConnectsToStation, &C::StationConnection, &C::WakeHandshake})},
        {"radio", kPortRadio, "", Caps({&C::SerialLine, &C::KeyedRadio})},
        {"dial-up modem", kPortModem, "",
         Caps({&C::SerialLine, &C::ConnectsToStation, &C::StationConnection, &C::WakeHandshake, &C::DialUp})},
        {"virtual udp", kPortVirtual, "UDP",
         Caps({&C::ConnectsToStation, &C::SharedDatagram, &C::StationsInParallel, &C::WholeFrames})},
        {"virtual tcp", kPortVirtual, "tcp",
         Caps({&C::ConnectsToStation, &C::AcceptsConnections, &C::StationsInParallel, &C::WholeFrames})},
        {"socket of its own", kPortSocket, "tcp",
         Caps({&C::ConnectsToStation, &C::ConnectionOriented, &C::WholeFrames})},
    };
    IoThread io;
    const TLinkFactory standard = TLinkFactory::Standard();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLinkContext context;
        context.PortName = "COM9";
        context.Setup.Name = "COM9";
        context.Setup.PortType = c.type;
        context.Setup.Protocol = c.protocol;
        context.Io = &io;
        TLinkParts parts = standard.Make(context);
        ASSERT_TRUE(parts.Hlr);
        EXPECT_TRUE(parts.Hlr->Capabilities() == c.expected);
    }
    // A port type no entry handles gets no link at all.
    TLinkContext unknown;
    unknown.Setup.PortType = kPortSmsModem;
    unknown.Io = &io;
    EXPECT_FALSE(standard.Make(unknown).Hlr);
}

TEST(LinkCapabilities, AnAcceptedConnectionIsTheStationsAndIsNotMadeAgain) {
    IoThread io;
    TComSetup setup;
    setup.Name = "NET1";
    setup.PortType = kPortVirtual;
    setup.Protocol = "tcp";
    TSocketHlr accepted(setup, "NET1", io, TTcpLink::Create(io));
    EXPECT_FALSE(accepted.Capabilities().ConnectionOriented);
    EXPECT_FALSE(accepted.Capabilities().StationsInParallel);
    EXPECT_TRUE(accepted.Capabilities().WholeFrames);
    EXPECT_TRUE(accepted.Capabilities().ConnectsToStation);
}

} // namespace
} // namespace zk

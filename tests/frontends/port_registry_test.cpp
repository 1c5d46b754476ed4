// The command language over a real port runtime: a request poked as a command text lands in
// the runtime's queue, and a cancel takes it out again and marks the command "2".
#include "frontends/port_registry.h"

#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "dialogue/station_route.h"
#include "transport/com_hlr.h"
#include "frontends/command_dispatcher.h"
#include "platform/clock.h"
#include "tests/frontends/frontends_fakes.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

TEST(PortRegistryTest, CommandsReachTheRuntimeOfTheStationsPort) {
    FakeClock clock;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
    TZKRtuControlDatabase control{nullptr, catalogue, &clock};
    TZKRtuAutoDatabase autoDb{nullptr, catalogue, &clock};
    data.SetAutoCreate(true, "");
    control.SetAutoCreate(true, "0");
    autoDb.SetAutoCreate(true, "0");

    TMonInfoConfig config;
    config.PortName = "COM1";
    config.Data = &data;
    config.Control = &control;
    config.Auto = &autoDb;
    config.Clock = &clock;
    TComSetup port;
    port.Name = "COM1";
    config.PortSetup = port; // a port type without a handler: nothing is ever sent
    TMonInfo runtime(config);

    TPortRegistry router;
    router.Register(runtime);
    test::FakeHost host;
    host.AddStation("ST1", "COM1", "A1");
    test::RecordingStatus status;
    TCommandDispatcher dispatcher(data, control, router, host, status);

    ASSERT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,CURRENT", "10"));
    EXPECT_FALSE(runtime.Idle());
    std::string value;
    control.ReadValue("POLL,ST1,CURRENT", value);
    EXPECT_EQ(value, "10");

    ASSERT_TRUE(dispatcher.ExecuteCommand("poll,st1,current", "12"));
    EXPECT_TRUE(runtime.Idle());
    control.ReadValue("POLL,ST1,CURRENT", value);
    EXPECT_EQ(value, "2");

    std::string answer;
    EXPECT_TRUE(dispatcher.AnswerQuery("COMINFO,com1,RXCOUNT", answer));
    EXPECT_EQ(answer, "0");
    EXPECT_TRUE(dispatcher.AnswerQuery("ABORT,COM1", answer));
    EXPECT_EQ(answer, "0");
    EXPECT_TRUE(dispatcher.AnswerQuery("PROTOCOLON,COM1", answer));
    EXPECT_EQ(answer, "No");

    router.Unregister(runtime);
    EXPECT_FALSE(dispatcher.ExecuteCommand("POLL,ST1,CURRENT", "10"));
}


// A station routed through a port whose device never opened goes on to its next route at
// once, as through a port without a monitor; a port the operator closed keeps its requests
// (they fail there, saying so).
TEST(PortRegistryTest, APortWhoseDeviceDidNotOpenIsPassedBy) {
    FakeClock clock;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
    TZKRtuControlDatabase control{nullptr, catalogue, &clock};
    auto config = [&](const std::string& name, std::uint8_t type) {
        TMonInfoConfig c;
        c.PortName = name;
        c.Data = &data;
        c.Control = &control;
        c.Clock = &clock;
        c.Devices.Set(name, "/nonexistent/zk-" + name);
        TComSetup port;
        port.Name = name;
        port.PortType = type;
        c.PortSetup = port;
        return c;
    };
    TMonInfo missing(config("COM3", kPortDirect));
    TMonInfo closed(config("COM4", kPortRadio));
    TMonInfo plain(config("COM2", 0));
    ASSERT_TRUE(missing.HasHandler());
    closed.SetAbort(true);

    TPortRegistry router;
    router.Register(missing);
    router.Register(closed);
    router.Register(plain);
    EXPECT_EQ(router.FindMonitor("COM3"), nullptr);
    EXPECT_EQ(router.FindMonitor("COM4"), &closed) << "closed by the operator";
    EXPECT_EQ(router.Find("COM3"), &missing) << "its counters and switches still answer";

    TStationSetup st;
    st.Name = st.RtuName = "ST4";
    st.Ports = "COM3,COM2";
    st.Addresses = "A3,A2";
    const auto route = FindStationRoute(router, st);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->Monitor, &plain);
    EXPECT_EQ(route->PortList, "COM2");
    EXPECT_EQ(route->AddressList, "A2");
}

} // namespace
} // namespace zk

// The on-demand control window against the station simulator on a real pty: its Poll Now goes
// through the command language to the port runtime, and the window follows the command's
// CONTROL item to the end and logs the station's values. The test runs the port's passes
// itself on a fake clock, so the poll costs no real time.
#include <QtTest>

#include <map>
#include <optional>
#include <string>

#include "core/status_sink.h"
#include "frontends/command_dispatcher.h"
#include "frontends/port_registry.h"
#include "tests/runtime/port_station.h"
#include "ui/rtu_control_form.h"

using namespace zk;
using namespace zk::test;

namespace {

// Stations from the test's setup; no poll groups, no setup resets.
class SetupStations final : public ICommandHost {
public:
    explicit SetupStations(MemorySetup& setup) : setup_(setup) {}
    bool FindStation(const std::string& station, TStationSetup& out) override {
        auto it = setup_.stations.find(station);
        if (it == setup_.stations.end()) return false;
        out = it->second;
        return true;
    }
    void PostSetupReset(int) override {}
    bool TriggerPollGroup(int) override { return false; }
    std::optional<std::string> PollInfo(const std::string&) override { return std::nullopt; }

private:
    MemorySetup& setup_;
};

} // namespace

class ControlFormStationTest : public QObject {
    Q_OBJECT
private slots:
    void pollNowCurrentLogsTheStationsValues() {
        FakeClock clock;
        PortWithStations st(clock);
        TPortRegistry registry;
        registry.Register(*st.mon);
        SetupStations stations(st.setup);
        NullStatusSink status;
        TCommandDispatcher dispatcher(st.data, st.control, registry, stations, status);

        TRtuControlHost host;
        host.data = &st.data;
        host.control = &st.control;
        host.clock = &clock;
        host.execute = [&](const std::string& c, const std::string& v) { return dispatcher.ExecuteCommand(c, v); };
        host.checkRight = [](OperatorAction) { return true; };
        host.stations = [] { return std::vector<std::string>{"ST1", "ST2"}; };
        host.stationSetup = [&](const std::string& s, TStationSetup& out) { return stations.FindStation(s, out); };
        host.warn = [](const QString& text) { QFAIL(qPrintable(text)); };
        TRtuControlForm form(std::move(host));
        form.Refresh();
        form.SelectStation("ST1");

        form.PollButtonClick();
        QCOMPARE(form.PendingCommands(), std::size_t{1});
        for (int i = 0; i < 400 && form.PendingCommands() > 0; ++i) {
            st.Pass(i == 0 ? 0 : 250);
            form.FollowCommands();
        }
        QCOMPARE(form.PendingCommands(), std::size_t{0});
        const std::string current = st.Data("$CURRENT");
        QVERIFY2(current.find("ST1") != std::string::npos, current.c_str());
        const QStringList log = form.LogTexts();
        QCOMPARE(log.value(0), QStringLiteral("Current Data: ") + QString::fromStdString(current));
        QCOMPARE(log.value(1), QStringLiteral("POLL,ST1,CURRENT - OK"));
        QCOMPARE(log.last(), QStringLiteral("Sending control command: POLL,ST1,CURRENT"));
    }
};

QTEST_MAIN(ControlFormStationTest)
#include "control_form_station_test.moc"

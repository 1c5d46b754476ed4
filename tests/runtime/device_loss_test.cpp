// A port whose device goes away and comes back: the pty master is closed under a running
// port (the adapter is unplugged), and later a new pty appears at the same configured path
// (the adapter is plugged in again). The port's passes and its back-off run on a
// ManualExecutor; the test waits (bounded) only for what the I/O thread must report.
#include "tests/runtime/port_station.h"

#include "transport/device_recovery.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace zk::test {
namespace {

namespace fs = std::filesystem;

// The station end of one pty. The server's byte counters run on across plug-ins, so the
// line counts from where they stood when it was plugged in.
class StationLine {
public:
    // The server's counters now (zero before the port exists).
    StationLine(std::size_t serverTx, std::size_t serverRx) : txBase_(serverTx), rxBase_(serverRx) {}

    std::string Path() const { return pty_.SlavePath(); }

    void Answer(ByteSpan b) {
        WriteAll(pty_.master(), Bytes(b.begin(), b.end()));
        written_ += b.size();
    }

    // What the server wrote reaches the stations; their answers reach the server.
    void Pump(sim::TStationEngine& engine, const TComHlr& server) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const std::size_t sent = static_cast<std::size_t>(server.TxBytes.load()) - txBase_;
            const bool behind = read_ < sent;
            pollfd p{pty_.master(), POLLIN, 0};
            if (::poll(&p, 1, behind ? 50 : 0) > 0) {
                std::uint8_t buf[2048];
                const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
                if (n > 0) {
                    read_ += static_cast<std::size_t>(n);
                    engine.OnBytes(ByteSpan(buf, static_cast<std::size_t>(n)));
                    continue;
                }
            }
            if (!behind || std::chrono::steady_clock::now() > until) break;
        }
        engine.Tick();
        while (static_cast<std::size_t>(server.RxBytes.load()) - rxBase_ < written_ &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    PtyPair pty_;
    std::size_t txBase_, rxBase_;
    std::size_t read_ = 0;
    std::size_t written_ = 0;
};

// The descriptors of this process that lead to `path`.
int OpenDescriptorsTo(const std::string& path) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind(path, 0) == 0) ++n;
    }
    return n;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class DeviceLoss : public ::testing::Test {
protected:
    DeviceLoss()
        : data(nullptr, catalogue, &executor.Clock()),
          control(nullptr, catalogue, &executor.Clock()),
          engine(DemoStations(), executor.Clock(), [this](ByteSpan b) { if (line) line->Answer(b); },
                 [](const std::string&) {}) {
        char dir[] = "/tmp/zk-device-loss-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("no temp dir");
        folder = dir;
        device = folder + "/com1";
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        for (const char* s : {"ST1", "ST2"}) setup.stations[s] = StationOn(s, "COM1");
        TComSetup portSetup;
        portSetup.Name = "COM1";
        portSetup.PortType = kPortDirect;
        portSetup.Baud = 115200;
        portSetup.Handshake = false;
        portSetup.Retries = 2;
        setup.ports["COM1"] = portSetup;

        line = std::make_unique<StationLine>(0, 0);
        PointDeviceAt(line->Path());
        TMonInfoConfig c;
        c.PortName = "COM1";
        c.Setup = &setup;
        c.Defaults.Now = SecondsNow(executor.Clock());
        c.Server.MasterID = kServer;
        c.Data = &data;
        c.Control = &control;
        c.Executor = &executor;
        c.Devices.Set(1, device);
        mon = std::make_unique<TMonInfo>(std::move(c));
        if (!mon->HasHandler()) throw std::runtime_error("no handler for the pty port");
        mon->Start();
    }
    ~DeviceLoss() override {
        mon.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // The configured path leads to `target` (replaced in one step, as udev does).
    void PointDeviceAt(const std::string& target) {
        const std::string tmp = device + ".new";
        ::unlink(tmp.c_str());
        if (::symlink(target.c_str(), tmp.c_str()) != 0 || std::rename(tmp.c_str(), device.c_str()) != 0)
            throw std::runtime_error("cannot point " + device + " at " + target);
    }
    // The adapter is pulled out: its other end closes and its device node is gone.
    void Unplug() {
        line.reset();
        PointDeviceAt(folder + "/nothing");
    }
    void Plug() {
        const TComHlr& h = *mon->Hlr();
        line = std::make_unique<StationLine>(static_cast<std::size_t>(h.TxBytes.load()),
                                             static_cast<std::size_t>(h.RxBytes.load()));
        PointDeviceAt(line->Path());
    }

    void Enqueue(const std::string& station) {
        const std::string command = "POLL," + station + ",CURRENT";
        control.WriteValue(command, "8");
        mon->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, station, command, "", station, "COM1", station,
                                               "", "", "", SecondsNow(executor.Clock())));
    }
    std::string Control(const std::string& item) {
        std::string v;
        return control.ReadValue(item, v) ? v : "<none>";
    }
    // Steps of 250 ms until the command has its final status and the port is idle, its held
    // connection dropped too.
    std::string Run(const std::string& command) {
        for (int i = 0; i < 400; ++i) {
            if (line) line->Pump(engine, *mon->Hlr());
            executor.AdvanceTime(std::chrono::milliseconds(i == 0 ? 0 : 250));
            const std::string s = Control(command);
            if ((s == "1" || s == "2") && mon->Idle() && mon->CurrentStation.Name.empty()) return s;
        }
        return "never finished (" + Control(command) + ")";
    }
    // The I/O thread has reported the loss; the port's pass takes it from there.
    void AwaitLoss() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!mon->Hlr()->DeviceGone() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(mon->Hlr()->DeviceGone()) << "the loss was never reported";
        // The I/O thread marks the handler first and then posts the wake that runs the pass
        // which takes the loss: wait for that pass, not only for the mark.
        do {
            executor.RunPending();
            if (mon->Device() == DeviceState::Gone) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < until);
    }

    ManualExecutor executor;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TZKRtuControlDatabase control;
    MemorySetup setup;
    std::string folder, device;
    std::unique_ptr<StationLine> line;
    sim::TStationEngine engine;
    std::unique_ptr<TMonInfo> mon;
};

TEST_F(DeviceLoss, LostDeviceFailsItsRequestsAndIsBackWithoutAnOperator) {
    Enqueue("ST1");
    ASSERT_EQ(Run("POLL,ST1,CURRENT"), "1") << ::testing::PrintToString(mon->Status().TakeErrorLines())
                                            << ::testing::PrintToString(mon->Status().TakeStatusLines());
    const std::string oldPty = line->Path();
    mon->Status().TakeStatusLines();
    mon->Status().TakeErrorLines();

    // A poll under way when the device goes, and one waiting behind it.
    Enqueue("ST2");
    executor.RunPending();
    ASSERT_EQ(Control("POLL,ST2,CURRENT"), "8");
    Enqueue("ST1");
    Unplug();
    AwaitLoss();

    EXPECT_EQ(mon->Device(), DeviceState::Gone);
    EXPECT_EQ(Control("POLL,ST2,CURRENT"), "2");
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2");
    EXPECT_TRUE(mon->Idle());
    const std::string gone = "COM1: device " + device + " is gone: Input/output error";
    auto status = mon->Status().TakeStatusLines();
    auto errors = mon->Status().TakeErrorLines();
    EXPECT_TRUE(Contains(status, "Port exception : 5. Input/output error")) << ::testing::PrintToString(status);
    EXPECT_TRUE(Contains(errors, gone)) << ::testing::PrintToString(errors);
    EXPECT_TRUE(Contains(errors, "POLL,ST2,CURRENT failed: " + gone));
    EXPECT_TRUE(Contains(errors, "POLL,ST1,CURRENT failed: " + gone));
    EXPECT_EQ(OpenDescriptorsTo(oldPty), 0) << "the dead descriptor is let go";

    // While it is gone every request fails at once, saying why.
    Enqueue("ST1");
    executor.RunPending();
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2");
    EXPECT_TRUE(Contains(mon->Status().TakeErrorLines(), "POLL,ST1,CURRENT failed: " + gone));

    // Tries at 1 s and 3 s find nothing; the next waits 4 s.
    executor.AdvanceTime(std::chrono::milliseconds(3000));
    EXPECT_EQ(mon->Device(), DeviceState::Gone);
    Plug();
    executor.AdvanceTime(std::chrono::milliseconds(3999));
    EXPECT_EQ(mon->Device(), DeviceState::Gone);
    EXPECT_FALSE(Contains(mon->Status().TakeErrorLines(), "is back"));
    executor.AdvanceTime(std::chrono::milliseconds(1));
    EXPECT_EQ(mon->Device(), DeviceState::Present);
    EXPECT_TRUE(Contains(mon->Status().TakeErrorLines(), "COM1: device " + device + " is back"));

    Enqueue("ST2");
    EXPECT_EQ(Run("POLL,ST2,CURRENT"), "1");
    EXPECT_TRUE(data.ItemExists("ST2.STAGE"));
}

TEST_F(DeviceLoss, ClosingThePortWhileItsDeviceIsGoneEndsTheTries) {
    Unplug();
    Enqueue("ST1");
    AwaitLoss();
    ASSERT_EQ(mon->Device(), DeviceState::Gone);
    {
        // What the monitor's Close Port does.
        TSmartLock lock(mon->Worker().ProcessingLock());
        mon->Hlr()->ClosePort();
    }
    executor.AdvanceTime(std::chrono::milliseconds(1000));   // the next pass
    EXPECT_TRUE(Contains(mon->Status().TakeErrorLines(), "COM1: port closed; no more tries to open " + device));
    // The device comes back, but the operator's closed port stays closed.
    Plug();
    executor.AdvanceTime(std::chrono::seconds(120));
    EXPECT_FALSE(mon->Hlr()->IsOpen());
    EXPECT_FALSE(Contains(mon->Status().TakeErrorLines(), "is back"));
    // Opened again by the operator, it polls.
    {
        TSmartLock lock(mon->Worker().ProcessingLock());
        ASSERT_TRUE(mon->Hlr()->OpenPort());
    }
    Enqueue("ST1");
    EXPECT_EQ(Run("POLL,ST1,CURRENT"), "1");
}

TEST(DeviceRecoveryBackOff, DoublesFromOneSecondUpToThirtyAndStartsOverAfterABack) {
    ManualExecutor executor;
    int wakes = 0;
    TDeviceRecovery recovery(executor, [&] { ++wakes; });
    recovery.Lost();
    const std::uint32_t start = executor.Clock().TickCount();
    std::vector<std::uint32_t> tries;   // seconds after the loss
    while (tries.size() < 8) {
        executor.AdvanceTime(std::chrono::milliseconds(*executor.NextDueIn()));
        ASSERT_TRUE(recovery.TakeDue());
        EXPECT_FALSE(recovery.TakeDue()) << "one try per due time";
        tries.push_back((executor.Clock().TickCount() - start) / 1000);
        recovery.TryFailed();
    }
    EXPECT_EQ(tries, (std::vector<std::uint32_t>{1, 3, 7, 15, 31, 61, 91, 121}));
    EXPECT_EQ(wakes, 8);

    recovery.Back();
    EXPECT_EQ(executor.PendingCount(), 0u);
    recovery.Lost();
    EXPECT_EQ(executor.NextDueIn(), 1000u);
    recovery.Stop();
    EXPECT_EQ(executor.PendingCount(), 0u);
}

} // namespace
} // namespace zk::test

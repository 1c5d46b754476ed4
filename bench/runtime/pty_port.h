#pragma once
// What the port runtime benches share: a pty whose master plays the station side, a thread
// or process CPU clock, and the setup of one DIRECT port "COM7" at 115200 baud on that pty.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "tests/support/memory_setup_server.h"

namespace zk::bench {

inline double CpuSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The master side of a new pty (blocking); the runtime opens the slave by its name.
inline int OpenPtyMaster() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) throw std::runtime_error("no pty");
    return fd;
}

// Stations on the DIRECT port COM7 whose device is the slave of `ptyMaster`; the config of
// a runtime for it that writes into `data` and `control`.
inline TMonInfoConfig DirectPortOnPty(test::MemorySetupServer& setup, std::initializer_list<const char*> stations,
                                      int ptyMaster, TZKDataBase& data, TZKDataBase& control,
                                      std::int32_t ackDelayMs = 10000, std::int16_t retries = 0) {
    for (const char* name : stations) {
        TStationSetup station;
        station.Name = station.RtuName = station.Addresses = name;
        station.Ports = "COM7";
        setup.stations[name] = station;
    }
    TComSetup port;
    port.Name = "COM7";
    port.PortType = kPortDirect;
    port.Baud = 115200;
    port.Handshake = false;
    port.AckDelay = ackDelayMs;
    port.Retries = retries;
    setup.ports["COM7"] = port;
    TMonInfoConfig c;
    c.PortName = "COM7";
    c.Setup = &setup;
    c.Server.MasterID = "ZKRTU";
    c.Data = &data;
    c.Control = &control;
    c.Devices.Set(7, ::ptsname(ptyMaster));
    return c;
}

} // namespace zk::bench

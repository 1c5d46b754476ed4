#pragma once
// The DDE-style front end on the session bus over real tag databases, as ZKRtu puts it
// together; the port runtimes, the command host and the status window are recording doubles.
// Tests that serve the bus from their own process derive from it.
#include "core/tag_database.h"
#include "frontends/advise_drain.h"
#include "frontends/dde_front_end.h"
#include "tests/frontends/frontends_fakes.h"

#include <QDBusConnection>

#include <functional>
#include <utility>

namespace zk::test {

struct DdeFrontEndParts {
    // `clearTables` runs when a client asks for the tables to be cleared.
    explicit DdeFrontEndParts(std::function<void()> clearTables = {})
        : frontEnd{{{data, control, command, autoDb}, ports, host, status, bridge, std::move(clearTables), {}},
                   QDBusConnection::sessionBus()} {}

    TDataBaseCatalogue catalogue;
    AdviseDrain drain{catalogue};
    TDdeAdviseBridge bridge;
    TZKRtuDataDatabase data{&bridge, catalogue};
    TZKRtuAutoDatabase autoDb{&bridge, catalogue};
    TZKRtuControlDatabase control{&bridge, catalogue};
    TZKRtuCommandDatabase command{&bridge, catalogue};
    RecordingPorts ports{{"COM1"}};
    FakeHost host;
    RecordingStatus status;
    TDdeFrontEnd frontEnd;
};

} // namespace zk::test

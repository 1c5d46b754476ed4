#pragma once
// What a setup means, checked before it runs: the rules that the setup records must keep so
// that every port can open, every station can be reached and every equation computes. The
// setup tool, the setup parameter editor and the Interactive Polling window all ask here, so
// that they refuse the same things with the same words.
//
//   zk::TSetupUnderCheck setup;               // the records, as a setup file or store holds them
//   setup.Stations.push_back(station);  ...
//   for (const auto& p : zk::CheckSetup(setup, {})) std::cerr << p.Text() << "\n";
//
// Errors are what cannot work (a port type that does not exist, a station routed to a port
// nobody defines, an equation that does not compile); warnings are what is likely an
// oversight but runs (a station in no poll group, a port no station uses).
#include "core/setup_records.h"
#include "core/setup_server.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

class TTables;

enum class SetupProblemLevel { Warning, Error };
// "warning", "error"
std::string_view SetupProblemLevelName(SetupProblemLevel level);

// One problem of one record; Field names the field it sits on ("" for the record as a whole).
struct TFieldProblem {
    SetupProblemLevel Level = SetupProblemLevel::Error;
    std::string Field;
    std::string Message;  // a sentence without the record, e.g. "is routed to port COM9, which is not defined"
};

// The record a problem belongs to; Kind empty for the [User] section.
struct TSetupProblem {
    std::optional<SetupRecordKind> Kind;
    std::string Key1;  // station, port, poll group number; the sensor's station
    std::string Key2;  // the sensor
    TFieldProblem Problem;

    // "[Station ST1]", "[Sensor ST1.STAGE]", "[PollGroup 1]", "[User]" as a setup file names it.
    std::string RecordTitle() const;
    // "[Station ST1] is routed to port COM9, which is not defined"
    std::string Text() const;
};

// Rules of one record, on its own fields (the editors check these as the operator types).
std::vector<TFieldProblem> CheckComSetup(const TComSetup& port);
std::vector<TFieldProblem> CheckStationSetup(const TStationSetup& station);
std::vector<TFieldProblem> CheckServerSetup(const TVUVAzevarSetup& server);
std::vector<TFieldProblem> CheckPollGroupSetup(const TPollGroupSetup& group);
// The sentence for an equation the calculator cannot read, e.g.
// equation "X*(0.2" does not compile: ')' missing for the bracket at position 3
std::optional<std::string> SensorEquationProblem(std::string_view equation);

// A name that travels in an RLP frame (MasterID, ListenIDs, RtuName, a route's address):
// 1 to 64 printable characters without '/' (the frame's separator) or ',' (the lists').
bool IsRlpAddress(std::string_view name);
// An IPv4 or IPv6 address or a host name a resolver could look up (letters, digits, '-'
// and '.', labels of at most 63 characters).
bool IsHostName(std::string_view host);
// Whether a serial line can be set to this many bits per second.
bool IsSerialBaudRate(std::int32_t baud);

// A whole setup: what an import would store, or what the store holds.
struct TSetupUnderCheck {
    std::optional<TGeneralSetup> General;   // absent: the defaults the server would use
    std::optional<TVUVAzevarSetup> Server;  // absent: the defaults
    // The records of the servers of a site with several, by server name ([Server NAME]).
    std::vector<std::pair<std::string, TVUVAzevarSetup>> NamedServers;
    std::vector<TComSetup> Ports;
    std::vector<TStationSetup> Stations;
    std::vector<TSensorSetup> Sensors;
    std::vector<TPollGroupSetup> PollGroups;
    std::vector<std::pair<std::string, std::string>> Values;  // named values
    std::optional<SetupUser> User;
};

struct TSetupCheckOptions {
    // The table loader that TABLE and DBTABLE read through; a private one over the general
    // record's TablePath when null.
    TTables* Tables = nullptr;
    // Whether an enciphered access text names a level the suite knows; not checked when empty.
    std::function<bool(std::string_view access)> AccessKnown;
};

// Every problem of the setup, records in the order given, then the cross-record rules.
std::vector<TSetupProblem> CheckSetup(const TSetupUnderCheck& setup, const TSetupCheckOptions& options = {});

} // namespace zk

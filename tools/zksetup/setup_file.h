#pragma once
// The human-readable setup file: INI-style sections, one per record, with the record's field
// names as keys, plus [Values] for named values and [User] for the suite's current user.
//
//   [General] [Server] [Server ZK1] [DataServer] [Port COM1] [Station ST1]
//   [Sensor ST1.STAGE] [PollGroup 1] [Values] [User]
//
// [Server] is the server record of a single-server site; [Server NAME] the record of server
// NAME where several servers share the setup (one section per name).
// Fields left out keep their defaults. Texts are taken as written after '=' (blanks around
// trimmed); a text that needs blanks at its ends or line breaks is written in double quotes
// with \" \\ \n \r \t escapes. Bools are true/false (also yes/no, on/off, 1/0).
#include "core/setup_records.h"
#include "tools/zksetup/setup_store.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

struct SetupFileError {
    std::string File;
    int Line = 0;
    std::string Message;
    // "file:line: message"
    std::string Text() const;
};

// Where a record's section and fields are written, so that a finding about the record can
// name its line. Kind is empty for the [User] section.
struct SetupFilePlace {
    std::optional<SetupRecordKind> Kind;
    std::string Key1;  // as the record is keyed: station, port, poll group number, sensor's station
    std::string Key2;  // the sensor
    int Line = 0;      // the section header
    std::map<std::string, int> FieldLines;  // upper-cased field name -> line
};

struct SetupFileParse {
    SetupContent Content;
    std::vector<SetupFileError> Errors;    // empty when the file is good
    std::vector<SetupFileError> Warnings;  // likely mistakes that do not stop an import
    std::vector<SetupFilePlace> Places;    // one per record section and [User], in file order
};

// Where parsed records go as they are built; with none, they are kept in Content.Records.
using SetupRecordSink = std::function<void(StoredRecord&&)>;

// Reads a whole setup file. Every problem is collected with its line; callers must not use
// Content (nor what went to `sink`) unless Errors is empty. Records come in the order they
// are stored: the general record, the server records, then the sections as written. A sink
// lets a large setup be written out as it is read instead of being held whole.
SetupFileParse ParseSetupFile(std::string_view text, const std::string& fileName, const SetupDefaults& defaults,
                              const SetupRecordSink& sink = {});

// One field value as a setup file writes it (texts quoted only where they must be).
std::string FormatSetupValue(const SetupVariant& value);

// Writes a setup in the same form. Named fields are always written; carried fields only when
// they differ from their defaults, so that the file stays readable and still round-trips.
std::string FormatSetupFile(const SetupContent& content, const SetupDefaults& defaults);

} // namespace zk

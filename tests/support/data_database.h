#pragma once
// A DATA database over a catalogue of its own, creating items on first write as the lifecycle
// makes it, for tests of what its observers are told.
#include <string>

#include "core/tag_database.h"

namespace zk::test {

struct DataDatabase {
    DataDatabase() { data.SetAutoCreate(true, ""); }
    // Writes the value and tells the observers, as a station's received values do.
    void Write(const std::string& name, const std::string& value) {
        data.WriteValue(name, value);
        data.Notify(name);
    }
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue};
};

} // namespace zk::test

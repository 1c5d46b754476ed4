/*
 * Builds, for each OPC group test, a fake clock, four tag databases on one shared catalogue, an
 * OPC environment on that catalogue and clock, and recorders standing in for the command side and
 * the client. The constructor seeds the tags that tests reach by topic prefix. Group() opens a
 * group on a given server object and connects the shared recorder. Pulse() advances the fake clock
 * before running the environment's pulse, so each test drives every update cycle and completion
 * itself. Group() appends to handles and never clears it, so a test that opens a second group
 * clears it first.
 */
#pragma once
// The OPC object model on a fake clock: the four tag databases in their creation order, a
// poke handling that records what reaches the command side, and a data callback that
// records what the client would be told.
#include "core/program_time.h"
#include "core/tag_database.h"
#include "frontends/opc_environment.h"
#include "frontends/opc_group.h"
#include "frontends/opc_server.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zk::opc::test {

// Each poke is kept as topic, item and text joined by '|', so a test checks the whole sequence
// with one vector comparison, as in CONTROL|POLL|RIVER1.
struct RecordingPoke final : IOpcTopicPoke {
    void PokeTopic(const std::string& topic, const std::string& item, const std::string& text) override {
        pokes.push_back(topic + "|" + item + "|" + text);
    }
    std::vector<std::string> pokes;
};

// Every callback becomes one Call tagged data, read, write or cancel, in arrival order. Fields a
// callback does not carry keep their defaults, so a write records S_OK as master quality and a
// cancel records S_OK for both master values.
struct RecordingCallback final : IOPCDataCallback {
    struct Call {
        std::string kind;
        std::uint32_t transactionId = 0;
        std::uint32_t clientGroup = 0;
        HRESULT masterQuality = S_OK;
        HRESULT masterError = S_OK;
        std::vector<TOpcItemState> items;
        std::vector<std::uint32_t> handles;
        std::vector<HRESULT> errors;
    };
    void OnDataChange(std::uint32_t t, std::uint32_t g, HRESULT q, HRESULT e, const std::vector<TOpcItemState>& items) override {
        calls.push_back({"data", t, g, q, e, items, {}, {}});
    }
    void OnReadComplete(std::uint32_t t, std::uint32_t g, HRESULT q, HRESULT e, const std::vector<TOpcItemState>& items) override {
        calls.push_back({"read", t, g, q, e, items, {}, {}});
    }
    void OnWriteComplete(std::uint32_t t, std::uint32_t g, HRESULT e, const std::vector<std::uint32_t>& handles,
                         const std::vector<HRESULT>& errors) override {
        calls.push_back({"write", t, g, S_OK, e, {}, handles, errors});
    }
    void OnCancelComplete(std::uint32_t t, std::uint32_t g) override { calls.push_back({"cancel", t, g, S_OK, S_OK, {}, {}, {}}); }
    std::vector<Call> calls;
};

class OpcFixture : public ::testing::Test {
protected:
    OpcFixture() {
        // Only three data tags get values; the other two exist only so their IDs resolve.
        // ST1.STATE holds text rather than a number.
        for (const char* name : {"ST1.STAGE", "ST1.FLOW", "ST1.STATE", "RIVER1.STAGE.$CURRENT", "STAGE"}) data.AddItem(name);
        data.WriteValue("ST1.STAGE", "1.25");
        data.WriteValue("ST1.FLOW", "7");
        data.WriteValue("ST1.STATE", "OFFLINE");
        control.AddItem("EXECUTE");
        control.AddItem("POLL,ST1,CURRENT");
        autoDb.AddItem("COM1.BAUD");
        command.AddItem("AUTOPOLL");
    }

    // Moves both clocks and runs the pulse, as the 200 ms timer does.
    void Pulse(int ms = 200) {
        clock.Advance(std::chrono::milliseconds(ms));
        env.Pulse();
    }
    // Stores the value and then notifies, which is how tests make a change they expect a group to
    // pick up. The constructor's bare WriteValue calls only seed values before any group exists.
    void Write(TZKDataBase& db, const std::string& item, const std::string& value) {
        db.WriteValue(item, value);
        db.Notify(item);
    }

    // A group with a callback and the given items, active.
    std::shared_ptr<TOPCGroup> Group(TDA3& server, std::vector<std::string> ids, std::uint32_t rate = 1000,
                                     bool active = true, const std::string& name = "") {
        // Each item is requested active with VT_EMPTY, and client handles count up from 100 in the
        // order of ids, with 77 as the client group handle. EXPECT_GE against 0 accepts any
        // success code, and the callback is connected only after the items are in.
        std::uint32_t handle = 0, revised = 0;
        std::shared_ptr<TOPCGroup> g;
        EXPECT_GE(server.AddGroup(name, active, rate, 77, std::nullopt, std::nullopt, kLocaleSystemDefault, handle,
                                  revised, "IUnknown", &g), 0);
        if (!ids.empty()) {
            std::vector<TOPCItemDef> defs;
            std::uint32_t client = 100;
            for (auto& id : ids) defs.push_back({"", id, true, client++, VT_EMPTY});
            std::vector<TOPCItemResult> results;
            std::vector<HRESULT> errors;
            EXPECT_EQ(g->AddItems(defs, results, errors), S_OK);
            for (auto& r : results) handles.push_back(r.serverHandle);
        }
        g->ConnectCallback(&callback);
        return g;
    }

    // Declared before the databases and env, which take the clock and the catalogue, so both are
    // constructed first; members are built in declaration order.
    FakeClock clock{1000, std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}}};
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
    TZKRtuAutoDatabase autoDb{nullptr, catalogue, &clock};
    TZKRtuControlDatabase control{nullptr, catalogue, &clock};
    TZKRtuCommandDatabase command{nullptr, catalogue, &clock};
    RecordingPoke poke;
    TOpcEnvironment env{catalogue, clock, &poke};
    RecordingCallback callback;
    std::vector<std::uint32_t> handles;   // item server handles of the last Group()
};

} // namespace zk::opc::test

// OPC groups on a fake clock: items, the update cycle and what it reports, synchronous and
// asynchronous I/O, and where written values go.
#include "tests/frontends/opc_fixture.h"

#include <algorithm>

namespace zk::opc {
namespace {

// Adds one server object on the fixture's environment. DataChanges counts only data callbacks, so
// read, write and cancel completions do not disturb counts of update cycles.
class OpcGroup : public test::OpcFixture {
protected:
    TDA3 server{env};
    std::size_t DataChanges() const {
        std::size_t n = 0;
        for (auto& c : callback.calls) n += c.kind == "data";
        return n;
    }
};

TEST_F(OpcGroup, FirstCycleReportsOnceThenOnlyChanges) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE", "DATA.ST1.FLOW"});
    EXPECT_EQ(handles.front(), 2u);   // the first item server handle
    // The first pulse runs the first cycle at once and reports both items together in one call.
    Pulse();
    ASSERT_EQ(callback.calls.size(), 1u);
    const auto& first = callback.calls[0];
    EXPECT_EQ(first.kind, "data");
    EXPECT_EQ(first.transactionId, 0u);
    EXPECT_EQ(first.clientGroup, 77u);
    EXPECT_EQ(first.masterQuality, S_OK);
    ASSERT_EQ(first.items.size(), 2u);
    EXPECT_EQ(first.items[0].clientHandle, 100u);
    EXPECT_EQ(first.items[0].value.AsText(), "1.25");
    EXPECT_EQ(first.items[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(first.items[1].value.AsText(), "7");

    // Nothing changes: a whole minute of pulses reports nothing more.
    for (int i = 0; i < 300; ++i) Pulse();
    EXPECT_EQ(callback.calls.size(), 1u);

    // A new value is reported at the next cycle, alone.
    Write(data, "ST1.FLOW", "8");
    // A whole second passes, the group's 1000 ms rate, so the cycle is due. Only FLOW changed, so
    // the call carries that one item.
    Pulse(1000);
    ASSERT_EQ(callback.calls.size(), 2u);
    ASSERT_EQ(callback.calls[1].items.size(), 1u);
    EXPECT_EQ(callback.calls[1].items[0].value.AsText(), "8");

    // The same value with a new time stamp is reported again, with that time stamp.
    clock.Advance(std::chrono::seconds(3));
    Write(data, "ST1.FLOW", "8");
    const FileTime written = ToFileTime(clock.WallNow());
    Pulse(1000);
    ASSERT_EQ(callback.calls.size(), 3u);
    EXPECT_EQ(callback.calls[2].items[0].value.AsText(), "8");
    EXPECT_EQ(callback.calls[2].items[0].timeStamp, written);
}

TEST_F(OpcGroup, UpdateRateDecidesWhenCyclesRun) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE"}, 2000);
    Pulse();   // the first cycle runs at once
    ASSERT_EQ(DataChanges(), 1u);
    Write(data, "ST1.STAGE", "2");
    for (int i = 0; i < 9; ++i) Pulse();   // 1,800 ms: not yet due
    EXPECT_EQ(DataChanges(), 1u);
    // The tenth 200 ms pulse brings the time since the first cycle to 2000 ms, the group's rate,
    // so the change is reported now.
    Pulse();
    EXPECT_EQ(DataChanges(), 2u);
}

TEST_F(OpcGroup, SetStateRevisesTheRate) {
    auto g = OpcFixture::Group(server, {});
    std::uint32_t revised = 0;
    // A refused rate of 50 leaves the group at 1000, and revised reports that. Passing every
    // argument as nullopt at the end changes nothing and still reports the current rate, by then
    // 250.
    EXPECT_EQ(g->SetState(50, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, revised),
              OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 1000u);
    EXPECT_EQ(g->GetState().updateRate, 1000u);
    EXPECT_EQ(g->SetState(250, false, -60, 1.5f, 1024, 9, revised), S_OK);
    const TOPCGroupState s = g->GetState();
    EXPECT_EQ(s.updateRate, 250u);
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.timeBias, -60);
    EXPECT_EQ(s.percentDeadband, 1.5f);
    EXPECT_EQ(s.localeId, 1024u);
    EXPECT_EQ(s.clientGroup, 9u);
    EXPECT_EQ(g->SetState(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, revised), S_OK);
    EXPECT_EQ(revised, 250u);
}

TEST_F(OpcGroup, InactiveGroupReportsNothingRefusesRefreshAndReadsOutOfService) {
    // Created inactive: twenty pulses, four seconds at a 1000 ms rate, report nothing, Refresh2
    // fails, and a cache read gives the value with out-of-service quality.
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE"}, 1000, false);
    for (int i = 0; i < 20; ++i) Pulse();
    EXPECT_TRUE(callback.calls.empty());
    std::uint32_t cancelId = 0;
    EXPECT_EQ(g->Refresh2(TDataSource::Cache, 5, cancelId), E_FAIL);
    std::vector<TOpcItemState> values;
    std::vector<HRESULT> errors;
    ASSERT_EQ(g->Read(TDataSource::Cache, handles, values, errors), S_OK);
    EXPECT_EQ(values[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_EQ(values[0].value.AsText(), "1.25");   // refreshed all along, only not reported
}

TEST_F(OpcGroup, DeviceReadOfAnInactiveItemIsGoodWithTheLastRefreshedValue) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE"});
    Pulse();
    std::vector<HRESULT> errors;
    ASSERT_EQ(g->SetActiveState(handles, false, errors), S_OK);
    EXPECT_EQ(g->Items()[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
    Write(data, "ST1.STAGE", "9.75");
    Pulse(1000);   // inactive items are not refreshed
    std::vector<TOpcItemState> values;
    ASSERT_EQ(g->Read(TDataSource::Cache, handles, values, errors), S_OK);
    EXPECT_EQ(values[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
    // The 9.75 written above never reached the inactive item, so a device read still returns 1.25,
    // now with good quality.
    ASSERT_EQ(g->Read(TDataSource::Device, handles, values, errors), S_OK);
    EXPECT_EQ(values[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(values[0].value.AsText(), "1.25");
    EXPECT_EQ(g->Items()[0].quality, OPC_QUALITY_GOOD);   // the item keeps the read's quality
    // A handle the group does not know makes the call S_FALSE with the error in that item's slot,
    // while an empty handle list refuses the whole call.
    EXPECT_EQ(g->Read(TDataSource::Device, {12345}, values, errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(g->Read(TDataSource::Device, {}, values, errors), E_INVALIDARG);
}

TEST_F(OpcGroup, RequestedR8OfATextIsATypeMismatch) {
    // Both items ask for VT_R8. The text OFFLINE cannot convert, so its value arrives as VT_ERROR
    // carrying DISP_E_TYPEMISMATCH, while 1.25 converts to a real. The canonical type reported is
    // VT_VARIANT.
    std::vector<TOPCItemDef> defs = {{"", "DATA.ST1.STATE", true, 1, VT_R8}, {"", "DATA.ST1.STAGE", true, 2, VT_R8}};
    auto g = OpcFixture::Group(server, {});
    std::vector<TOPCItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(g->AddItems(defs, results, errors), S_OK);
    EXPECT_EQ(results[0].canonicalType, VT_VARIANT);
    EXPECT_EQ(results[0].accessRights, 3u);
    Pulse();
    ASSERT_EQ(callback.calls.size(), 1u);
    const auto& items = callback.calls[0].items;
    EXPECT_EQ(items[0].value.Type(), VT_ERROR);
    EXPECT_EQ(items[0].value.AsInt(), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(items[1].value.Type(), VT_R8);
    EXPECT_DOUBLE_EQ(items[1].value.AsReal(), 1.25);
}

TEST_F(OpcGroup, AddItemsErrors) {
    auto g = OpcFixture::Group(server, {});
    std::vector<TOPCItemResult> results;
    std::vector<HRESULT> errors;
    EXPECT_EQ(g->AddItems({}, results, errors), E_INVALIDARG);
    // Five definitions in order: an empty ID, an unknown tag, VT_UI8, a lowercase spelling of a
    // known tag with VT_I8, and that tag again. Only the last two are added: the lowercase
    // spelling still finds the tag, and a repeated tag gets its own item.
    std::vector<TOPCItemDef> defs = {{"", "", true, 1, VT_EMPTY},
                                     {"", "DATA.NOPE", true, 2, VT_EMPTY},
                                     {"", "DATA.ST1.STAGE", true, 3, VT_UI8},
                                     {"", "data.st1.stage", true, 4, VT_I8},
                                     {"", "DATA.ST1.STAGE", true, 5, VT_EMPTY}};
    EXPECT_EQ(g->AddItems(defs, results, errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_INVALIDITEMID, OPC_E_UNKNOWNITEMID, OPC_E_BADTYPE, S_OK, S_OK}));
    EXPECT_EQ(g->ItemCount(), 2u);   // the same tag twice is allowed
    // ValidateItems checks the same list without adding anything. Unlike AddItems, it reports the
    // unknown tag as invalid rather than unknown and accepts VT_UI8.
    EXPECT_EQ(g->ValidateItems(defs, results, errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_INVALIDITEMID, OPC_E_INVALIDITEMID, S_OK, S_OK, S_OK}));
    EXPECT_EQ(g->ItemCount(), 2u);

    std::vector<TOPCItemAttributes> attributes;
    EXPECT_EQ(g->CreateEnumerator(attributes), S_OK);
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes[0].requestedType, VT_I8);
    EXPECT_EQ(attributes[1].requestedType, VT_VARIANT);
    // Each item keeps the client's own spelling, also in a clone.
    EXPECT_EQ(attributes[0].itemId, "data.st1.stage");
    EXPECT_EQ(attributes[1].itemId, "DATA.ST1.STAGE");
    std::shared_ptr<TOPCGroup> clone;
    ASSERT_EQ(g->CloneGroup("", "IUnknown", &clone), S_OK);
    std::vector<TOPCItemAttributes> cloned;
    ASSERT_EQ(clone->CreateEnumerator(cloned), S_OK);
    ASSERT_EQ(cloned.size(), 2u);
    EXPECT_EQ(cloned[0].itemId, "data.st1.stage");
    EXPECT_EQ(cloned[1].itemId, "DATA.ST1.STAGE");
    const std::uint32_t first = attributes[0].serverHandle;
    // Handle 999 is unknown, so the call is S_FALSE, while the known handle still takes VT_R8.
    EXPECT_EQ(g->SetDatatypes({first, 999}, {VT_R8, VT_R8}, errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(g->SetDatatypes({first}, {30}, errors), S_OK);   // a bad type is the item's error only
    EXPECT_EQ(errors[0], OPC_E_BADTYPE);
    EXPECT_EQ(g->SetClientHandles({first}, {55}, errors), S_OK);
    EXPECT_EQ(g->Items()[0].clientHandle, 55u);
    // Naming the same handle twice removes it once and the second entry finds nothing. After the
    // last removal, the enumerator reports S_FALSE for the empty group.
    EXPECT_EQ(g->RemoveItems({first, first}, errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(g->ItemCount(), 1u);
    EXPECT_EQ(g->RemoveItems({attributes[1].serverHandle}, errors), S_OK);
    EXPECT_EQ(g->CreateEnumerator(attributes), S_FALSE);
}

// Items are found by their handles after removals in any order, among them handles named
// twice in one call, and the items added after them too.
TEST_F(OpcGroup, RemovalsInAnyOrderKeepTheOthersFound) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE", "DATA.ST1.FLOW", "DATA.ST1.STATE", "DATA.STAGE",
                                        "AUTO.COM1.BAUD"});
    const std::vector<std::uint32_t> h = handles;
    std::vector<HRESULT> errors;
    // Removing h[3] and h[1], then h[3] again and an unknown handle, leaves three items, and h[1]
    // is then no longer found by SetClientHandles.
    EXPECT_EQ(g->RemoveItems({h[3], h[1], h[3], 999'999}, errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, S_OK, OPC_E_INVALIDHANDLE, OPC_E_INVALIDHANDLE}));
    ASSERT_EQ(g->ItemCount(), 3u);
    EXPECT_EQ(g->SetClientHandles({h[4], h[0], h[2]}, {14, 10, 12}, errors), S_OK);
    EXPECT_EQ(g->SetClientHandles({h[1]}, {11}, errors), S_FALSE);

    std::vector<TOPCItemDef> more{{"", "DATA.ST1.FLOW", true, 21, VT_EMPTY}};
    std::vector<TOPCItemResult> results;
    ASSERT_EQ(g->AddItems(more, results, errors), S_OK);
    // The new item's server handle is above every earlier one, so removed handles are not handed
    // out again here.
    EXPECT_GT(results[0].serverHandle, h[4]);
    EXPECT_EQ(g->RemoveItems({h[4], h[0]}, errors), S_OK);
    Pulse();
    std::vector<TOpcItemState> values;
    // After h[4] and h[0] also go, the added item and h[2] are still found, with the client
    // handles 21 and 12 given to them.
    ASSERT_EQ(g->Read(TDataSource::Cache, {results[0].serverHandle, h[2]}, values, errors), S_OK);
    EXPECT_EQ(values[0].clientHandle, 21u);
    EXPECT_EQ(values[0].value.AsText(), "7");
    EXPECT_EQ(values[1].clientHandle, 12u);
}

TEST_F(OpcGroup, WritesGoWhereTheirTopicSays) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.FLOW", "AUTO.COM1.BAUD", "COMMAND.AUTOPOLL",
                                              "CONTROL.POLL,ST1,CURRENT", "CONTROL.EXECUTE"});
    std::vector<HRESULT> errors;
    // One write per topic. DATA and AUTO values are stored in their databases, the integer 12 as
    // the text 12. COMMAND and CONTROL items reach the poke handling. EXECUTE is stored, and its
    // text POLL=RIVER1 is also poked as item POLL with text RIVER1.
    ASSERT_EQ(g->Write(handles,
                       {TOpcVariant::Int(VT_I4, 12), TOpcVariant::Text("9600"), TOpcVariant::Text("30"),
                        TOpcVariant::Text("10"), TOpcVariant::Text("POLL=RIVER1")},
                       errors),
              S_OK);
    std::string v;
    data.ReadValue("ST1.FLOW", v);
    EXPECT_EQ(v, "12");
    autoDb.ReadValue("COM1.BAUD", v);
    EXPECT_EQ(v, "9600");
    control.ReadValue("EXECUTE", v);
    EXPECT_EQ(v, "POLL=RIVER1");
    EXPECT_EQ(poke.pokes, (std::vector<std::string>{"COMMAND|AUTOPOLL|30", "CONTROL|POLL,ST1,CURRENT|10",
                                                    "CONTROL|POLL|RIVER1"}));
    // EXECUTE without "=" is only stored.
    poke.pokes.clear();
    ASSERT_EQ(g->Write({handles[4]}, {TOpcVariant::Text("nothing to run")}, errors), S_OK);
    EXPECT_TRUE(poke.pokes.empty());
    // An unknown handle makes a synchronous write S_FALSE, with the error in its slot.
    EXPECT_EQ(g->Write({999}, {TOpcVariant::Text("x")}, errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
}

TEST_F(OpcGroup, AsyncReadAndCancel) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE", "DATA.ST1.FLOW"});
    Pulse();
    callback.calls.clear();
    std::uint32_t first = 0, second = 0;
    std::vector<HRESULT> errors;
    ASSERT_EQ(g->AsyncRead(handles, 41, first, errors), S_OK);
    EXPECT_EQ(first, 2u);   // the first cancel ID
    // A request with one unknown handle is still accepted with S_OK, with the error in that slot
    // and only the known item queued, so its completion carries one item with value 7.
    ASSERT_EQ(g->AsyncRead({handles[1], 999}, 42, second, errors), S_OK);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(g->Cancel2(first), S_OK);
    EXPECT_EQ(g->Cancel2(first), E_FAIL);   // already cancelled
    EXPECT_EQ(g->Cancel2(4242), E_FAIL);
    // Cancel2 turned the first request into a cancel completion with transaction 41, delivered
    // before the read of request 42. After the pulse nothing waits, so cancelling the second
    // request fails.
    Pulse();
    ASSERT_EQ(callback.calls.size(), 2u);
    EXPECT_EQ(callback.calls[0].kind, "cancel");
    EXPECT_EQ(callback.calls[0].transactionId, 41u);
    EXPECT_EQ(callback.calls[1].kind, "read");
    EXPECT_EQ(callback.calls[1].transactionId, 42u);
    ASSERT_EQ(callback.calls[1].items.size(), 1u);
    EXPECT_EQ(callback.calls[1].items[0].value.AsText(), "7");
    EXPECT_EQ(g->PendingCount(), 0u);
    EXPECT_EQ(g->Cancel2(second), E_FAIL);   // it has run
}

// One pulse completes at most its share of waiting item reads over all clients; the rest
// wait, in their order, and the servers take turns at going first, so one client's backlog
// neither holds the pulse nor keeps another client's reads waiting behind it.
TEST_F(OpcGroup, APulseCompletesItsShareAndTheServersTakeTurns) {
    // A share of two item reads per pulse means each two-item request fills a pulse alone. The
    // five requests therefore take five pulses, alternating servers as 11, 1, 12, 2, then 13,
    // whose three items exceed the share. The sixth pulse has nothing left.
    env.Limits().completionsPerPulse = 2;
    TDA3 other{env};
    auto a = OpcFixture::Group(server, {"DATA.ST1.STAGE", "DATA.ST1.FLOW"});
    const std::vector<std::uint32_t> aItems = handles;
    handles.clear();
    auto b = OpcFixture::Group(other, {"DATA.ST1.STAGE", "DATA.ST1.FLOW"});
    const std::vector<std::uint32_t> bItems = handles;
    Pulse();
    callback.calls.clear();
    std::uint32_t cancelId = 0;
    std::vector<HRESULT> errors;
    ASSERT_EQ(a->AsyncRead(aItems, 1, cancelId, errors), S_OK);
    ASSERT_EQ(a->AsyncRead(aItems, 2, cancelId, errors), S_OK);
    ASSERT_EQ(b->AsyncRead(bItems, 11, cancelId, errors), S_OK);
    ASSERT_EQ(b->AsyncRead(bItems, 12, cancelId, errors), S_OK);
    // Larger than a pulse's share: goes alone, as the first of its pulse.
    ASSERT_EQ(b->AsyncRead({bItems[0], bItems[1], bItems[0]}, 13, cancelId, errors), S_OK);
    std::vector<std::uint32_t> order;
    std::vector<std::size_t> perPulse;
    for (int pulse = 0; pulse < 6; ++pulse) {
        Pulse();
        perPulse.push_back(callback.calls.size());
        for (const auto& c : callback.calls) order.push_back(c.transactionId);
        callback.calls.clear();
    }
    EXPECT_EQ(perPulse, (std::vector<std::size_t>{1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{11, 1, 12, 2, 13}));   // the second server went first this time
    EXPECT_EQ(a->PendingCount() + b->PendingCount(), 0u);
}

TEST_F(OpcGroup, AsyncCallsNeedACallbackAndAKnownHandle) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE"});
    g->DisconnectCallback();
    std::uint32_t cancelId = 0;
    std::vector<HRESULT> errors;
    bool enabled = false;
    // With the callback disconnected, every asynchronous call and both enable calls return
    // CONNECT_E_NOCONNECTION.
    EXPECT_EQ(g->AsyncRead(handles, 1, cancelId, errors), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(g->AsyncWrite(handles, {TOpcVariant::Text("1")}, 1, cancelId, errors), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(g->Refresh2(TDataSource::Cache, 1, cancelId), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(g->SetEnable(false), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(g->GetEnable(enabled), CONNECT_E_NOCONNECTION);
    g->ConnectCallback(&callback);
    // Once reconnected, a read naming only unknown handles returns S_FALSE and queues nothing, so
    // the next pulse sends no read completion.
    EXPECT_EQ(g->AsyncRead({999, 998}, 1, cancelId, errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_INVALIDHANDLE, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(g->PendingCount(), 0u);
    callback.calls.clear();
    Pulse();
    for (auto& c : callback.calls) EXPECT_NE(c.kind, "read");
}

TEST_F(OpcGroup, AsyncWriteRefreshAndEnable) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE", "DATA.ST1.FLOW"});
    Pulse();
    callback.calls.clear();
    std::uint32_t cancelId = 0;
    std::vector<HRESULT> errors;
    // AsyncWrite only queues, and the database keeps 1.25 until the pulse. The write then
    // completes first, naming client handle 100. The device refresh with transaction 8 follows as
    // a data call covering both active items, stamped with the fake wall time.
    ASSERT_EQ(g->AsyncWrite({handles[0]}, {TOpcVariant::Real(VT_R8, 3.5)}, 7, cancelId, errors), S_OK);
    std::string v;
    data.ReadValue("ST1.STAGE", v);
    EXPECT_EQ(v, "1.25");   // written when the cycle runs
    ASSERT_EQ(g->Refresh2(TDataSource::Device, 8, cancelId), S_OK);
    Pulse();
    data.ReadValue("ST1.STAGE", v);
    EXPECT_EQ(v, "3.5");
    ASSERT_GE(callback.calls.size(), 2u);
    EXPECT_EQ(callback.calls[0].kind, "write");
    EXPECT_EQ(callback.calls[0].handles, (std::vector<std::uint32_t>{100}));
    EXPECT_EQ(callback.calls[0].errors, (std::vector<HRESULT>{S_OK}));
    EXPECT_EQ(callback.calls[1].kind, "data");
    EXPECT_EQ(callback.calls[1].transactionId, 8u);
    ASSERT_EQ(callback.calls[1].items.size(), 2u);   // a refresh covers every active item
    EXPECT_EQ(callback.calls[1].items[0].value.AsText(), "3.5");
    EXPECT_EQ(callback.calls[1].items[0].timeStamp, ToFileTime(clock.WallNow()));

    // With async disabled the cycle reports nothing.
    ASSERT_EQ(g->SetEnable(false), S_OK);
    bool enabled = true;
    g->GetEnable(enabled);
    EXPECT_FALSE(enabled);
    callback.calls.clear();
    Write(data, "ST1.FLOW", "99");
    Pulse(1000);
    EXPECT_TRUE(callback.calls.empty());
}

TEST_F(OpcGroup, RequestsWithoutACallbackAreDroppedAndRemovedItemsAreNamed) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE", "DATA.ST1.FLOW"});
    std::uint32_t cancelId = 0;
    std::vector<HRESULT> errors;
    // A request queued while the callback was connected is dropped at the pulse once the callback
    // is gone, with nothing reported and nothing left pending.
    ASSERT_EQ(g->AsyncRead(handles, 1, cancelId, errors), S_OK);
    g->DisconnectCallback();
    Pulse();
    EXPECT_EQ(g->PendingCount(), 0u);
    EXPECT_TRUE(callback.calls.empty());

    g->ConnectCallback(&callback);
    ASSERT_EQ(g->AsyncRead(handles, 2, cancelId, errors), S_OK);
    // The item is removed after the read is queued. The completion still names it by client handle
    // 100 with OPC_E_INVALIDITEMID, and the master error becomes S_FALSE.
    ASSERT_EQ(g->RemoveItems({handles[0]}, errors), S_OK);
    callback.calls.clear();
    Pulse();
    ASSERT_FALSE(callback.calls.empty());
    const auto& read = callback.calls[0];
    ASSERT_EQ(read.kind, "read");
    ASSERT_EQ(read.items.size(), 2u);
    EXPECT_EQ(read.items[0].clientHandle, 100u);
    EXPECT_EQ(read.items[0].error, OPC_E_INVALIDITEMID);
    EXPECT_EQ(read.items[1].clientHandle, 101u);
    EXPECT_EQ(read.items[1].value.AsText(), "7");
    EXPECT_EQ(read.masterError, S_FALSE);
}

TEST_F(OpcGroup, NamesAndClones) {
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE"}, 500, true, "Main");
    OpcFixture::Group(server, {}, 1000, true, "Other");
    // The name check covers every group of the server, this one included, and an empty name is
    // refused outright. GetKeepAlive and MoveToPublic both return E_FAIL.
    EXPECT_EQ(g->SetName("Main"), OPC_E_DUPLICATENAME);   // its own name counts
    EXPECT_EQ(g->SetName("Other"), OPC_E_DUPLICATENAME);
    EXPECT_EQ(g->SetName(""), E_INVALIDARG);
    EXPECT_EQ(g->SetName("Renamed"), S_OK);
    EXPECT_EQ(g->Name(), "Renamed");
    std::uint32_t keepAlive = 0;
    EXPECT_EQ(g->GetKeepAlive(keepAlive), E_FAIL);
    EXPECT_EQ(g->MoveToPublic(), E_FAIL);

    std::shared_ptr<TOPCGroup> clone;
    // CloneGroup refuses IOPCSyncIO with E_NOINTERFACE and a name in use with OPC_E_DUPLICATENAME.
    // The accepted clone is inactive and has no callback. It keeps the rate 500, the client group
    // 77 and the items with their server handles, under a new group handle.
    EXPECT_EQ(g->CloneGroup("Copy", "IOPCSyncIO", &clone), E_NOINTERFACE);
    EXPECT_EQ(g->CloneGroup("Other", "IUnknown", &clone), OPC_E_DUPLICATENAME);
    ASSERT_EQ(g->CloneGroup("Copy", "IOPCGroupStateMgt", &clone), S_OK);
    EXPECT_EQ(server.GroupCount(), 3u);
    EXPECT_FALSE(clone->Active());
    EXPECT_FALSE(clone->HasCallback());
    EXPECT_EQ(clone->GetState().updateRate, 500u);
    EXPECT_EQ(clone->GetState().clientGroup, 77u);
    EXPECT_NE(clone->ServerHandle(), g->ServerHandle());
    ASSERT_EQ(clone->ItemCount(), 1u);
    EXPECT_EQ(clone->Items()[0].serverHandle, g->Items()[0].serverHandle);
    // An empty name stays empty while no group has it.
    std::shared_ptr<TOPCGroup> unnamed;
    ASSERT_EQ(g->CloneGroup("", "IUnknown", &unnamed), S_OK);
    EXPECT_EQ(unnamed->Name(), "");
    std::shared_ptr<TOPCGroup> again;
    // With the empty name now taken, the second clone gets the fake clock's tick count in decimal
    // as its name.
    ASSERT_EQ(g->CloneGroup("", "IUnknown", &again), S_OK);
    EXPECT_EQ(again->Name(), std::to_string(clock.TickCount()));
}

TEST_F(OpcGroup, HostileCountsAreRefused) {
    // Five definitions exceed the four allowed per call, so the whole call is refused and nothing
    // is added. Four fit the call but only three fit the group, so the fourth alone fails. One
    // pending request per group refuses the second read, and an empty value list for one handle is
    // refused.
    env.Limits().itemsPerGroup = 3;
    env.Limits().itemsPerCall = 4;
    env.Limits().pendingPerGroup = 1;
    auto g = OpcFixture::Group(server, {});
    std::vector<TOPCItemResult> results;
    std::vector<HRESULT> errors;
    std::vector<TOPCItemDef> five(5, TOPCItemDef{"", "DATA.ST1.STAGE", true, 1, VT_EMPTY});
    EXPECT_EQ(g->AddItems(five, results, errors), E_OUTOFMEMORY);
    EXPECT_EQ(g->ItemCount(), 0u);
    std::vector<TOPCItemDef> four(4, TOPCItemDef{"", "DATA.ST1.STAGE", true, 1, VT_EMPTY});
    EXPECT_EQ(g->AddItems(four, results, errors), S_FALSE);
    EXPECT_EQ(errors.back(), E_OUTOFMEMORY);
    EXPECT_EQ(g->ItemCount(), 3u);
    std::uint32_t cancelId = 0;
    EXPECT_EQ(g->AsyncRead({results[0].serverHandle}, 1, cancelId, errors), S_OK);
    EXPECT_EQ(g->AsyncRead({results[0].serverHandle}, 2, cancelId, errors), E_OUTOFMEMORY);
    EXPECT_EQ(g->Write({results[0].serverHandle}, {}, errors), E_INVALIDARG);   // arrays of different length
}

// One client's items and waiting asynchronous reads count together over all its server
// objects and groups, and all clients together have a ceiling too: a client cannot make the
// server hold more than its totals, however many groups and server objects it opens. Each
// limit is reported once per client.
TEST_F(OpcGroup, ClientTotalsBoundItemsAndWaitingReadsOverAllGroups) {
    env.Limits().itemsPerClient = 10;
    env.Limits().itemsInAll = 15;
    env.Limits().pendingItemsPerClient = 12;
    std::vector<std::string> lines;
    auto notice = [&lines](const std::string& line) { lines.push_back(line); };
    // notice collects the lines the client load reports, and count finds how many of them contain
    // a given text.
    auto greedy = std::make_shared<TOpcClientLoad>(":1.42", notice);
    auto count = [&lines](const std::string& part) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    auto add = [](TOPCGroup& g, std::size_t n, std::vector<std::uint32_t>* handles = nullptr) {
        std::vector<TOPCItemDef> defs(n, TOPCItemDef{"", "DATA.ST1.STAGE", true, 1, VT_EMPTY});
        std::vector<TOPCItemResult> results;
        std::vector<HRESULT> errors;
        g.AddItems(defs, results, errors);
        std::size_t refused = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (errors[i] == E_OUTOFMEMORY) ++refused;
            else if (handles) handles->push_back(results[i].serverHandle);
        }
        return refused;
    };
    {
        // The server objects live in this block, so leaving it destroys them and their groups, and
        // the checks after it see the counts released.
        TDA3 first(env), second(env);
        first.SetClientLoad(greedy);
        second.SetClientLoad(greedy);
        auto a = OpcFixture::Group(first, {});
        auto b = OpcFixture::Group(second, {});
        std::vector<std::uint32_t> handles;
        // Group a takes 6 items, putting the client at 6. Group b asks for 6 and gets 4, reaching
        // 10, and b's next 3 are all refused. Cloning a would add 6 more, so it is refused. The
        // other client, with all clients at 10 of 15, gets 5 of its 8.
        EXPECT_EQ(add(*a, 6, &handles), 0u);
        EXPECT_EQ(add(*b, 6), 2u) << "the client's tenth item is its last, in whichever group";
        EXPECT_EQ(add(*b, 3), 3u);
        EXPECT_EQ(greedy->Load().items, 10u);
        EXPECT_EQ(count("OPC client :1.42 reached the limit of 10 items in all its groups"), 1);
        std::shared_ptr<TOPCGroup> clone;
        EXPECT_EQ(a->CloneGroup("copy", "IUnknown", &clone), E_OUTOFMEMORY);

        // Another client meets the ceiling of all clients together.
        std::vector<std::string> otherLines;
        TDA3 other(env);
        other.SetClientLoad(std::make_shared<TOpcClientLoad>(":1.43", [&](const std::string& l) { otherLines.push_back(l); }));
        auto c = OpcFixture::Group(other, {});
        EXPECT_EQ(add(*c, 8), 3u);
        EXPECT_EQ(env.Load().items, 15u);
        ASSERT_EQ(otherLines.size(), 1u);
        EXPECT_NE(otherLines[0].find("15 items of all clients together"), std::string::npos) << otherLines[0];

        // Waiting reads: 12 item entries in all, whatever the number of requests.
        std::uint32_t cancelId = 0;
        std::vector<HRESULT> errors;
        // Each read weighs a's 6 handles. Two reads make 12, the client's limit, so a third read
        // and a refresh of a's 6 active items are refused until the pulse runs the waiting reads.
        EXPECT_EQ(a->AsyncRead(handles, 1, cancelId, errors), S_OK);
        EXPECT_EQ(a->AsyncRead(handles, 2, cancelId, errors), S_OK);
        EXPECT_EQ(a->AsyncRead(handles, 3, cancelId, errors), E_OUTOFMEMORY);
        EXPECT_EQ(a->Refresh2(TDataSource::Cache, 4, cancelId), E_OUTOFMEMORY) << "a refresh weighs its items";
        EXPECT_EQ(greedy->Load().pendingItems, 12u);
        EXPECT_EQ(count("12 item reads and writes waiting"), 1);
        Pulse(1000);   // the cycle runs them: the room is back
        EXPECT_EQ(greedy->Load().pendingItems, 0u);
        EXPECT_EQ(a->AsyncRead(handles, 5, cancelId, errors), S_OK);

        // Removing 2 of a's 6 items lowers the client total from 10 to 8.
        std::vector<std::uint32_t> some(handles.begin(), handles.begin() + 2);
        EXPECT_EQ(a->RemoveItems(some, errors), S_OK);
        EXPECT_EQ(greedy->Load().items, 8u);
    }
    // Server objects and groups gone (the client left the bus): nothing stays counted.
    EXPECT_EQ(greedy->Load().items, 0u);
    EXPECT_EQ(greedy->Load().pendingItems, 0u);
    EXPECT_EQ(env.Load().items, 0u);
    EXPECT_EQ(env.Load().pendingItems, 0u);
    // Though refused repeatedly on both limits, the greedy client got one line per limit.
    EXPECT_EQ(lines.size(), 2u) << "one line per limit and client";
}

// The remover's OnDataChange removes its own group from inside the cycle that is reporting to it.
TEST_F(OpcGroup, ACallbackMayRemoveItsGroup) {
    struct Remover final : IOPCDataCallback {
        TDA3* server = nullptr;
        std::uint32_t group = 0;
        int calls = 0;
        void OnDataChange(std::uint32_t, std::uint32_t, HRESULT, HRESULT, const std::vector<TOpcItemState>&) override {
            ++calls;
            server->RemoveGroup(group, true);
        }
        void OnReadComplete(std::uint32_t, std::uint32_t, HRESULT, HRESULT, const std::vector<TOpcItemState>&) override {}
        void OnWriteComplete(std::uint32_t, std::uint32_t, HRESULT, const std::vector<std::uint32_t>&,
                             const std::vector<HRESULT>&) override {}
        void OnCancelComplete(std::uint32_t, std::uint32_t) override {}
    } remover;
    auto g = OpcFixture::Group(server, {"DATA.ST1.STAGE"});
    remover.server = &server;
    remover.group = g->ServerHandle();
    g->ConnectCallback(&remover);
    // Dropping the test's pointer leaves the server object holding the group, so the removal
    // inside the callback ends it while its cycle runs. There is one call, no group is left, and a
    // later pulse runs with nothing to report.
    g.reset();
    Pulse();
    EXPECT_EQ(remover.calls, 1);
    EXPECT_EQ(server.GroupCount(), 0u);
    Pulse(1000);
}

} // namespace
} // namespace zk::opc

// The OPC server object on a fake clock: groups by name, the rate rule, browsing the tag
// databases, item IDs, properties, status, locales, error texts and item I/O by ID.
#include "tests/frontends/opc_fixture.h"

namespace zk::opc {
namespace {

using OpcServer = test::OpcFixture;

// The fake clock does not move in this test, so every tick count the server uses to name a group
// is the same digit string. The test relies on that to predict the second generated name exactly.
TEST_F(OpcServer, EmptyGroupNameBecomesDigitsAndThatNameIsThenTaken) {
    TDA3 server(env);
    std::uint32_t handle = 0, revised = 0;
    std::shared_ptr<TOPCGroup> g;
    // Passing "IUnknown" and &g asks for the group object back. The later AddGroup calls leave
    // these out and only check the result code.
    ASSERT_EQ(server.AddGroup("", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised, "IUnknown", &g), S_OK);
    EXPECT_EQ(handle, 2u);   // the first group server handle
    ASSERT_FALSE(g->Name().empty());
    // An empty name is replaced by digits alone. find_first_not_of returning npos shows that no
    // other character got in.
    EXPECT_EQ(g->Name().find_first_not_of("0123456789"), std::string::npos) << g->Name();
    // A generated name is taken like any name the client chose, so reusing it collides with the
    // group just made.
    EXPECT_EQ(server.AddGroup(g->Name(), true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised),
              OPC_E_DUPLICATENAME);
    // A second unnamed group while the tick count stands still gets a further tick count appended.
    std::shared_ptr<TOPCGroup> second;
    ASSERT_EQ(server.AddGroup("", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised, "IUnknown", &second), S_OK);
    // With the clock frozen, the digits D are already taken, so the server appends the tick count
    // again and gets DD. If the clock moved between the calls, this equality would fail.
    EXPECT_EQ(second->Name(), g->Name() + g->Name());
    // Names compare with case.
    EXPECT_EQ(server.AddGroup("Fast", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised), S_OK);
    EXPECT_EQ(server.AddGroup("FAST", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised), S_OK);
    // Names compare with case, so "fast" matches neither "Fast" nor "FAST". An unknown name gives
    // E_INVALIDARG rather than a not-found code.
    EXPECT_EQ(server.GetGroupByName("fast", "IUnknown", nullptr), E_INVALIDARG);
    // The interface name is checked once the group is found. A known interface succeeds, and an
    // unknown one gives E_NOINTERFACE.
    EXPECT_EQ(server.GetGroupByName("Fast", "IOPCItemMgt", nullptr), S_OK);
    EXPECT_EQ(server.GetGroupByName("Fast", "IOPCBogus", nullptr), E_NOINTERFACE);
    // AddGroup makes the same interface check and refuses a fresh name that it would otherwise
    // accept.
    EXPECT_EQ(server.AddGroup("x", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised, "IOPCBogus"),
              E_NOINTERFACE);
}

// Each row pairs a requested update rate with the revised rate the server must report and the
// result code. The rows sit on both sides of the cutoff: 198 is raised to 1000, while 199 is kept
// as asked.
TEST_F(OpcServer, RateRule) {
    TDA3 server(env);
    struct Row {
        std::uint32_t requested, revised;
        HRESULT hr;
    };
    // A requested rate of 0 is treated like any rate that is too fast. It is revised to 1000 with
    // OPC_S_UNSUPPORTEDRATE, a success code, so the group is still created.
    for (const Row& r : {Row{100, 1000, OPC_S_UNSUPPORTEDRATE}, Row{500, 500, S_OK}, Row{0, 1000, OPC_S_UNSUPPORTEDRATE},
                         Row{198, 1000, OPC_S_UNSUPPORTEDRATE}, Row{199, 199, S_OK}, Row{1000, 1000, S_OK}}) {
        std::uint32_t handle = 0, revised = 0;
        // Each row names its group "G" plus the rate, so no row can fail on a duplicate name left
        // by an earlier row.
        EXPECT_EQ(server.AddGroup("G" + std::to_string(r.requested), true, r.requested, 1, std::nullopt, std::nullopt,
                                  2048, handle, revised),
                  r.hr)
            << r.requested;
        // revised is set to 0 on each pass, so this check proves that the server wrote the value.
        EXPECT_EQ(revised, r.revised);
    }
}

// The first argument picks the move: 2 goes down into a named branch, 1 goes up, and 3 jumps to a
// branch from anywhere, or to the root when the target is null. Any other value, such as 7, is
// rejected.
TEST_F(OpcServer, BrowseMoves) {
    TDA3 server(env);
    const std::string data = "data", nowhere = "NOWHERE";
    EXPECT_EQ(server.ChangeBrowsePosition(2, &data), S_OK);
    // The position is stored in upper case, whatever case the client used.
    EXPECT_EQ(server.BrowsePosition(), "DATA");
    EXPECT_EQ(server.ChangeBrowsePosition(2, &data), E_INVALIDARG);   // only from the root
    EXPECT_EQ(server.ChangeBrowsePosition(1, nullptr), S_OK);
    EXPECT_EQ(server.BrowsePosition(), "");
    // Going up from the root fails with E_FAIL instead of quietly staying at the root.
    EXPECT_EQ(server.ChangeBrowsePosition(1, nullptr), E_FAIL);
    EXPECT_EQ(server.ChangeBrowsePosition(2, &nowhere), E_INVALIDARG);
    // A direct move works from any position. An unknown target leaves the position unchanged, as
    // the next check shows.
    EXPECT_EQ(server.ChangeBrowsePosition(3, &data), S_OK);
    EXPECT_EQ(server.ChangeBrowsePosition(3, &nowhere), E_INVALIDARG);
    EXPECT_EQ(server.BrowsePosition(), "DATA");
    EXPECT_EQ(server.ChangeBrowsePosition(3, nullptr), S_OK);
    EXPECT_EQ(server.BrowsePosition(), "");
    EXPECT_EQ(server.ChangeBrowsePosition(7, &data), E_INVALIDARG);
}

// The browse filter 1 lists branches, 2 lists leaves, and 3 lists every full item ID. Each branch
// holds only leaves.
TEST_F(OpcServer, BrowseListsBranchesLeavesAndFlat) {
    TDA3 server(env);
    std::vector<std::string> ids;
    ASSERT_EQ(server.BrowseOPCItemIDs(1, ids), S_OK);
    // Branch order follows the order of the tag databases, not the alphabet.
    EXPECT_EQ(ids, (std::vector<std::string>{"DATA", "AUTO", "CONTROL", "COMMAND"}));
    ASSERT_EQ(server.BrowseOPCItemIDs(2, ids), S_OK);
    EXPECT_TRUE(ids.empty());   // no leaves at the root
    const std::string control = "Control";
    // Moving down accepts a mixed-case name such as "Control".
    ASSERT_EQ(server.ChangeBrowsePosition(2, &control), S_OK);
    ASSERT_EQ(server.BrowseOPCItemIDs(1, ids), S_OK);
    EXPECT_TRUE(ids.empty());   // no branches in a branch
    ASSERT_EQ(server.BrowseOPCItemIDs(2, ids), S_OK);
    // A leaf name may contain commas and is returned whole, with nothing split off.
    EXPECT_EQ(ids, (std::vector<std::string>{"EXECUTE", "POLL,ST1,CURRENT"}));
    ASSERT_EQ(server.BrowseOPCItemIDs(3, ids), S_OK);
    EXPECT_EQ(server.BrowsePosition(), "");   // flat moves to the root
    // Nine full IDs come back across all branches, and the first is from AUTO. So the flat list
    // does not follow the DATA-first order of the branch list.
    EXPECT_EQ(ids.size(), 9u);
    EXPECT_EQ(ids.front(), "AUTO.COM1.BAUD");
    EXPECT_EQ(server.BrowseOPCItemIDs(4, ids), E_INVALIDARG);
}

// GetItemID joins the current branch and a leaf with a dot. An empty leaf gives an empty ID, not
// the branch name, and an unknown leaf gives OPC_E_UNKNOWNITEMID.
TEST_F(OpcServer, GetItemIdInABranch) {
    TDA3 server(env);
    std::string id;
    const std::string branch = "DATA";
    ASSERT_EQ(server.ChangeBrowsePosition(2, &branch), S_OK);
    EXPECT_EQ(server.GetItemID("STAGE", id), S_OK);
    EXPECT_EQ(id, "DATA.STAGE");
    EXPECT_EQ(server.GetItemID("", id), S_OK);
    EXPECT_EQ(id, "");
    EXPECT_EQ(server.GetItemID("NOSUCH", id), OPC_E_UNKNOWNITEMID);
    // The item handle table keeps an ID as first written.
    EXPECT_NE(env.Resolve("data.st1.flow"), 0);
    // The request is made from the upper-case position, yet the ID returned is the lower-case
    // spelling registered earlier. Lookup ignores case, but the answer keeps the stored spelling.
    EXPECT_EQ(server.GetItemID("ST1.FLOW", id), S_OK);
    EXPECT_EQ(id, "data.st1.flow");
}

TEST_F(OpcServer, ItemPropertiesZeroOneAndSeven) {
    TDA3 server(env);
    std::vector<TOpcVariant> values;
    std::vector<HRESULT> errors;
    // Property 0 is the value, 1 is the name, and 7 is unknown. One bad property gives S_FALSE
    // with an error in its own slot, while an unknown item fails the whole call.
    EXPECT_EQ(server.GetItemProperties("DATA.ST1.STAGE", {0, 1, 7}, values, errors), S_FALSE);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].AsText(), "1.25");
    EXPECT_EQ(values[1].AsText(), "DATA.ST1.STAGE");
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, S_OK, OPC_E_INVALID_PID}));
    EXPECT_EQ(server.GetItemProperties("DATA.ST1.STAGE", {0, 1}, values, errors), S_OK);
    EXPECT_EQ(server.GetItemProperties("DATA.NOSUCH", {0}, values, errors), OPC_E_INVALIDITEMID);

    std::vector<TOpcPropertyInfo> available;
    ASSERT_EQ(server.QueryAvailableProperties("DATA.ST1.STAGE", available), S_OK);
    // Exactly two properties are listed: the value typed VT_VARIANT and the name typed VT_BSTR.
    ASSERT_EQ(available.size(), 2u);
    EXPECT_EQ(available[0].description, "Value");
    EXPECT_EQ(available[0].type, VT_VARIANT);
    EXPECT_EQ(available[1].description, "Name");
    EXPECT_EQ(available[1].type, VT_BSTR);
    EXPECT_EQ(server.QueryAvailableProperties("NOPE", available), OPC_E_INVALIDITEMID);

    std::vector<std::string> ids;
    // Only property 0 has an item ID of its own. Property 1 still gets the item's ID in its slot
    // but with OPC_E_UNKNOWNITEMID, and that one failure makes the result S_FALSE.
    EXPECT_EQ(server.LookupItemIDs("DATA.ST1.STAGE", {0, 1}, ids, errors), S_FALSE);
    EXPECT_EQ(ids, (std::vector<std::string>{"DATA.ST1.STAGE", "DATA.ST1.STAGE"}));
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID}));
}

TEST_F(OpcServer, BrowseAndGetPropertiesOfIOPCBrowse) {
    TDA3 server(env);
    std::vector<TOpcItemProperties> props;
    // An empty property list returns every property of the item.
    EXPECT_EQ(server.GetProperties({"DATA.ST1.STAGE"}, true, {}, props), S_OK);
    ASSERT_EQ(props[0].properties.size(), 2u);
    EXPECT_EQ(props[0].properties[0].value.AsText(), "1.25");
    EXPECT_EQ(props[0].properties[1].value.AsText(), "DATA.ST1.STAGE");
    // With values off, the slots stay VT_EMPTY. The unknown property 9 reports
    // OPC_E_INVALIDITEMID, yet the call as a whole returns S_OK.
    EXPECT_EQ(server.GetProperties({"DATA.ST1.STAGE"}, false, {1, 9}, props), S_OK);
    EXPECT_EQ(props[0].properties[0].value.Type(), VT_EMPTY);   // values only when asked for
    EXPECT_EQ(props[0].properties[1].error, OPC_E_INVALIDITEMID);
    // One bad item among three turns the whole call into E_FAIL. Each item still gets its own
    // entry, and the bad one carries its error.
    EXPECT_EQ(server.GetProperties({"DATA.ST1.STAGE", "DATA.NOPE", "DATA.ST1.FLOW"}, true, {}, props), E_FAIL);
    EXPECT_EQ(props[1].error, OPC_E_INVALIDITEMID);

    // Setting continuation to "x" first lets the next check prove that Browse clears it.
    std::string continuation = "x";
    bool more = false;
    std::vector<TOpcBrowseElement> elements;
    // A null branch means the root. A limit of 0 returns all four branches, so 0 sets no cap.
    ASSERT_EQ(server.Browse(nullptr, 0, false, false, {}, continuation, more, elements), S_OK);
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(elements[0].name, "DATA");
    EXPECT_EQ(elements[0].flags, OPC_BROWSE_HASCHILDREN);
    EXPECT_EQ(continuation, "");
    const std::string branch = "data";
    // A limit of 2 returns two leaves and sets more. Because properties with values were
    // requested, each element carries a filled value.
    ASSERT_EQ(server.Browse(&branch, 2, true, true, {}, continuation, more, elements), S_OK);
    EXPECT_TRUE(more);
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0].itemId, "data.RIVER1.STAGE.$CURRENT");   // as the client wrote the branch
    EXPECT_EQ(elements[0].flags, OPC_BROWSE_ISITEM);
    EXPECT_EQ(elements[1].name, "ST1.FLOW");
    EXPECT_EQ(elements[1].properties.properties[0].value.AsText(), "7");
    // A limit of 50 covers all five leaves of DATA, so more is cleared.
    ASSERT_EQ(server.Browse(&branch, 50, false, false, {}, continuation, more, elements), S_OK);
    EXPECT_FALSE(more);
    EXPECT_EQ(elements.size(), 5u);
    const std::string leaf = "ST1";
    // "ST1" names no branch, so browsing into it fails with OPC_E_UNKNOWNITEMID.
    EXPECT_EQ(server.Browse(&leaf, 0, false, false, {}, continuation, more, elements), OPC_E_UNKNOWNITEMID);
}

// lastUpdateTime starts at the zero date. Adding a group sets it to the wall time, and a pulse
// sets it again, while startTime never changes.
TEST_F(OpcServer, StatusBeforeAndAfterAddGroupAndPulse) {
    TDA3 server(env);
    TOpcServerStatus status;
    ASSERT_EQ(server.GetStatus(status), S_OK);
    EXPECT_EQ(status.groupCount, 0u);
    EXPECT_EQ(status.lastUpdateTime, LocalDateTimeToFileTime(0.0));   // 30 December 1899
    EXPECT_EQ(status.vendorInfo, "TARNOVA");
    EXPECT_EQ(status.serverState, OPC_STATUS_RUNNING);
    EXPECT_EQ(status.bandWidth, 100u);
    EXPECT_EQ(status.majorVersion, 1);
    EXPECT_EQ(status.minorVersion, 2);
    EXPECT_EQ(status.buildNumber, 5);
    const FileTime started = status.startTime;

    // The clock moves 5 seconds so that the time of the add differs from the start time, and the
    // checks can tell the two apart.
    clock.Advance(std::chrono::seconds(5));
    const FileTime addedAt = ToFileTime(clock.WallNow());
    std::uint32_t handle = 0, revised = 0;
    ASSERT_EQ(server.AddGroup("G", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised), S_OK);
    ASSERT_EQ(server.GetStatus(status), S_OK);
    EXPECT_EQ(status.groupCount, 1u);
    EXPECT_EQ(status.lastUpdateTime, addedAt);
    EXPECT_EQ(status.startTime, started);
    EXPECT_EQ(status.currentTime, addedAt);

    Pulse();
    ASSERT_EQ(server.GetStatus(status), S_OK);
    // The expected time is read after Pulse, so any clock movement during the pulse is included.
    EXPECT_EQ(status.lastUpdateTime, ToFileTime(clock.WallNow()));
}

// Only locales 2048 and 1024 are accepted. Public groups always come back as not found, yet
// removing one still reports S_OK.
TEST_F(OpcServer, LocalesClientNameAndPublicGroups) {
    TDA3 server(env);
    std::uint32_t locale = 0;
    server.GetLocaleID(locale);
    EXPECT_EQ(locale, 2048u);
    EXPECT_EQ(server.SetLocaleID(1024), S_OK);
    EXPECT_EQ(server.SetLocaleID(1033), E_INVALIDARG);
    server.GetLocaleID(locale);
    EXPECT_EQ(locale, 1024u);
    std::vector<std::uint32_t> ids;
    server.QueryAvailableLocaleIDs(ids);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{2048, 1024}));
    EXPECT_EQ(server.SetClientName("trend"), S_OK);
    EXPECT_EQ(server.ClientName(), "trend");
    EXPECT_EQ(server.GetPublicGroupByName("G", "IUnknown"), OPC_E_NOTFOUND);
    EXPECT_EQ(server.RemovePublicGroup(2, false), S_OK);
    std::uint32_t org = 0;
    server.QueryOrganization(org);
    EXPECT_EQ(org, OPC_NS_HIERARCHIAL);
    std::vector<std::string> paths;
    EXPECT_EQ(server.BrowseAccessPaths("DATA.ST1.STAGE", paths), E_NOTIMPL);

    std::string text;
    // GetErrorString accepts locale 1033 here even though SetLocaleID rejects it. An unknown code
    // gives E_INVALIDARG.
    EXPECT_EQ(server.GetErrorString(OPC_E_DUPLICATENAME, 1033, text), S_OK);
    EXPECT_EQ(text, "Duplicate name not allowed.");
    EXPECT_EQ(server.GetErrorString(E_ACCESSDENIED, 2048, text), S_OK);
    EXPECT_EQ(text, "Access is denied");
    EXPECT_EQ(server.GetErrorString(0x12345, 2048, text), E_INVALIDARG);
}

TEST_F(OpcServer, RemoveAndEnumerateGroups) {
    TDA3 server(env);
    // Group is the fixture's helper and makes a named, active group at a rate of 1000.
    Group(server, {}, 1000, true, "A");
    auto b = Group(server, {}, 1000, true, "B");
    std::vector<std::shared_ptr<TOPCGroup>> groups;
    // Both groups are private, so the ALL scope lists two and the PUBLIC scope lists none.
    // IEnumString and IEnumUnknown are accepted, a scope of 9 is refused, and so is an unknown
    // interface name.
    EXPECT_EQ(server.CreateGroupEnumerator(OPC_ENUM_ALL, "IEnumString", groups), S_OK);
    EXPECT_EQ(groups.size(), 2u);
    EXPECT_EQ(server.CreateGroupEnumerator(OPC_ENUM_PUBLIC, "IEnumUnknown", groups), S_OK);
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(server.CreateGroupEnumerator(9, "IEnumString", groups), E_INVALIDARG);
    EXPECT_EQ(server.CreateGroupEnumerator(OPC_ENUM_PRIVATE, "IEnumBogus", groups), E_NOINTERFACE);
    EXPECT_EQ(server.RemoveGroup(999, false), S_OK);   // no such group: nothing happens
    EXPECT_EQ(server.GroupCount(), 2u);
    EXPECT_EQ(server.RemoveGroup(b->ServerHandle(), false), S_OK);
    EXPECT_EQ(server.GroupCount(), 1u);
    // Removing B keeps A as the only group.
    EXPECT_EQ(server.Groups()[0]->Name(), "A");
}

TEST_F(OpcServer, ItemIoReadsAndWritesByIdWithoutCommands) {
    TDA3 server(env);
    std::vector<TOpcVariant> values;
    std::vector<std::uint16_t> qualities;
    std::vector<FileTime> stamps;
    std::vector<HRESULT> errors;
    // An empty ID list is rejected outright. A mix of known and unknown IDs gives S_FALSE with
    // errors per item, and the timestamp is the fake wall time at the moment of the read.
    EXPECT_EQ(server.Read({}, values, qualities, stamps, errors), E_INVALIDARG);
    EXPECT_EQ(server.Read({"DATA.ST1.STAGE", "DATA.NOPE"}, values, qualities, stamps, errors), S_FALSE);
    EXPECT_EQ(values[0].AsText(), "1.25");
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID}));
    EXPECT_EQ(stamps[0], ToFileTime(clock.WallNow()));

    EXPECT_EQ(server.WriteVQT({}, {}, errors), E_INVALIDARG);
    // Writes go straight to the tag databases by ID. A VT_EMPTY value reports S_OK but writes
    // nothing, and the unknown ID fails only in its own slot.
    EXPECT_EQ(server.WriteVQT({"CONTROL.POLL,ST1,CURRENT", "DATA.ST1.FLOW", "DATA.NOPE"},
                              {TOpcVariant::Text("10"), TOpcVariant(), TOpcVariant::Int(VT_I4, 3)}, errors),
              S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, S_OK, OPC_E_UNKNOWNITEMID}));
    std::string v;
    control.ReadValue("POLL,ST1,CURRENT", v);
    EXPECT_EQ(v, "10");
    data.ReadValue("ST1.FLOW", v);
    EXPECT_EQ(v, "7");   // an empty value is not written
    // The CONTROL write stored "10" without going through the command path, so poke records
    // nothing.
    EXPECT_TRUE(poke.pokes.empty());   // no command handling
}

// Each TDA3 joins the environment's list of live servers while it exists and leaves it when
// destroyed, so the count falls to 0 after the block.
TEST_F(OpcServer, LiveServerListAndLimits) {
    {
        TDA3 one(env), two(env);
        EXPECT_EQ(env.ServerCount(), 2u);
        // The limit is changed after both servers already exist, and it still applies to the next
        // AddGroup on one.
        env.Limits().groupsPerServer = 2;
        std::uint32_t handle = 0, revised = 0;
        EXPECT_EQ(one.AddGroup("a", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised), S_OK);
        EXPECT_EQ(one.AddGroup("b", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised), S_OK);
        EXPECT_EQ(one.AddGroup("c", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised), E_OUTOFMEMORY);
        // Two groups already reach the limit, yet the 300-character name fails with E_INVALIDARG,
        // not E_OUTOFMEMORY. So the name is checked before the group count.
        EXPECT_EQ(one.AddGroup(std::string(300, 'n'), true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised),
                  E_INVALIDARG);
    }
    EXPECT_EQ(env.ServerCount(), 0u);
}

} // namespace
} // namespace zk::opc

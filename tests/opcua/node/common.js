// What the node-opcua-client checks share: a failed check, waiting for a condition, a
// subscription on a command's status item, and the script's exit.
"use strict";
const {
    AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItem, DataChangeFilter,
    DataChangeTrigger, DeadbandType
} = require("node-opcua-client");

function check(condition, what) {
    if (!condition) throw new Error(what);
}

// Resolves once test() holds, checked every 50 ms; fails after `ms`.
function wait(test, ms) {
    return new Promise((resolve, reject) => {
        const until = Date.now() + ms;
        const look = () => (test() ? resolve() : Date.now() > until ? reject(new Error("timed out")) : setTimeout(look, 50));
        look();
    });
}

// A subscription at the server's least interval on `nodeId`, a new source time counting as a
// change (a poll that ends "1" again is seen); every value lands in `seen`. Resolves once the
// first value came, with the source time of the last one seen.
async function watch(session, nodeId) {
    const subscription = ClientSubscription.create(session, {
        requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: 100, publishingEnabled: true, priority: 1,
    });
    const item = ClientMonitoredItem.create(subscription, { nodeId, attributeId: AttributeIds.Value }, {
        samplingInterval: 100, queueSize: 10, discardOldest: true,
        filter: new DataChangeFilter({ trigger: DataChangeTrigger.StatusValueTimestamp, deadbandType: DeadbandType.None }),
    }, TimestampsToReturn.Both);
    const seen = [];
    item.on("changed", (dv) => seen.push(dv));
    await wait(() => seen.length > 0, 10000);
    const before = seen[seen.length - 1].sourceTimestamp || new Date(0);
    // The command's status item ends "1" (done), measured later than before.
    const pollEnd = () => wait(() => {
        const last = seen[seen.length - 1];
        return last.sourceTimestamp > before && last.value.value === 1;
    }, 30000);
    return { subscription, seen, pollEnd };
}

function run(main) {
    main().then(() => process.exit(0), (err) => {
        console.log("failed: " + err.message);
        process.exit(1);
    });
}

module.exports = { check, wait, watch, run };

// A generic OPC UA client's view of a server: node-opcua-client browses from a node down and
// prints the tree, each variable with its value, status code and source time. Anonymous, on
// the None policy (a server on loopback offers it).
//
//   node browse.js opc.tcp://127.0.0.1:4840 [--measurements] [ns=1;s=Objects/ZKRtu/Stations]
//
// --measurements leaves out the items whose names start with "$" except a station's health
// ($HEALTH, $LASTGOOD, $FAILURES): what a historian would take.
"use strict";
const os = require("os");
const path = require("path");
const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy, NodeClass, TimestampsToReturn } =
    require("node-opcua-client");
// The client's own dependency, at the version the lock file pins.
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const args = process.argv.slice(2);
const measurements = args.includes("--measurements");
const [url, start = "ns=1;s=Objects/ZKRtu/Stations"] = args.filter((a) => a !== "--measurements");
const maxDepth = 3;
const HEALTH = ["$HEALTH", "$LASTGOOD", "$FAILURES"];

function wanted(reference) {
    const name = reference.browseName.name;
    return !measurements || !name.startsWith("$") || HEALTH.includes(name);
}

function shown(dataValue) {
    const v = dataValue.value && dataValue.value.value;
    let text = v === null || v === undefined ? "-" : typeof v === "number" ? String(v) : JSON.stringify(v);
    if (text.length > 22) text = text.slice(0, 21) + "…";
    const when = dataValue.sourceTimestamp ? dataValue.sourceTimestamp.toISOString().replace("T", " ").slice(0, 19)
                                           : "";
    return text.padEnd(22) + " " + dataValue.statusCode.name.padEnd(25) + " " + when;
}

async function walk(session, nodeId, depth, prefix) {
    const browsed = await session.browse(nodeId);
    const children = browsed.references.filter((r) => r.isForward && r.nodeClass !== NodeClass.Method && wanted(r))
        .sort((a, b) => a.browseName.name.localeCompare(b.browseName.name));
    const variables = children.filter((r) => r.nodeClass === NodeClass.Variable);
    const values = variables.length === 0 ? [] : await session.read(
        variables.map((r) => ({ nodeId: r.nodeId, attributeId: AttributeIds.Value })), TimestampsToReturn.Both);
    const width = Math.max(0, ...variables.map((r) => r.browseName.name.length));
    for (const [i, r] of children.entries()) {
        const last = i === children.length - 1;
        const line = prefix + (last ? "└─ " : "├─ ");
        if (r.nodeClass === NodeClass.Variable) {
            console.log(line + r.browseName.name.padEnd(width) + "  " + shown(values[variables.indexOf(r)]));
            continue;
        }
        console.log(line + r.browseName.name + "/");
        if (depth < maxDepth) await walk(session, r.nodeId, depth + 1, prefix + (last ? "   " : "│  "));
    }
}

async function main() {
    // A certificate store of its own, so the one of another node-opcua program is not taken.
    const clientCertificateManager = new OPCUACertificateManager({
        rootFolder: path.join(os.tmpdir(), "zkrtu-node-browse-pki"), automaticallyAcceptUnknownCertificate: true,
    });
    await clientCertificateManager.initialize();
    const client = OPCUAClient.create({
        applicationName: "node-opcua browse", clientCertificateManager, endpointMustExist: false,
        securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 3, initialDelay: 200, maxDelay: 1000 },
    });
    await client.connect(url);
    try {
        const session = await client.createSession();
        console.log("node-opcua-client " + require("node-opcua-client/package.json").version + " on " + url);
        console.log(start + "/");
        await walk(session, start, 1, "");
        await session.close();
    } finally {
        await client.disconnect();
    }
}

main().catch((err) => {
    console.log("failed: " + err.message);
    process.exit(1);
});

// The OPC UA server's secure channel tried with node-opcua-client: Basic256Sha256 with
// SignAndEncrypt and the client certificate given (PEM files). A client the operator trusted
// logs in with a user name and password, reads a value, and its subscription sees the poll
// that its write of a CONTROL item started; an untrusted one is refused.
//
//   node secure_check.js URL CERT.pem KEY.pem APPLICATION-URI PKI-FOLDER trusted USER PASSWORD
//   node secure_check.js URL CERT.pem KEY.pem APPLICATION-URI PKI-FOLDER untrusted
//
// PKI-FOLDER is the client's own certificate store (it takes the server's certificate on
// first sight). Prints one "ok ..." line per step and exits 0, or says what failed and exits 1.
"use strict";
const {
    OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy, DataType, StatusCodes, UserTokenType
} = require("node-opcua-client");
const { check, watch, run } = require("./common");
// The client's own dependency, at the version the lock file pins.
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const [url, certificateFile, privateKeyFile, applicationUri, pki, expect, user, password] = process.argv.slice(2);
const STAGE = "ns=1;s=Objects/ZKRtu/Stations/ST1/STAGE";
const STATUS = "ns=1;s=Objects/ZKRtu/Topics/CONTROL/POLL,ST1,CURRENT";

async function main() {
    const clientCertificateManager = new OPCUACertificateManager({
        rootFolder: pki, automaticallyAcceptUnknownCertificate: true,
    });
    await clientCertificateManager.initialize();
    const client = OPCUAClient.create({
        applicationName: "zkrtu-test-node-historian", applicationUri, clientCertificateManager,
        certificateFile, privateKeyFile,
        endpointMustExist: false,
        securityMode: MessageSecurityMode.SignAndEncrypt,
        securityPolicy: SecurityPolicy.Basic256Sha256,
        connectionStrategy: { maxRetry: 0, initialDelay: 200, maxDelay: 1000 },
    });
    if (expect === "untrusted") {
        let refused = null;
        try {
            await client.connect(url);
            await client.createSession();
        } catch (err) {
            refused = err;
        }
        await client.disconnect();
        check(refused !== null, "an untrusted certificate was let in");
        console.log("ok untrusted certificate refused: " + refused.message.split("\n")[0]);
        return;
    }
    await client.connect(url);
    try {
        const session = await client.createSession({ type: UserTokenType.UserName, userName: user, password });
        console.log("ok session of " + user + " on Basic256Sha256 SignAndEncrypt");
        const stage = await session.read({ nodeId: STAGE, attributeId: AttributeIds.Value });
        check(stage.statusCode.equals(StatusCodes.Good), "ST1/STAGE reads " + stage.statusCode.name);
        console.log("ok read " + stage.value.value + " " + stage.statusCode.name);

        // The status item holds the last poll's end ("1") or waits for its first value.
        const { subscription, seen, pollEnd } = await watch(session, STATUS);

        // The action code 10 queues the command, as a poke of the DDE-style service does.
        const written = await session.write({
            nodeId: STATUS, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.String, value: "10" } },
        });
        check(written.equals(StatusCodes.Good), "the write of the CONTROL item answered " + written.name);
        console.log("ok write of POLL,ST1,CURRENT " + written.name);
        await pollEnd();
        console.log("ok subscription saw the written poll end: " + seen.map((dv) => dv.value.value).join(","));
        await subscription.terminate();
        await session.close();
    } finally {
        await client.disconnect();
    }
}

run(main);

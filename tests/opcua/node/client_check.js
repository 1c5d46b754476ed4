// The OPC UA server of a running zkrtu tried with node-opcua-client, a client we did not
// write: browse the stations, read a value with its times and quality, be refused a write as
// an anonymous session, call Poll as a user with the right and see its status item change.
//
//   node client_check.js opc.tcp://127.0.0.1:4840 USER PASSWORD
//
// Prints one "ok ..." line per step and exits 0, or says what failed and exits 1.
"use strict";
const {
    OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy, DataType, StatusCodes, UserTokenType
} = require("node-opcua-client");
const { check, watch, run } = require("./common");

const [url, user, password] = process.argv.slice(2);
const STATIONS = "ns=1;s=Objects/ZKRtu/Stations";
const STAGE = "ns=1;s=Objects/ZKRtu/Stations/ST1/STAGE";
const STATUS = "ns=1;s=Objects/ZKRtu/Topics/CONTROL/POLL,ST1,CURRENT";

async function main() {
    const client = OPCUAClient.create({
        applicationName: "zkrtu-test-node-client",
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 3, initialDelay: 200, maxDelay: 1000 },
    });
    await client.connect(url);
    try {
        const anonymous = await client.createSession();
        const browsed = await anonymous.browse(STATIONS);
        const stations = browsed.references.map((r) => r.browseName.name);
        check(stations.includes("ST1"), "ST1 not among the stations: " + stations.join(","));
        console.log("ok browse " + stations.join(","));

        const stage = await anonymous.read({ nodeId: STAGE, attributeId: AttributeIds.Value });
        check(stage.statusCode.equals(StatusCodes.Good), "ST1/STAGE reads " + stage.statusCode.name);
        check(stage.value.dataType === DataType.Double, "ST1/STAGE is no Double");
        check(stage.sourceTimestamp instanceof Date && stage.serverTimestamp instanceof Date,
              "ST1/STAGE lacks its times");
        console.log("ok read " + stage.value.value + " measured " + stage.sourceTimestamp.toISOString() +
                    " stored " + stage.serverTimestamp.toISOString() + " " + stage.statusCode.name);

        const refused = await anonymous.write({
            nodeId: STATUS, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.String, value: "10" } },
        });
        check(refused.equals(StatusCodes.BadUserAccessDenied), "an anonymous write answered " + refused.name);
        console.log("ok anonymous write refused " + refused.name);
        await anonymous.close();

        const session = await client.createSession({ type: UserTokenType.UserName, userName: user, password });
        const { subscription, seen, pollEnd } = await watch(session, STATUS);

        const result = await session.call({
            objectId: "ns=1;s=Objects/ZKRtu", methodId: "ns=1;s=Objects/ZKRtu/Poll",
            inputArguments: [{ dataType: DataType.String, value: "ST1" }, { dataType: DataType.String, value: "CURRENT" }],
        });
        check(result.statusCode.equals(StatusCodes.Good), "Poll answered " + result.statusCode.name);
        const text = result.outputArguments[0].value;
        check(text.startsWith("Command POLL,ST1,CURRENT accepted"), "Poll said: " + text);
        console.log("ok Poll: " + text);
        await pollEnd();
        console.log("ok subscription saw the poll end: " + seen.map((dv) => dv.value.value).join(","));
        await subscription.terminate();
        await session.close();
    } finally {
        await client.disconnect();
    }
}

run(main);

// The server's status lines as they come, each port's counters and last error lines, and a
// poll group run now for operators.
"use strict";
(async () => {
    const {el, setText, time} = ZK;
    const MAX_LINES = 500;       // the newest lines kept on the page
    const linesBox = document.getElementById("lines");
    const portsBox = document.getElementById("ports");
    const error = document.getElementById("error");
    const ports = new Map();     // port name (upper case) -> its card

    function addLines(lines, replace) {
        if (replace) linesBox.replaceChildren();
        // Newest on top.
        for (const line of lines || [])
            linesBox.prepend(el("li", {}, el("span", {class: "time"}, time(line.time)), el("span", {}, line.text)));
        while (linesBox.children.length > MAX_LINES) linesBox.lastElementChild.remove();
    }

    function counterName(key) {
        return key.replace(/([a-z])([A-Z])/g, "$1 $2").toLowerCase();
    }

    function showPort(p) {
        const key = String(p.name).toUpperCase();
        let card = ports.get(key);
        if (!card) {
            card = el("section", {class: "port", dataset: {port: p.name}},
                el("h3", {}, el("span", {}, p.name), el("span", {class: "badge"})), el("dl"), el("ul"));
            ports.set(key, card);
            portsBox.append(card);
        }
        setText(card.querySelector("h3 .badge"), p.state);
        const dl = card.querySelector("dl");
        dl.replaceChildren();
        for (const [name, value] of Object.entries(p.counters || {}))
            dl.append(el("dt", {}, counterName(name)), el("dd", {}, value));
        const ul = card.querySelector("ul");
        ul.replaceChildren(...(p.lines || []).map((line) => el("li", {}, line)));
    }

    async function load() {
        try {
            const answer = await ZK.api("/api/status");
            setText(error, "");
            error.classList.add("hidden");
            addLines(answer.lines, true);
            for (const p of answer.ports || []) showPort(p);
        } catch (e) {
            setText(error, e.message);
            error.classList.remove("hidden");
        }
    }

    if (!await ZK.start("status")) return;
    await load();
    const socket = ZK.live({
        onOpen: (send) => send({subscribe: "status"}),
        onMessage: (msg) => {
            if (msg.type === "status") {
                addLines(msg.lines, false);
                for (const p of msg.ports || []) showPort(p);
            } else if (msg.type === "command") {
                runner.update(msg);
            }
        },
        onReload: load,
    });

    const runner = ZK.commandRunner(socket, document.getElementById("groupStatus"));
    const button = document.getElementById("runGroup");
    if (!ZK.isOperator()) {
        button.disabled = true;
        document.getElementById("group").disabled = true;
        const session = ZK.session();
        document.getElementById("groupNote").replaceChildren(session && session.user
            ? `${session.user} may only look: running a poll group needs an operator.`
            : el("a", {href: "/login.html?next=/status.html"}, "Log in as an operator to run a poll group"));
    }
    document.getElementById("groupForm").addEventListener("submit", async (event) => {
        event.preventDefault();
        const group = Number(document.getElementById("group").value);
        if (!Number.isInteger(group) || group < 1) return;
        button.disabled = true;
        try {
            await runner.run({pollGroup: group});
        } finally {
            button.disabled = !ZK.isOperator();
        }
    });
})();

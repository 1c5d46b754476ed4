// The station board: every station with its health, kept live.
"use strict";
(async () => {
    const {el, setText, time, healthClass, healthUrgency, matcher} = ZK;
    const stations = new Map();     // upper-case name -> Station, in setup order
    const rows = new Map();         // upper-case name -> <tr>
    const tbody = document.getElementById("rows");
    const filter = document.getElementById("filter");
    const urgent = document.getElementById("urgent");
    const error = document.getElementById("error");
    filter.value = sessionStorage.getItem("board.filter") || "";
    urgent.checked = sessionStorage.getItem("board.urgent") === "1";

    const COLUMNS = [
        ["Health", (s) => s.health],
        ["Last good poll", (s) => time(s.lastGood), "time"],
        ["Next poll", (s) => time(s.nextPoll), "time"],
        ["Last failure", (s) => time(s.lastFailure), "time"],
        ["Reason", (s) => s.failReason],
        ["Failures", (s) => s.failures, "num"],
        ["Port", (s) => s.port],
        ["Route", (s) => s.route],
    ];

    function makeRow(s) {
        const link = el("a", {href: "/station.html?name=" + encodeURIComponent(s.name)}, s.name);
        const tr = el("tr", {dataset: {station: s.name}}, el("td", {class: "lead", "data-label": "Station"}, link));
        for (const [label, , kind] of COLUMNS) tr.append(el("td", {"data-label": label, class: kind || null}));
        return tr;
    }

    function fill(tr, s) {
        tr.className = healthClass(s.health);
        COLUMNS.forEach(([, get], i) => {
            const td = tr.cells[i + 1];
            const text = get(s);
            setText(td, text);
            // On a phone an empty reason or route is left out of the card.
            td.classList.toggle("empty-card", text === undefined || text === null || text === "" || text === ZK.NONE);
        });
    }

    function show() {
        const match = matcher(filter.value);
        let list = [...stations.values()];
        if (urgent.checked) list = list.map((s, i) => [s, i])
            .sort((a, b) => healthUrgency(a[0].health) - healthUrgency(b[0].health) || a[1] - b[1]).map(([s]) => s);
        let shown = 0;
        const order = [];
        for (const s of list) {
            const key = s.name.toUpperCase();
            let tr = rows.get(key);
            if (!tr) rows.set(key, tr = makeRow(s));
            fill(tr, s);
            const visible = [s.name, s.health, s.port, s.route, s.failReason].some(match);
            tr.hidden = !visible;
            if (visible) shown++;
            order.push(tr);
        }
        // Keep the DOM in the chosen order without rebuilding it.
        order.forEach((tr, i) => { if (tbody.children[i] !== tr) tbody.insertBefore(tr, tbody.children[i] || null); });
        while (tbody.children.length > order.length) tbody.lastElementChild.remove();
        setText(document.getElementById("count"), `${shown} of ${stations.size} stations`);
    }

    function take(list, replace) {
        if (replace) { stations.clear(); rows.clear(); }
        for (const s of list) stations.set(s.name.toUpperCase(), s);
        show();
    }

    async function load() {
        try {
            const answer = await ZK.api("/api/stations");
            error.classList.add("hidden");
            take(answer.stations || [], true);
        } catch (e) {
            setText(error, e.message);
            error.classList.remove("hidden");
        }
    }

    filter.addEventListener("input", () => { sessionStorage.setItem("board.filter", filter.value); show(); });
    urgent.addEventListener("change", () => { sessionStorage.setItem("board.urgent", urgent.checked ? "1" : "0"); show(); });

    if (!await ZK.start("board")) return;
    await load();
    ZK.live({
        onOpen: (send) => send({subscribe: "stations"}),
        onMessage: (msg) => { if (msg.type === "stations") take(msg.stations || [], false); },
        onReload: load,
    });
})();

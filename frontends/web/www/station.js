// A station's page: its health, its values live, a trend of each sensor from the archive, and
// Poll Now for operators.
"use strict";
(async () => {
    const {el, setText, time, healthClass, qualityClass} = ZK;
    const name = ZK.param("name") || "";
    const error = document.getElementById("error");
    const chartError = document.getElementById("chartError");
    const tbody = document.getElementById("rows");
    const trendsBox = document.getElementById("trends");
    const rows = new Map();       // item (upper case) -> <tr>
    const trends = new Map();     // item (upper case) -> {graph, data, sensor, node, note}
    let hours = Number(sessionStorage.getItem("station.hours")) || 24;
    let chartsReady = false;      // once the first trends were asked for
    // The charts, by sensor, for whoever wants to look at them from the browser's console.
    window.zkTrends = {};

    function fail(node, text) {
        setText(node, text);
        node.classList.toggle("hidden", !text);
    }

    // ------------------------------------------------------------ station and values

    function showStation(s) {
        document.title = `${s.name} — ZKRtu`;
        setText(document.getElementById("name"), s.name);
        const badge = document.getElementById("health");
        badge.className = "badge " + healthClass(s.health);
        setText(badge, s.health);
        setText(document.getElementById("lastGood"), time(s.lastGood));
        setText(document.getElementById("nextPoll"), time(s.nextPoll));
        setText(document.getElementById("lastFailure"), time(s.lastFailure));
        setText(document.getElementById("failReason"), s.failReason);
        setText(document.getElementById("failures"), s.failures);
        setText(document.getElementById("port"), s.route ? `${s.port} (${s.route})` : s.port);
    }

    function showValue(v) {
        const key = String(v.item).toUpperCase();
        let tr = rows.get(key);
        if (!tr) {
            tr = el("tr", {dataset: {item: v.item}},
                el("td", {class: "lead", "data-label": "Sensor"}, v.sensor || v.item),
                el("td", {class: "num value", "data-label": "Value"}),
                el("td", {"data-label": "Units"}),
                el("td", {class: "time", "data-label": "Source time"}),
                el("td", {class: "quality", "data-label": "Quality"}));
            rows.set(key, tr);
            tbody.append(tr);
        }
        setText(tr.cells[1], v.value);
        setText(tr.cells[2], v.units);
        tr.cells[2].classList.toggle("empty-card", !v.units);
        setText(tr.cells[3], time(v.sourceTime));
        setText(tr.cells[4], v.qualityText || v.quality);
        tr.cells[4].className = "quality " + qualityClass(v);
        tr.cells[1].className = "num value " + qualityClass(v);
        // A sensor that had no number yet gets its trend with its first one.
        if (chartsReady && typeof v.number === "number" && !trends.has(key)) loadTrend(trendFor(v));
        else addLivePoint(key, v);
    }

    async function loadStation() {
        try {
            const s = await ZK.api("/api/stations/" + encodeURIComponent(name));
            fail(error, "");
            showStation(s);
            for (const v of s.values || []) showValue(v);
            return s;
        } catch (e) {
            fail(error, e.status === 404 ? `There is no station "${name}"` : e.message);
            return null;
        }
    }

    // ------------------------------------------------------------ trends

    function haveCharts() {
        return typeof Dygraph === "function";
    }

    function trendFor(v) {
        const key = String(v.item).toUpperCase();
        let t = trends.get(key);
        if (t) return t;
        const none = document.getElementById("noTrends");
        if (none) none.remove();
        const chart = el("div", {class: "chart"});
        const note = el("p", {class: "note"});
        const node = el("section", {class: "trend", dataset: {item: v.item}},
            el("h3", {}, v.sensor || v.item, v.units ? ` (${v.units})` : ""), chart, note);
        trendsBox.append(node);
        t = {graph: null, data: [], sensor: v.sensor || v.item, item: v.item, units: v.units, chart, note, from: 0, to: 0};
        trends.set(key, t);
        return t;
    }

    function draw(t) {
        if (!t.data.length) {
            if (t.graph) { t.graph.destroy(); t.graph = null; delete window.zkTrends[t.sensor]; }
            t.chart.replaceChildren(el("p", {class: "note"}, "No archived values in this range"));
            return;
        }
        const options = {
            file: t.data,
            labels: ["Time", t.sensor],
            dateWindow: [t.from, t.to],
        };
        if (!t.graph) {
            t.chart.replaceChildren();
            t.graph = new Dygraph(t.chart, t.data, {
                labels: options.labels,
                dateWindow: options.dateWindow,
                ylabel: t.units || "",
                drawPoints: t.data.length < 300,
                pointSize: t.data.length < 20 ? 3 : 1.5,
                connectSeparatedPoints: false,
                strokeWidth: 1.5,
                legend: "follow",
                labelsKMB: false,
                colors: ["#1f5fa8"],
                axes: {y: {axisLabelWidth: 72}},
            });
            window.zkTrends[t.sensor] = t.graph;
        } else {
            t.graph.updateOptions(options);
        }
    }

    // A silence in the archive (the station or the data store was not running) shows as a gap,
    // not as a line drawn across it: a break where two points are much farther apart than usual.
    function withGaps(points) {
        if (points.length < 3) return points;
        const steps = points.slice(1).map((p, i) => p[0] - points[i][0]).sort((a, b) => a - b);
        const gap = Math.max(5 * steps[Math.floor(steps.length / 2)], 5 * 60 * 1000);
        const out = [points[0]];
        for (let i = 1; i < points.length; i++) {
            if (points[i][0] - points[i - 1][0] > gap)
                out.push([new Date((points[i - 1][0].getTime() + points[i][0].getTime()) / 2), null]);
            out.push(points[i]);
        }
        return out;
    }

    async function loadTrend(t) {
        const to = Date.now();
        const from = to - hours * 3600 * 1000;
        t.from = from;
        t.to = to;
        const query = new URLSearchParams({item: t.item, from: new Date(from).toISOString(), to: new Date(to).toISOString(), max: "20000"});
        try {
            const answer = await ZK.api("/api/history?" + query.toString());
            t.data = withGaps((answer.points || [])
                .map(([stamp, number]) => [new Date(stamp), typeof number === "number" ? number : null])
                .filter(([d]) => !isNaN(d.getTime())));
            t.note.textContent = answer.truncated ? "Only the first points of this range are shown; choose a shorter range." : "";
            draw(t);
        } catch (e) {
            t.chart.replaceChildren(el("p", {class: "error"}, e.message));
        }
    }

    function loadTrends() {
        for (const b of document.querySelectorAll("#ranges button"))
            b.classList.toggle("active", Number(b.dataset.hours) === hours);
        return Promise.all([...trends.values()].map(loadTrend));
    }

    // A new reading of a charted sensor joins its trend while the chart shows the present.
    function addLivePoint(key, v) {
        const t = trends.get(key);
        if (!t || !t.graph || typeof v.number !== "number" || !v.sourceTime) return;
        const at = new Date(v.sourceTime);
        const last = t.data.length ? t.data[t.data.length - 1][0] : null;
        if (isNaN(at.getTime()) || (last && at <= last)) return;
        t.data.push([at, v.number]);
        const [, shownTo] = t.graph.xAxisRange();
        if (shownTo >= t.to) {
            // Following the present: the window moves along with the new point.
            t.to = Math.max(t.to, at.getTime());
            t.from = t.to - hours * 3600 * 1000;
            t.graph.updateOptions({file: t.data, dateWindow: [t.from, t.to]});
        } else {
            t.graph.updateOptions({file: t.data});
        }
    }

    document.getElementById("ranges").addEventListener("click", (event) => {
        const b = event.target.closest("button[data-hours]");
        if (!b) return;
        hours = Number(b.dataset.hours);
        sessionStorage.setItem("station.hours", String(hours));
        loadTrends();
    });

    // ------------------------------------------------------------ start

    if (!name) {
        fail(error, "No station named: open a station from the board");
        return;
    }
    setText(document.getElementById("name"), name);
    if (!await ZK.start("board")) return;
    const station = await loadStation();

    const pollButton = document.getElementById("poll");
    const pollNote = document.getElementById("pollNote");
    if (!ZK.isOperator()) {
        pollButton.disabled = true;
        const session = ZK.session();
        pollNote.replaceChildren(session && session.user
            ? `${session.user} may only look: polling needs an operator.`
            : el("a", {href: "/login.html?next=" + encodeURIComponent(location.pathname + location.search)}, "Log in as an operator to poll"));
    }

    const socket = ZK.live({
        onOpen: (send) => send({subscribe: "station", name}),
        onMessage: (msg) => {
            if (msg.type === "station" && msg.station) showStation(msg.station);
            else if (msg.type === "values") for (const v of msg.values || []) showValue(v);
            else if (msg.type === "command") runner.update(msg);
        },
        onReload: async () => { await loadStation(); await loadTrends(); },
    });
    const runner = ZK.commandRunner(socket, document.getElementById("pollStatus"));
    pollButton.addEventListener("click", async () => {
        pollButton.disabled = true;
        try {
            await runner.run({poll: {station: name, kind: "CURRENT"}});
        } finally {
            pollButton.disabled = !ZK.isOperator();
        }
    });

    if (!station) return;
    if (!haveCharts()) {
        fail(chartError, "The charting library is not installed (Debian package libjs-dygraphs)");
        return;
    }
    for (const v of station.values || []) if (typeof v.number === "number") trendFor(v);
    if (!trends.size) trendsBox.append(el("p", {class: "note", id: "noTrends"}, "This station has no numeric values to chart yet."));
    chartsReady = true;
    await loadTrends();
})();

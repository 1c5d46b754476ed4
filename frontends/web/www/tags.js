// The tag table: any topic's items, filtered by name, live. Only the rows in view are in the
// page, fetched from the server a page at a time, so a server with 100,000 items costs the
// browser a few dozen rows and the pages the user has scrolled past.
"use strict";
(async () => {
    const {el, setText, time, qualityClass} = ZK;
    const PAGE = 200;            // rows per request
    const OVERSCAN = 10;         // rows drawn above and below the view
    const KEEP_PAGES = 50;       // pages kept in memory; farther ones are fetched again
    const topic = document.getElementById("topic");
    const filter = document.getElementById("filter");
    const scroller = document.getElementById("scroller");
    const tbody = document.getElementById("rows");
    const error = document.getElementById("error");
    let rowHeight = 31;
    let total = 0;
    let generation = 0;          // a new topic or filter makes older answers stale
    let pages = new Map();       // page number -> array of values, or a promise while loading
    let where = new Map();       // item (upper case) -> [page, index] of the loaded rows
    let drawQueued = false;
    let socket = null;

    topic.value = sessionStorage.getItem("tags.topic") || "DATA";
    filter.value = sessionStorage.getItem("tags.filter") || "";

    // What the user typed as the server's wildcard filter: a plain word matches anywhere.
    function serverFilter() {
        const text = filter.value.trim();
        if (!text) return "*";
        return /[*?]/.test(text) ? text : `*${text}*`;
    }

    function fail(text) {
        setText(error, text);
        error.classList.toggle("hidden", !text);
    }

    async function fetchPage(page, gen) {
        const query = new URLSearchParams({topic: topic.value, filter: serverFilter(), offset: String(page * PAGE), limit: String(PAGE)});
        try {
            const answer = await ZK.api("/api/items?" + query.toString());
            if (gen !== generation) return;
            fail("");
            total = answer.total || 0;
            const items = answer.items || [];
            pages.set(page, items);
            items.forEach((v, i) => where.set(String(v.item).toUpperCase(), [page, i]));
            forgetFarPages(page);
        } catch (e) {
            if (gen !== generation) return;
            // Not asked again until the topic, the filter or the connection changes.
            pages.set(page, "failed");
            fail(e.message);
        }
        queueDraw();
    }

    function forgetFarPages(near) {
        if (pages.size <= KEEP_PAGES) return;
        const far = [...pages.keys()].filter((p) => Array.isArray(pages.get(p)))
            .sort((a, b) => Math.abs(b - near) - Math.abs(a - near));
        for (const p of far.slice(0, pages.size - KEEP_PAGES)) {
            for (const v of pages.get(p)) where.delete(String(v.item).toUpperCase());
            pages.delete(p);
        }
    }

    function ensure(page) {
        if (page < 0 || (total && page * PAGE >= total) || pages.has(page)) return;
        pages.set(page, fetchPage(page, generation));
    }

    function stationLink(item) {
        const name = String(item);
        const dot = name.indexOf(".");
        if (topic.value !== "DATA" || dot <= 0 || name.startsWith("$")) return name;
        return el("a", {href: "/station.html?name=" + encodeURIComponent(name.slice(0, dot))}, name);
    }

    function row(v) {
        const q = qualityClass(v);
        return el("tr", {class: q || null, dataset: {item: v.item}},
            el("td", {title: v.item}, stationLink(v.item)),
            el("td", {title: v.value}, v.value === "" || v.value === null || v.value === undefined ? ZK.NONE : v.value),
            el("td", {class: "c-time time"}, time(v.sourceTime)),
            el("td", {title: v.qualityText || v.quality}, v.qualityText || v.quality || ZK.NONE));
    }

    function spacer(height) {
        return el("tr", {class: "spacer", "aria-hidden": "true"}, el("td", {colspan: 4, style: `height:${height}px`}));
    }

    function draw() {
        drawQueued = false;
        const first = Math.max(0, Math.floor(scroller.scrollTop / rowHeight) - OVERSCAN);
        const count = Math.ceil(scroller.clientHeight / rowHeight) + 2 * OVERSCAN;
        const last = Math.min(total, first + count);
        for (let p = Math.floor(first / PAGE); p <= Math.floor(Math.max(first, last - 1) / PAGE); p++) ensure(p);
        const shown = [spacer(first * rowHeight)];
        for (let i = first; i < last; i++) {
            const page = pages.get(Math.floor(i / PAGE));
            const v = Array.isArray(page) ? page[i % PAGE] : null;
            shown.push(v ? row(v) : el("tr", {}, el("td", {colspan: 4, class: "muted"}, "\u2026")));
        }
        shown.push(spacer(Math.max(0, total - last) * rowHeight));
        tbody.replaceChildren(...shown);
        // Rows are as high as the style makes them; measured once there is one.
        const sample = tbody.rows[1];
        if (sample && !sample.classList.contains("spacer") && sample.offsetHeight > 0 && sample.offsetHeight !== rowHeight) {
            rowHeight = sample.offsetHeight;
            queueDraw();
        }
        setText(document.getElementById("count"), `${total.toLocaleString()} items`);
    }

    function queueDraw() {
        if (drawQueued) return;
        drawQueued = true;
        requestAnimationFrame(draw);
    }

    function subscribe() {
        if (socket) socket.send({subscribe: "items", topic: topic.value, filter: serverFilter()});
    }

    function restart() {
        generation++;
        pages = new Map();
        where = new Map();
        total = 0;
        scroller.scrollTop = 0;
        sessionStorage.setItem("tags.topic", topic.value);
        sessionStorage.setItem("tags.filter", filter.value);
        pages.set(0, fetchPage(0, generation));
        subscribe();
        queueDraw();
    }

    // Live values update the rows that are loaded; the others are fetched fresh when scrolled to.
    function take(values) {
        let visible = false;
        for (const v of values) {
            const at = where.get(String(v.item).toUpperCase());
            if (!at) continue;
            const page = pages.get(at[0]);
            if (!Array.isArray(page)) continue;
            page[at[1]] = v;
            visible = true;
        }
        if (visible) queueDraw();
    }

    let typing = null;
    filter.addEventListener("input", () => {
        clearTimeout(typing);
        typing = setTimeout(restart, 250);
    });
    topic.addEventListener("change", restart);
    scroller.addEventListener("scroll", queueDraw, {passive: true});
    window.addEventListener("resize", queueDraw);

    if (!await ZK.start("tags")) return;
    socket = ZK.live({
        onOpen: () => subscribe(),
        onMessage: (msg) => { if (msg.type === "values") take(msg.values || []); },
        onReload: restart,
    });
    restart();
})();

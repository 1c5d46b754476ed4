// Shared by every page of the web console: the session, API calls with the CSRF header, the
// page's one WebSocket (reconnecting with back-off), the header with its connection state, and
// small helpers that build the DOM from server texts without ever parsing them as HTML.
"use strict";

const ZK = (() => {
    let session = null;          // {user, rights, csrf} once known
    const NONE = "\u2014";       // shown for a time or value that is not there

    // ------------------------------------------------------------ DOM helpers

    // el("td", {class: "x", title: "y"}, "text", otherNode): texts become text nodes, so a
    // value like "<b>" from a station shows as typed and never runs as markup.
    function el(tag, attrs, ...children) {
        const node = document.createElement(tag);
        for (const [key, value] of Object.entries(attrs || {})) {
            if (value === undefined || value === null || value === false) continue;
            if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
            else if (key === "dataset") Object.assign(node.dataset, value);
            else node.setAttribute(key, value === true ? "" : String(value));
        }
        for (const child of children) {
            if (child === undefined || child === null) continue;
            node.append(child instanceof Node ? child : document.createTextNode(String(child)));
        }
        return node;
    }

    function setText(node, text) {
        const t = text === undefined || text === null || text === "" ? NONE : String(text);
        if (node.textContent !== t) node.textContent = t;
    }

    // An ISO time from the server in the browser's local time; the dash for none.
    function time(iso) {
        if (!iso) return NONE;
        const d = new Date(iso);
        if (isNaN(d.getTime())) return NONE;
        const pad = (n, w = 2) => String(n).padStart(w, "0");
        return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
               `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    }

    // The health texts the server writes into S.$HEALTH, as CSS classes coloured like the
    // desktop's Stations window; most urgent first.
    const HEALTH = ["FAILING", "LATE", "NEVER POLLED", "OK", "DISABLED"];
    function healthClass(health) {
        const h = String(health || "").toUpperCase();
        return HEALTH.includes(h) ? "health-" + h.replace(/ /g, "-").toLowerCase() : "health-unknown";
    }
    function healthUrgency(health) {
        const i = HEALTH.indexOf(String(health || "").toUpperCase());
        return i < 0 ? HEALTH.length : i;
    }

    // Quality as the Tag View shows it: pale yellow for uncertain, pale red for bad, nothing
    // for good and for an item nothing has written yet.
    function qualityClass(value) {
        if (!value || value.qualityText === "No value" || value.quality === "no_value") return "";
        if (value.quality === "uncertain") return "q-uncertain";
        if (value.quality === "bad") return "q-bad";
        return "";
    }

    // A filter as the user types it: plain words match anywhere, any case; * and ? are wildcards.
    function matcher(text) {
        const t = String(text || "").trim().toLowerCase();
        if (!t) return () => true;
        if (!/[*?]/.test(t)) return (s) => String(s || "").toLowerCase().includes(t);
        const re = new RegExp(t.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, "."));
        return (s) => re.test(String(s || "").toLowerCase());
    }

    function param(name) {
        return new URLSearchParams(location.search).get(name);
    }

    // ------------------------------------------------------------ API

    class ApiError extends Error {
        constructor(status, text) {
            super(text);
            this.status = status;
        }
    }

    function toLogin() {
        const next = location.pathname + location.search;
        location.href = "/login.html?next=" + encodeURIComponent(next);
    }

    // GET or POST /api/...; resolves to the parsed answer, rejects with ApiError carrying the
    // server's own error text. A 401 sends the page to the login form.
    async function api(path, body) {
        const options = {credentials: "same-origin", headers: {"Accept": "application/json"}};
        if (body !== undefined) {
            options.method = "POST";
            options.headers["Content-Type"] = "application/json";
            if (session && session.csrf) options.headers["X-CSRF-Token"] = session.csrf;
            options.body = JSON.stringify(body);
        }
        let response;
        try {
            response = await fetch(path, options);
        } catch (e) {
            throw new ApiError(0, "The server does not answer");
        }
        let data = null;
        try {
            data = await response.json();
        } catch (e) {
            data = null;
        }
        if (response.status === 401 && !path.startsWith("/api/login")) {
            toLogin();
            throw new ApiError(401, (data && data.error) || "Log in first");
        }
        if (!response.ok) throw new ApiError(response.status, (data && data.error) || `${response.status} ${response.statusText}`);
        return data;
    }

    async function loadSession() {
        session = await api("/api/session");
        return session;
    }

    function isOperator() {
        return !!(session && session.rights === "operator");
    }

    // ------------------------------------------------------------ header

    function header(active) {
        const links = [["board", "/board.html", "Stations"], ["tags", "/tags.html", "Tags"], ["status", "/status.html", "Status"]];
        const nav = el("nav", {class: "nav"}, ...links.map(([key, href, text]) =>
            el("a", {href, class: key === active ? "active" : null}, text)));
        const who = el("span", {class: "who", id: "who"});
        const conn = el("span", {class: "conn", id: "conn", role: "status", "aria-live": "polite"});
        const bar = el("header", {class: "top"},
            el("a", {class: "brand", href: "/board.html"}, "ZKRtu"), nav, conn, who);
        document.body.prepend(bar);
        showSession();
    }

    function showSession() {
        const who = document.getElementById("who");
        if (!who) return;
        who.replaceChildren();
        if (session && session.user) {
            who.append(el("span", {class: "user", title: session.rights}, session.user),
                       el("button", {type: "button", class: "link", onclick: logout}, "Log out"));
        } else {
            who.append(el("a", {href: "/login.html?next=" + encodeURIComponent(location.pathname + location.search)}, "Log in"));
        }
    }

    async function logout() {
        try {
            await api("/api/logout", {});
        } finally {
            location.href = "/login.html";
        }
    }

    function showConnection(state, text) {
        const conn = document.getElementById("conn");
        if (!conn) return;
        conn.className = "conn " + state;
        conn.textContent = text || "";
        document.body.classList.toggle("offline", state === "lost");
    }

    // ------------------------------------------------------------ WebSocket

    // One socket per page. `onOpen(send)` (re)sends the page's subscriptions after every
    // (re)connection; `onMessage(msg)` gets every push; `onReload()` runs when the server says
    // its items were replaced, and after a reconnection, since pushes were missed meanwhile.
    function live({onOpen, onMessage, onReload}) {
        let socket = null;
        let delay = 1000;
        let timer = null;
        let connectedOnce = false;
        const maxDelay = 30000;

        function send(message) {
            if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
        }

        function connect() {
            timer = null;
            const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
            socket = new WebSocket(url);
            socket.onopen = () => {
                delay = 1000;
                showConnection("live", "Live");
                if (connectedOnce && onReload) onReload();
                connectedOnce = true;
                if (onOpen) onOpen(send);
            };
            socket.onmessage = (event) => {
                let msg;
                try {
                    msg = JSON.parse(event.data);
                } catch (e) {
                    return;
                }
                if (msg.type === "reload") {
                    if (onReload) onReload();
                    return;
                }
                if (msg.type === "error") {
                    console.warn("web console:", msg.error);
                    return;
                }
                if (onMessage) onMessage(msg);
            };
            socket.onclose = () => {
                socket = null;
                if (timer) return;
                const seconds = Math.round(delay / 1000);
                showConnection("lost", `Connection lost; trying again in ${seconds} s`);
                timer = setTimeout(connect, delay);
                delay = Math.min(delay * 2, maxDelay);
            };
        }

        showConnection("connecting", "Connecting\u2026");
        connect();
        return {send};
    }

    // ------------------------------------------------------------ commands

    const STATUS_WORDS = {"10": "queued", "8": "sending", "9": "connecting", "3": "disconnecting", "1": "done", "2": "failed"};
    function isFinal(status) {
        return status === "1" || status === "2";
    }

    // Runs a command (POST /api/commands with `body`) and shows its status in `node` as the
    // server's `follow` pushes report it, until done or failed. Returns the command's name.
    function commandRunner(liveSocket, node) {
        let following = null;
        function show(status, statusText) {
            const word = statusText || STATUS_WORDS[status] || "";
            node.className = "cmd-status " + (status === "1" ? "done" : status === "2" ? "failed" : "busy");
            node.dataset.status = status || "";
            setText(node, `${following}: ${word}${status ? " (" + status + ")" : ""}`);
        }
        return {
            async run(body) {
                node.className = "cmd-status busy";
                setText(node, "Sending the command\u2026");
                try {
                    const answer = await api("/api/commands", body);
                    following = answer.command;
                    show(answer.status, answer.statusText);
                    if (isFinal(answer.status)) return answer.command;
                    liveSocket.send({follow: answer.command});
                    // It may have ended before the server took the follow: ask once.
                    const now = await api("/api/commands?command=" + encodeURIComponent(answer.command));
                    if (following === answer.command && isFinal(now.status)) show(now.status, now.statusText);
                    return answer.command;
                } catch (e) {
                    node.className = "cmd-status failed";
                    setText(node, e.message);
                    return null;
                }
            },
            // A `{"type":"command"}` push; ignored unless it is the command being followed.
            update(msg) {
                if (msg.command !== following) return;
                if (node.dataset.status && isFinal(node.dataset.status)) return;
                show(msg.status, msg.statusText);
            },
        };
    }

    // ------------------------------------------------------------ start-up

    // Every page: the session first (anonymous read or a redirect to the login), then the header.
    async function start(active) {
        try {
            await loadSession();
        } catch (e) {
            if (e.status !== 401) {
                header(active);
                showConnection("lost", e.message);
            }
            return false;
        }
        header(active);
        return true;
    }

    return {el, setText, time, NONE, healthClass, healthUrgency, qualityClass, matcher, param,
            api, ApiError, loadSession, isOperator, session: () => session, start, live, commandRunner};
})();

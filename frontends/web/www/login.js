// The login form: the users and passwords of the server's users store.
"use strict";
(() => {
    const form = document.getElementById("login");
    const error = document.getElementById("error");
    const button = document.getElementById("submit");

    // Only a page of this site: never a redirect elsewhere named in the link.
    function next() {
        const target = ZK.param("next") || "";
        return /^\/(?![/\\])/.test(target) ? target : "/board.html";
    }

    form.addEventListener("submit", async (event) => {
        event.preventDefault();
        button.disabled = true;
        error.classList.add("hidden");
        try {
            await ZK.api("/api/login", {user: document.getElementById("user").value, password: document.getElementById("password").value});
            location.href = next();
        } catch (e) {
            ZK.setText(error, e.message);
            error.classList.remove("hidden");
            document.getElementById("password").select();
        } finally {
            button.disabled = false;
        }
    });

    // Say when the pages can be read without logging in.
    fetch("/api/session", {credentials: "same-origin"}).then((r) => r.ok ? r.json() : null).then((s) => {
        if (!s) return;
        const note = document.getElementById("anonymous");
        if (s.user) ZK.setText(note, `Logged in as ${s.user}; log in again to change user.`);
        else note.replaceChildren("The pages can be read without logging in: ", ZK.el("a", {href: next()}, "go on"), ".");
    }).catch(() => {});
})();

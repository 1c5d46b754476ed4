#!/usr/bin/python3
"""The web console in a real browser: headless Chromium driven by Selenium against a running
zkrtu (the browser test's site). Prints "ok <what>" for each check and exits 0 when all pass;
any failure raises with what the page showed.

  console_check.py URL FULL_USER READ_ONLY_USER PASSWORD ARCHIVED_POINTS [SCREENSHOT_DIR]

With SCREENSHOT_DIR, writes web-board.png and web-station.png (1280x800) and
web-board-phone.png and web-station-phone.png (390x844) there.
"""
import json
import os
import sys

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# Bounds for things that must happen; generous, so that a loaded machine does not fail them.
# Nothing here waits to prove that something did not happen.
WAIT = 60
# What the test wrote into ST2.NOTE.
MARKUP = '<img src=x onerror="window.zkInjected=1"><b id="zkInjected">bold</b>'


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("ZK_CHROMIUM", "/usr/bin/chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,800", "--hide-scrollbars", "--lang=en-GB"):
        options.add_argument(arg)
    service = Service(os.environ.get("ZK_CHROMEDRIVER", "/usr/bin/chromedriver"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(WAIT)
    return driver


class Console:
    def __init__(self, driver, base):
        self.d = driver
        self.base = base.rstrip("/")

    def wait(self, what, condition, seconds=WAIT):
        try:
            return WebDriverWait(self.d, seconds, poll_frequency=0.2).until(lambda d: condition())
        except TimeoutException:
            raise AssertionError(f"{what}: not within {seconds} s on {self.d.current_url}\n"
                                 f"page text: {self.d.find_element(By.TAG_NAME, 'body').text[:2000]}")

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def open(self, path):
        self.d.get(self.base + path)

    def login(self, user, password, next_page="/board.html"):
        self.open("/login.html?next=" + next_page)
        self.wait("the login form", lambda: self.d.find_elements(By.ID, "user"))
        self.d.find_element(By.ID, "user").clear()
        self.d.find_element(By.ID, "user").send_keys(user)
        self.d.find_element(By.ID, "password").send_keys(password)
        self.d.find_element(By.ID, "submit").click()
        self.wait(f"{user} logged in", lambda: self.d.current_url.endswith(next_page)
                  and self.js("return ZK.session() && ZK.session().user") == user)

    def logout(self):
        self.js("document.querySelector('#who button').click()")
        self.wait("logged out", lambda: "/login.html" in self.d.current_url)

    def live(self):
        self.wait("the page's socket is live", lambda: self.js(
            "const c = document.getElementById('conn'); return c && c.classList.contains('live')"))

    def station_cell(self, item, column):
        return self.js("""
            const tr = [...document.querySelectorAll('#rows tr')].find(r => r.dataset.item === arguments[0]);
            return tr ? tr.cells[arguments[1]].textContent : null""", item, column)

    def no_sideways_scroll(self, what):
        width, view = self.js("return [document.documentElement.scrollWidth, window.innerWidth]")
        assert width <= view, f"{what} scrolls sideways on a phone: {width} px wide in {view} px"

    def shoot(self, folder, name, width, height, mobile):
        """A picture of the whole page (at most two screens high) at the given width."""
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
        full = self.js("return document.documentElement.scrollHeight")
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": min(max(full, height), 2 * height),
                                "deviceScaleFactor": 1, "mobile": mobile})
        # Charts draw to their new size on the window's resize.
        self.js("window.dispatchEvent(new Event('resize'))")
        self.wait("the page redrawn", lambda: self.js(
            "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"))
        self.d.save_screenshot(os.path.join(folder, name))
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
        print(f"ok screenshot {name}", flush=True)


def main():
    base, full_user, read_only_user, password, archived = sys.argv[1:6]
    shots = sys.argv[6] if len(sys.argv) > 6 else ""
    archived = int(archived)
    driver = browser()
    c = Console(driver, base)
    try:
        # Without a login the pages send the browser to the login form.
        c.open("/board.html")
        c.wait("the login form for a page without a session", lambda: "/login.html" in driver.current_url)
        print("ok a page without a session asks for the login", flush=True)

        # A wrong password is refused with the server's reason.
        c.open("/login.html")
        c.wait("the login form", lambda: driver.find_elements(By.ID, "user"))
        driver.find_element(By.ID, "user").send_keys(full_user)
        driver.find_element(By.ID, "password").send_keys("wrong")
        driver.find_element(By.ID, "submit").click()
        c.wait("the refusal of a wrong password", lambda: driver.find_element(By.ID, "error").is_displayed())
        assert "Wrong user name or password" in driver.find_element(By.ID, "error").text
        print("ok a wrong password is refused", flush=True)

        # The read-only user: the board lists the demo stations; no polling.
        c.login(read_only_user, password)
        c.live()
        demo = ["ST1", "ST2", "ST4", "NT1", "NT2"]
        c.wait("the demo stations on the board", lambda: c.js(
            "return [...document.querySelectorAll('#rows tr')].map(r => r.dataset.station)") and sorted(c.js(
            "return [...document.querySelectorAll('#rows tr')].map(r => r.dataset.station)")) == sorted(demo))
        c.wait("ST1's health on the board", lambda: c.js(
            "const r = document.querySelector('#rows tr[data-station=\"ST1\"]'); return r.cells[1].textContent !== '\u2014'"))
        print("ok the board lists " + ",".join(demo), flush=True)
        # The filter narrows the board.
        driver.find_element(By.ID, "filter").send_keys("nt")
        c.wait("the filter", lambda: c.js(
            "return [...document.querySelectorAll('#rows tr')].filter(r => !r.hidden).map(r => r.dataset.station)") == ["NT1", "NT2"])
        driver.find_element(By.ID, "filter").clear()
        c.js("const f = document.getElementById('filter'); f.value = ''; f.dispatchEvent(new Event('input'))")
        print("ok the board's filter", flush=True)

        driver.find_element(By.LINK_TEXT, "ST1").click()
        c.wait("ST1's page", lambda: "/station.html?name=ST1" in driver.current_url)
        c.live()
        c.wait("ST1's values", lambda: c.station_cell("ST1.STAGE", 0) == "STAGE")
        button = driver.find_element(By.ID, "poll")
        assert not button.is_enabled(), "Poll Now is enabled for a read-only user"
        assert "only look" in driver.find_element(By.ID, "pollNote").text
        # Nor can the page's own session run a command behind the button's back.
        answer = c.js("""
            return fetch('/api/commands', {method: 'POST', credentials: 'same-origin',
                headers: {'Content-Type': 'application/json', 'X-CSRF-Token': ZK.session().csrf || ''},
                body: JSON.stringify({poll: {station: 'ST1'}})}).then(r => r.status)""")
        assert answer == 403, f"a read-only user's command was answered {answer}"
        print("ok a read-only user cannot poll", flush=True)
        c.logout()

        # The operator: the trend shows the archive, and Poll Now runs to "done" with a new value.
        c.login(full_user, password, "/station.html?name=ST1")
        c.live()
        c.wait("the trend of ST1.STAGE", lambda: c.js(
            "return window.zkTrends && window.zkTrends.STAGE ? window.zkTrends.STAGE.numRows() : 0") >= archived)
        rows = c.js("return window.zkTrends.STAGE.numRows()")
        print(f"ok the trend draws the archived points ({rows} points)", flush=True)
        # The range buttons ask the archive again; 1 h still holds the seeded last hour.
        driver.find_element(By.CSS_SELECTOR, "#ranges button[data-hours='1']").click()
        c.wait("the 1 h range", lambda: c.js(
            "const [a, b] = window.zkTrends.STAGE.xAxisRange(); return Math.abs(b - a - 3600e3) < 120e3"))
        print("ok the 1 h range", flush=True)

        # The station's last good poll is one of its values (ST1.$LASTGOOD). It and the readings'
        # times are kept to the minute, so a poll within the same minute may show the same time:
        # the new one shows at the latest with the next minute's poll (the demo's poll group).
        before = driver.find_element(By.ID, "lastGood").text
        button = driver.find_element(By.ID, "poll")
        assert button.is_enabled(), "Poll Now is disabled for an operator"
        # Every status the page shows is recorded, to see it move rather than only its end.
        c.js("""
            const node = document.getElementById('pollStatus');
            window.zkSeen = [];
            new MutationObserver(() => { const s = node.dataset.status; if (s && window.zkSeen.at(-1) !== s) window.zkSeen.push(s); })
                .observe(node, {attributes: true, childList: true, characterData: true, subtree: true});""")
        button.click()
        c.wait("the poll's status done", lambda: c.js("return document.getElementById('pollStatus').dataset.status") == "1")
        seen = c.js("return window.zkSeen")
        text = driver.find_element(By.ID, "pollStatus").text
        assert "done" in text, text
        # A poll that has ended before the command's answer is built shows "1" at once (the
        # answer carries the status the command has then); otherwise it moves to "1".
        assert seen and seen[-1] == "1" and all(s in ("10", "8", "9", "3", "1") for s in seen), f"the status: {seen}"
        print(f"ok a full user polls and sees the status: {' '.join(seen)} ({text})", flush=True)
        c.wait("ST1's last good poll after the poll",
               lambda: driver.find_element(By.ID, "lastGood").text not in (before, "\u2014"), seconds=150)
        stage = c.station_cell("ST1.STAGE", 1)
        assert stage not in (None, "\u2014"), f"ST1.STAGE has no value after the poll: {stage}"
        print(f"ok the values changed after the poll: last good poll {before} -> "
              f"{driver.find_element(By.ID, 'lastGood').text}, ST1.STAGE {stage}", flush=True)

        # The other pages answer with their data.
        c.open("/tags.html")
        c.live()
        c.wait("the tag table", lambda: c.js("return document.querySelectorAll('#rows tr[data-item]').length") > 0)
        c.js("const f = document.getElementById('filter'); f.value = 'st1.stag?'; f.dispatchEvent(new Event('input'))")
        c.wait("the tag table's filter", lambda: c.js(
            "return [...document.querySelectorAll('#rows tr[data-item]')].map(r => r.dataset.item)") == ["ST1.STAGE"])
        print("ok the tag table and its filter", flush=True)
        # A value holding markup (the test wrote it into ST2.NOTE) shows as typed and never runs.
        c.js("const f = document.getElementById('filter'); f.value = 'st2.note'; f.dispatchEvent(new Event('input'))")
        c.wait("ST2.NOTE in the tag table", lambda: c.js(
            "return [...document.querySelectorAll('#rows tr[data-item]')].map(r => r.cells[1].textContent)") == [MARKUP])
        assert c.js("return document.getElementById('zkInjected') === null && window.zkInjected === undefined"), \
            "a value's markup became part of the page"
        print("ok a value's markup shows as text", flush=True)
        c.open("/status.html")
        c.live()
        c.wait("the status lines", lambda: c.js("return document.querySelectorAll('#lines li').length") > 0)
        c.wait("the ports", lambda: c.js("return document.querySelectorAll('#ports .port').length") > 0)
        print("ok the status lines and ports", flush=True)

        # A phone: nothing scrolls sideways.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        for page in ("/board.html", "/station.html?name=ST1", "/tags.html", "/status.html"):
            c.open(page)
            c.live()
            c.no_sideways_scroll(page)
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        print("ok phone width without sideways scrolling", flush=True)

        if shots:
            for width, height, mobile, suffix in ((1280, 800, False, ""), (390, 844, True, "-phone")):
                c.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
                c.open("/board.html")
                c.live()
                c.wait("the board's health", lambda: c.js(
                    "return [...document.querySelectorAll('#rows tr')].every(r => r.cells[1].textContent !== '\u2014')"))
                c.shoot(shots, f"web-board{suffix}.png", width, height, mobile)
                c.open("/station.html?name=ST1")
                c.live()
                c.js("sessionStorage.setItem('station.hours', '1')")
                c.open("/station.html?name=ST1")
                c.live()
                c.wait("the trend", lambda: c.js("return window.zkTrends && window.zkTrends.STAGE ? window.zkTrends.STAGE.numRows() : 0") >= archived)
                # The picture shows a poll started from the page, at its end.
                driver.find_element(By.ID, "poll").click()
                c.wait("the poll's status done", lambda: c.js("return document.getElementById('pollStatus').dataset.status") == "1")
                c.shoot(shots, f"web-station{suffix}.png", width, height, mobile)
        print("ok all", flush=True)
    finally:
        driver.quit()


if __name__ == "__main__":
    main()

"""The page in a real headless chromium (Debian's chromium and
chromium-driver through python3-selenium), against tessvol-web and tessvold
on the simulated board. Screenshots of a phone-sized and a desktop window
go to $TESSVOL_TEST_OUTPUT."""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrig  # noqa: E402
from webrig import Rig, wait_until  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
OUTPUT = os.environ.get("TESSVOL_TEST_OUTPUT") or tempfile.gettempdir()

PHONE = (390, 844)
DESKTOP = (1280, 800)


def skip_reason():
    missing = webrig.binaries_missing()
    if missing:
        return "the test needs " + ", ".join(missing) + " set to the built programs"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "needs python3-selenium (Debian package)"
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            return "needs %s (Debian package %s)" % (path, package)
    return None


def start_browser(size, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-sync", "--disable-component-update",
                "--disable-background-networking", "--disable-default-apps", "--disable-domain-reliability",
                "--disable-features=Translate,MediaRouter,OptimizationHints", "--hide-scrollbars",
                "--disable-breakpad", "--disable-client-side-phishing-detection", "--no-pings",
                # Loopback goes direct; anything else would go to a proxy
                # that is not there: the browser reaches nothing beyond it.
                "--proxy-server=http://127.0.0.1:9",
                "--window-size=%d,%d" % size):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if size == PHONE:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": size[0], "height": size[1], "pixelRatio": 2.0, "touch": True}})
    service = Service(executable_path=CHROMEDRIVER, log_output=os.devnull) \
        if "log_output" in Service.__init__.__code__.co_varnames else \
        Service(executable_path=CHROMEDRIVER, log_path=os.devnull)
    return webdriver.Chrome(service=service, options=options)


class PageTest(unittest.TestCase):
    size = PHONE
    name = "phone"
    web_extra = ""
    db = ""  # the dB line with db_per_step unset

    def setUp(self):
        self.rig = Rig(extra=self.web_extra)
        self.addCleanup(self.rig.close)
        self.rig.start()
        self.daemon = self.rig.daemon
        self.web = self.rig.web
        self.profile = tempfile.mkdtemp(prefix="twb.", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.profile, True)
        self.browser = start_browser(self.size, self.profile)
        self.addCleanup(self.browser.quit)
        self.browser.get(self.web.url("/"))
        # A mark that a reload would lose.
        self.browser.execute_script("window.notReloaded = true;")
        self.assertTrue(self.wait_text("link", "connected"), self.text("link"))

    def text(self, element_id):
        return self.browser.find_element("id", element_id).text

    def wait_text(self, element_id, text, timeout=10):
        return wait_until(lambda: self.text(element_id) == text, timeout, 0.02)

    def wait_relay(self, byte, timeout=10):
        return wait_until(lambda: self.daemon.relay_bytes()[-1:] == [byte], timeout, 0.02)

    def console_errors(self):
        return [e for e in self.browser.get_log("browser") if e.get("level") == "SEVERE"]

    def screenshot(self, what):
        os.makedirs(OUTPUT, exist_ok=True)
        path = os.path.join(OUTPUT, "web-%s-%s.png" % (self.name, what))
        self.browser.save_screenshot(path)
        print("screenshot: " + path)

    def test_page_follows_and_drives_the_attenuator(self):
        b = self.browser
        self.assertEqual(self.text("step"), "31")
        self.assertEqual(self.text("byte"), "e0")
        self.assertEqual(self.text("db"), self.db)
        self.screenshot("loaded")

        # The slider with the keys a desktop has, then with a pointer.
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        slider = b.find_element("id", "slider")
        slider.send_keys(Keys.END)
        self.assertTrue(self.wait_relay("c0"), self.daemon.relay_bytes()[-3:])
        self.assertTrue(self.wait_text("step", "63"))
        slider.send_keys(Keys.HOME)
        self.assertTrue(self.wait_relay("ff"), self.daemon.relay_bytes()[-3:])
        width = slider.size["width"]
        ActionChains(b).move_to_element_with_offset(slider, -width // 2 + 2, 0).click_and_hold() \
            .move_by_offset(width // 2, 0).move_by_offset(width // 4, 0).release().perform()
        self.assertTrue(wait_until(lambda: self.daemon.tessctl("GET_VOLUME") not in ("0", "63")))
        dragged = int(self.daemon.tessctl("GET_VOLUME"))
        self.assertGreater(dragged, 31)
        self.assertTrue(self.wait_text("step", str(dragged)))
        self.assertEqual(self.daemon.relay_bytes()[-1], "%02x" % (0xFF - dragged))

        # A change made elsewhere shows without a reload.
        start = time.monotonic()
        self.assertEqual(self.daemon.tessctl("SET_VOLUME=20"), "SUCCESS")
        self.assertTrue(self.wait_text("step", "20"))
        print("tessctl change shown after %.0f ms" % ((time.monotonic() - start) * 1000))
        self.assertTrue(b.execute_script("return window.notReloaded === true;"))

        b.find_element("id", "up").click()
        self.assertTrue(self.wait_text("step", "21"))
        self.assertTrue(self.wait_relay("ea"))
        b.find_element("id", "down").click()
        self.assertTrue(self.wait_text("step", "20"))

        # Mute, from the page and from elsewhere.
        b.find_element("id", "mute").click()
        self.assertTrue(self.wait_relay("ab"), self.daemon.relay_bytes()[-3:])
        self.assertTrue(wait_until(lambda: b.find_element("id", "muted").is_displayed()))
        self.assertEqual(b.find_element("id", "mute").get_attribute("aria-pressed"), "true")
        self.screenshot("muted")
        self.daemon.tessctl("SET_MUTE=0")
        self.assertTrue(wait_until(lambda: not b.find_element("id", "muted").is_displayed()))
        self.assertEqual(b.find_element("id", "mute").get_attribute("aria-pressed"), "false")

        # Everything on screen, nothing to scroll sideways.
        fits = b.execute_script("""
            const r = document.getElementById('up').getBoundingClientRect();
            return document.documentElement.scrollWidth <= window.innerWidth &&
                   r.right <= window.innerWidth && r.bottom <= window.innerHeight;""")
        self.assertTrue(fits)
        self.assertEqual(self.console_errors(), [])

    def test_not_connected_and_recovery(self):
        b = self.browser
        # The daemon away, then back.
        self.daemon.stop()
        self.assertTrue(self.wait_text("link", "not connected"))
        self.assertFalse(b.find_element("id", "up").is_enabled())
        self.screenshot("daemon-away")
        self.daemon.start()
        self.assertTrue(self.wait_text("link", "connected"))
        self.daemon.tessctl("SET_VOLUME=44")
        self.assertTrue(self.wait_text("step", "44"))

        # The server away, then back on its port.
        port = self.web.port
        self.assertEqual(self.web.stop(), 0)
        self.assertTrue(self.wait_text("link", "not connected"))
        with open(self.web.conf, "a") as f:
            f.write("port = %d\n" % port)
        self.web.start()
        self.assertTrue(self.wait_text("link", "connected", timeout=20))
        self.daemon.tessctl("SET_VOLUME=45")
        self.assertTrue(self.wait_text("step", "45"))
        self.assertTrue(b.execute_script("return window.notReloaded === true;"))


class DesktopPageTest(PageTest):
    size = DESKTOP
    name = "desktop"
    web_extra = "db_per_step = 0.5\n"
    db = "-16.0 dB"


if __name__ == "__main__":
    reason = skip_reason()
    if reason:
        print("SKIPPED: " + reason)
        sys.exit(77)
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The virtual printer's live view in a real browser (headless Chromium
driven through its WebDriver):

    browser_test.py VPRINTER

A receipt printed on the port appears on the open page without a reload;
a button pressed on the page changes the status shown and what the printer
answers on its port; a printer that stops shows as not connected.
"""
import os
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_printer import WAIT, LivePrinter  # noqa: E402

PROGRAM = None


def find_program(setting, names):
    """A browser or driver from its setting, else the first name on PATH."""
    path = os.environ.get(setting) or next(filter(None, map(shutil.which, names)), None)
    if not path:
        raise RuntimeError("%s not found: install %s or set %s" % (names[0], names[0], setting))
    return path


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = find_program("VPRINTER_CHROMIUM", ["chromium", "chromium-browser"])
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=900,1200"]:
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    service = Service(executable_path=find_program("VPRINTER_CHROMEDRIVER", ["chromedriver"]))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix="vprinter-browser.")
        cls.browser = start_browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.printer = LivePrinter(PROGRAM, "--http", "0")
        self.addCleanup(self.printer.close)
        self.browser.get(self.printer.url)
        # Set on this very page: still there later means there was no reload.
        self.browser.execute_script("window.sameDocument = true;")
        self.until(lambda: self.status_attr("data-link") == "up", "the page did not connect")

    def until(self, predicate, message):
        WebDriverWait(self.browser, WAIT, poll_frequency=0.05).until(lambda _: predicate(), message)

    def status_attr(self, name):
        return self.browser.find_element(By.ID, "status").get_attribute(name)

    def status_text(self):
        return self.browser.find_element(By.ID, "status").text

    def shown_receipts(self):
        """The receipts' picture addresses, top to bottom, once each has loaded."""
        return self.browser.execute_script(
            "return Array.from(document.querySelectorAll('img.receipt'))"
            ".map(i => i.complete && i.naturalWidth > 0 ? new URL(i.src).pathname + ' ' + i.naturalWidth : 'loading')")

    def press(self, line):
        self.browser.find_element(By.CSS_SELECTOR, '#controls button[data-line="%s"]' % line).click()

    def test_a_printed_receipt_appears_without_a_reload(self):
        self.assertEqual(self.shown_receipts(), [])
        self.printer.print_receipt("First")
        self.until(lambda: self.shown_receipts() == ["/receipts/001.png 576"], "receipt 1 did not appear")
        self.printer.print_receipt("Second")
        self.until(lambda: self.shown_receipts() == ["/receipts/002.png 576", "/receipts/001.png 576"],
                   "receipt 2 did not appear on top")
        self.assertIn("2 receipts", self.status_text())
        self.assertTrue(self.browser.execute_script("return window.sameDocument === true;"))

        # The receipt's text behind its link is what the printer rendered.
        link = self.browser.find_element(By.CSS_SELECTOR, "#receipt-1 a").get_attribute("href")
        self.assertTrue(link.endswith("/receipts/001.txt"))

    def test_buttons_change_the_status_and_the_printers_answer(self):
        self.assertEqual(self.printer.status_byte(4), b"\x12")
        self.assertEqual(self.status_attr("data-state"), "ready")
        # (button, the status it shows, DLE EOT n, its answer)
        for line, shown, n, answer in [("paper out", "paper out", 4, b"\x7e"),
                                       ("paper near", "paper near", 4, b"\x1e"),
                                       ("cover open", "cover open", 2, b"\x16"),
                                       ("cover closed", "cover closed", 2, b"\x12"),
                                       ("paper ok", "paper ok", 4, b"\x12")]:
            with self.subTest(button=line):
                self.press(line)
                self.until(lambda: shown in self.status_text(), "status did not show " + shown)
                self.assertEqual(self.printer.status_byte(n), answer, "DLE EOT %d after %s" % (n, line))
                self.assertEqual(self.browser.find_element(By.ID, "error").text, "")
        self.press("paper out")
        self.until(lambda: self.status_attr("data-state") == "offline", "status did not go offline")
        self.assertEqual(self.printer.status_byte(1), b"\x1a")
        self.assertTrue(self.browser.execute_script("return window.sameDocument === true;"))

    def test_a_stopped_printer_shows_as_not_connected(self):
        self.assertEqual(self.printer.stop(), 0)
        self.until(lambda: self.status_attr("data-link") == "lost", "the page did not notice")
        self.press("paper out")
        self.until(lambda: self.browser.find_element(By.ID, "error").text == "the printer does not answer",
                   "the failed press was not shown")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)

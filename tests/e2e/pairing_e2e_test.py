"""Pairing a device from the real window, on a network of the test's own: two network namespaces joined
by a veth pair. The whole session (X server, WebKitWebDriver, norvane) runs in one of them, with LAN
access on its standard port; a companion device in the other reads the QR code the page shows, pairs
over HTTPS trusting only the certificate fingerprint the code carries, and is refused once the page
removed it. Nothing reaches the host's own network.

The test runs itself again inside the application's namespace; creating namespaces needs root, and
without it the test is skipped."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import norvane_e2e as e2e  # noqa: E402

INNER_ENV = "NORVANE_PAIRING_PEER_NS"
APP_ADDRESS = "10.202.0.1"
PEER_ADDRESS = "10.202.0.2"
LAN_PORT = 47139
PEER_SCRIPT = os.path.join(e2e.SOURCE_DIR, "tests", "api", "lan_peer.py")

ROWS = ("return [...document.querySelectorAll('ul[aria-label=\"Paired devices\"] li')]"
        ".map(li => li.innerText.replace(/\\s+/g, ' ').trim())")


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=60)


class TestNetwork:
    """The application's namespace and the device's, each routing everything to the other."""

    def __init__(self):
        tag = str(os.getpid())
        self.app_ns, self.peer_ns = "nvpair-app-" + tag, "nvpair-peer-" + tag
        app_if, peer_if = "nvpa" + tag, "nvpp" + tag
        self.error = None
        for step in (["netns", "add", self.app_ns],
                     ["netns", "add", self.peer_ns],
                     ["link", "add", app_if, "netns", self.app_ns, "type", "veth", "peer", "name", peer_if,
                      "netns", self.peer_ns],
                     ["-n", self.app_ns, "addr", "add", APP_ADDRESS + "/24", "dev", app_if],
                     ["-n", self.peer_ns, "addr", "add", PEER_ADDRESS + "/24", "dev", peer_if],
                     ["-n", self.app_ns, "link", "set", "lo", "up"],
                     ["-n", self.peer_ns, "link", "set", "lo", "up"],
                     ["-n", self.app_ns, "link", "set", app_if, "up"],
                     ["-n", self.peer_ns, "link", "set", peer_if, "up"],
                     ["-n", self.app_ns, "route", "add", "default", "via", PEER_ADDRESS],
                     ["-n", self.peer_ns, "route", "add", "default", "via", APP_ADDRESS]):
            done = ip(*step)
            if done.returncode != 0:
                self.error = "ip " + " ".join(step) + ": " + done.stdout + done.stderr
                return

    def close(self):
        ip("netns", "del", self.app_ns)
        ip("netns", "del", self.peer_ns)


def device(peer_ns, payload):
    """The companion device's handshake with the payload it scanned: what it saw, as JSON."""
    done = subprocess.run(["ip", "netns", "exec", peer_ns, "/usr/bin/python3", PEER_SCRIPT, "handshake", payload],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("the device failed: " + done.stdout + done.stderr)
    return json.loads(done.stdout)


def scan(svg):
    """What a camera reads from the code: the SVG rendered to a picture and scanned."""
    with tempfile.TemporaryDirectory() as folder:
        svg_path, png_path = os.path.join(folder, "code.svg"), os.path.join(folder, "code.png")
        with open(svg_path, "w", encoding="utf-8") as f:
            f.write(svg)
        subprocess.run(["rsvg-convert", "-o", png_path, svg_path], check=True, timeout=30)
        done = subprocess.run(["zbarimg", "--raw", "-q", png_path], capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError("no code found in the picture: " + done.stderr)
        return done.stdout.rstrip("\n")


def text_shown(d, text):
    return d.execute("return document.body.innerText.includes(arguments[0])", text)


def button(d, name):
    """The button whose visible text or accessible label is `name`, or null."""
    return d.execute("return [...document.querySelectorAll('button')].find(b => b.innerText.trim() === arguments[0]"
                     " || b.getAttribute('aria-label') === arguments[0]) || null", name)


class PairingInTheWindow(unittest.TestCase):
    def test_pair_and_remove_a_device(self):
        peer_ns = os.environ.get(INNER_ENV)
        if peer_ns is None:
            self.run_inside_a_network_of_its_own()
            return
        with e2e.Session() as session:
            d = session.driver
            e2e.wait_for(lambda: button(d, "Settings"), 30, what="the Settings button")
            d.click(button(d, "Settings"))
            e2e.wait_for(lambda: button(d, "Local network"), 10, what="the settings")
            d.click(button(d, "Local network"))
            switch = e2e.wait_for(lambda: d.execute(
                "return document.querySelector('[role=switch][aria-label=\"Serve on the local network\"]')"), 10,
                what="the LAN switch")
            self.assertEqual(d.execute("return arguments[0].getAttribute('aria-checked')", switch), "false")
            self.assertIsNone(button(d, "Pair a device"))

            # On: the page shows where it serves, on the address of this network and the standard port.
            d.click(switch)
            serving = f"Serving at https://{APP_ADDRESS}:{LAN_PORT}"
            e2e.wait_for(lambda: text_shown(d, serving), 20, what=serving)
            info = session.invoke("api_info")["value"]
            self.assertEqual(info["lan"]["enabled"], True)
            self.assertEqual(info["lan"]["port"], LAN_PORT)

            # The code on the page carries what the device needs.
            d.click(button(d, "Pair a device"))
            source = e2e.wait_for(lambda: d.execute(
                "const img = document.querySelector('img[alt=\"Pairing code\"]'); return img && img.src"), 10,
                what="the pairing code")
            prefix = "data:image/svg+xml;utf8,"
            self.assertTrue(source.startswith(prefix), source[:60])
            payload = scan(urllib.parse.unquote(source[len(prefix):]))
            code = json.loads(payload)
            self.assertEqual(code["host"], APP_ADDRESS)
            self.assertEqual(code["port"], LAN_PORT)
            self.assertEqual(code["fingerprint"], info["lan"]["fingerprint"])
            self.assertTrue(text_shown(d, "Certificate " + code["fingerprint"][:16] + "\u2026"))
            self.assertTrue(text_shown(d, "Scan this in the norvane app on your device."))
            e2e.wait_for(lambda: d.execute(ROWS) == ["Waiting for a device to scan Not yet used"], 10,
                         what="the pending device in the list")
            self.assertIsNotNone(button(d, "Remove pending device"))

            # The device pairs over HTTPS, pinned to the certificate of the code; the page names it.
            seen = device(peer_ns, payload)
            self.assertEqual(seen["handshake"], 200, seen)
            self.assertEqual(seen["alpn"], "http/1.1")
            e2e.wait_for(lambda: text_shown(d, "Paired with Test phone."), 10, what="the paired device's name")
            self.assertEqual(d.execute(ROWS), ["Test phone Seen just now"])

            # Removed from the page: gone from the list, and its key no longer opens the API.
            d.click(button(d, "Remove Test phone"))
            e2e.wait_for(lambda: d.execute(ROWS) == [], 10, what="the list without the device")
            self.assertEqual(device(peer_ns, payload)["handshake"], 401)

            # Off: the pairing panel goes, and the listener with it.
            d.click(switch)
            e2e.wait_for(lambda: button(d, "Pair a device") is None, 10, what="the pairing panel to go")
            self.assertIsNone(session.invoke("api_info")["value"]["lan"]["port"])

    def run_inside_a_network_of_its_own(self):
        if os.geteuid() != 0:
            self.skipTest("creating network namespaces needs root; the pairing test did not run")
        net = TestNetwork()
        try:
            if net.error:
                self.skipTest("cannot create network namespaces here, the pairing test did not run: " + net.error)
            inner = subprocess.run(["ip", "netns", "exec", net.app_ns, "env", f"{INNER_ENV}={net.peer_ns}",
                                    sys.executable, os.path.abspath(__file__)],
                                   capture_output=True, text=True, timeout=280)
            sys.stderr.write(inner.stdout + inner.stderr)
            self.assertEqual(inner.returncode, 0, "the pairing test failed inside its network")
        finally:
            net.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)

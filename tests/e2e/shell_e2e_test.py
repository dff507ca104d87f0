"""The real program in its real window: the page from the embedded files, commands and events through
the page-side interface, the security policy, the navigation guard, the asset scope, and Ctrl+Q."""

import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from norvane_tools import e2e  # noqa: E402

DEMO_TITLES = 4
# The GL vendor list the program is started with: its own process hides it while the web context is made,
# and the web process, which needs it to paint, must get it back as it was.
GL_VENDOR_FILES = ("__EGL_VENDOR_LIBRARY_FILENAMES", "/usr/share/glvnd/egl_vendor.d/50_mesa.json")

# A 1x1 PNG.
PIXEL_PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
    "0000000d49444154789c63f8cfc0f01f0005000201a5d8d3a40000000049454e44ae426082")


def place_covers(folders):
    """A picture in the media folder, one outside it, and a link inside the media folder that leads out."""
    os.makedirs(folders.media_dir, exist_ok=True)
    with open(os.path.join(folders.media_dir, "cover.png"), "wb") as f:
        f.write(PIXEL_PNG)
    outside = os.path.join(folders.root, "outside.png")
    with open(outside, "wb") as f:
        f.write(PIXEL_PNG)
    os.symlink(outside, os.path.join(folders.media_dir, "escape.png"))


class ShellSession(e2e.SessionTestCase):
    session_options = {"setup_folders": place_covers, "extra_env": dict([GL_VENDOR_FILES])}

    def test_page_loads_from_the_embedded_files_and_draws(self):
        d = self.driver
        self.assertEqual(d.current_url(), "norvane://localhost/index.html")
        self.assertEqual(d.title(), "norvane")
        files = d.execute("return [...document.querySelectorAll('script[src], link[rel=stylesheet]')]"
                          ".map(e => e.src || e.href)")
        self.assertEqual(len(files), 2, files)
        self.assertTrue(all(f.startswith("norvane://localhost/assets/") for f in files), files)
        # The style sheet applied: the page's background colour comes from it.
        self.assertNotIn(d.execute("return getComputedStyle(document.body).backgroundColor"),
                         ("", "transparent", "rgba(0, 0, 0, 0)"))
        version = d.execute_async("arguments[0]; window.norvane.version().then(arguments[arguments.length - 1])")
        self.assertEqual(version, "0.1.5")
        # The first page lists the demo songs it asked for with list_songs.
        e2e.wait_for(lambda: d.execute("return document.querySelectorAll('.song-card').length")
                     == DEMO_TITLES, 20, what="the song list")
        display = self.session.display
        self.assertGreater(e2e.png_colours(display.window_png(display.find_window("norvane"))), 20,
                           "the window shows a blank surface")
        # The page told the shell of its first paint, which the sound bank's decoding waits for.
        e2e.wait_for(lambda: "page painted" in self.session.folders.log_text(), 20, what="the paint report")

    def test_web_process_gets_the_gl_vendor_list_it_was_started_with(self):
        name, value = GL_VENDOR_FILES
        web = [pid for pid in e2e.children_of(self.session.program_pid())
               if os.path.basename(os.path.realpath(f"/proc/{pid}/exe")) == "WebKitWebProcess"]
        self.assertTrue(web, "no web process")
        for pid in web:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            self.assertEqual(env.get(name.encode()), value.encode())

    def test_commands(self):
        songs = self.session.invoke("list_songs", {"filter": ""})
        self.assertTrue(songs["ok"], songs)
        self.assertEqual(len(songs["value"]), DEMO_TITLES)
        self.assertTrue(all(s["sourceKind"] == "bundled" and s["status"] == "ready" for s in songs["value"]))
        cases = [
            ("no_such_command", {}, "Command no_such_command not found"),
            ("plugin:dialog|message", {}, "not allowed"),
            ("plugin:opener|open_url", {"url": "https://example.com"}, "not allowed"),
            ("list_songs", {"filter": 3}, "invalid args `filter` for command `list_songs`"),
        ]
        for command, args, error in cases:
            with self.subTest(command=command):
                answer = self.session.invoke(command, args)
                self.assertFalse(answer["ok"], answer)
                self.assertIn(error, answer["error"])

    def test_core_event_reaches_a_listener(self):
        d = self.driver
        d.execute_async(
            "const done = arguments[arguments.length - 1]; window.__seen = [];"
            "window.norvane.listen('window:maximized', e => window.__seen.push(e.payload)).then(() => done(true));")
        d.maximize_window()
        seen = e2e.wait_for(lambda: d.execute("return window.__seen"), 10, what="window:maximized")
        self.assertEqual(seen[0], True)

    def test_open_dialog_answers_the_chosen_file_or_null(self):
        chosen = os.path.join(self.session.folders.media_dir, "cover.png")
        for keys, expected in [(["Escape"], None), (["ctrl+l", "type:" + chosen, "Return"], chosen)]:
            with self.subTest(keys=keys):
                result = {}
                caller = threading.Thread(target=lambda: result.update(self.session.invoke(
                    "plugin:dialog|open", {"options": {"title": "Pick a piece", "filters": [
                        {"name": "Pictures", "extensions": ["png"]}]}})))
                caller.start()
                dialog = self.session.display.find_window("Pick a piece", timeout=20)
                self.session.display.xdotool("windowactivate", "--sync", dialog)
                for key in keys:
                    if key.startswith("type:"):
                        self.session.display.xdotool("type", "--delay", "20", key[5:])
                    else:
                        self.session.display.xdotool("key", key)
                    time.sleep(0.3)
                caller.join(30)
                self.assertEqual(result, {"ok": True, "value": expected})

    def test_inline_script_is_blocked_by_the_policy(self):
        result = self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__inline_ran = false; let violation = null;"
            "document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });"
            "const s = document.createElement('script'); s.textContent = 'window.__inline_ran = true;';"
            "document.body.appendChild(s);"
            "setTimeout(() => done({ran: window.__inline_ran, violation}), 300);")
        self.assertFalse(result["ran"])
        self.assertTrue(result["violation"].startswith("script-src"), result)

    def test_main_frame_stays_on_the_application(self):
        d = self.driver
        for target in ["http://127.0.0.1:9/", "file:///etc/hostname", "data:text/html,<p>x</p>"]:
            with self.subTest(target=target):
                d.execute("setTimeout(() => { location.href = arguments[0]; }, 0); return true;", target)
                time.sleep(0.5)
                self.assertEqual(d.current_url(), "norvane://localhost/index.html")
                self.assertTrue(d.execute("return !!window.norvane"))

    def test_asset_scope(self):
        media = self.session.folders.media_dir
        cases = [
            (os.path.join(media, "cover.png"), True),
            (os.path.join(self.session.folders.root, "outside.png"), False),
            (os.path.join(media, "escape.png"), False),  # a link inside the folder that leads out
            (os.path.join(media, "..", "..", "outside.png"), False),
            (os.path.join(e2e.build_dir(), "share", "norvane", "library", "manifest.json"), False),
        ]
        for path, loads in cases:
            with self.subTest(path=path):
                loaded = self.driver.execute_async(
                    "const done = arguments[arguments.length - 1]; const img = new Image();"
                    "img.onload = () => done(true); img.onerror = () => done(false);"
                    "img.src = window.norvane.convertFileSrc(arguments[0]);", path)
                self.assertEqual(loaded, loads)


class QuitWithCtrlQ(unittest.TestCase):
    def test_ctrl_q_ends_the_process_with_status_0_and_the_quit_lines(self):
        display, folders = e2e.Display(), e2e.Folders()
        state_file = os.path.join(folders.data_dir, ".window-state.json")
        with open(state_file, "w") as f:  # the saved size wins over the default 1280 x 800
            json.dump({"main": {"x": 40, "y": 30, "width": 1000, "height": 700, "maximized": False}}, f)
        program = e2e.launch(display, folders)
        try:
            window = display.find_window("norvane", timeout=60)
            self.assertIn("Geometry: 1000x700", display.xdotool("getwindowgeometry", window).stdout)
            display.xdotool("windowactivate", "--sync", window)
            display.xdotool("key", "ctrl+q")
            self.assertEqual(program.wait(30), 0, program.stdout.read())
            log = folders.log_text()
            self.assertIn("norvane 0.1.5 starting (release)", log)
            self.assertIn("exit: NoUpdate", log)
            with open(state_file) as f:
                saved = json.load(f)["main"]
            self.assertEqual((saved["width"], saved["height"], saved["maximized"]), (1000, 700, False))
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            program.stdout.close()
            display.close()
            folders.remove()


if __name__ == "__main__":
    unittest.main(verbosity=2)

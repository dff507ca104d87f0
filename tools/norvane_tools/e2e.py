"""Starts what an end-to-end test of norvane needs, on this machine only: an X server (Xvfb) with the
openbox window manager, WebKitWebDriver on a free loopback port, and a norvane session with
`--automation` in folders of its own (XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME,
XDG_RUNTIME_DIR), so several tests run at once. Tests that need the program without WebDriver use
`Display` and `launch` directly.

Environment: NORVANE_BUILD_DIR (the build tree holding bin/norvane) is set by CTest.
"""

import contextlib
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from .webdriver import WebDriver, WebDriverError

BUNDLE_ID = "app.norvane.desktop"
SOURCE_DIR = os.environ.get("NORVANE_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
VERSION = "0.1.5"


def build_dir():
    return os.environ.get("NORVANE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "asan")


def norvane_binary():
    return os.path.join(build_dir(), "bin", "norvane")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


class Folders:
    """A private home for one run: the XDG folders and a runtime folder, removed at the end."""

    def __init__(self, first_launch=False):
        self.root = tempfile.mkdtemp(prefix="norvane-e2e-")
        self.data_home = os.path.join(self.root, "data")
        self.state_home = os.path.join(self.root, "state")
        self.cache_home = os.path.join(self.root, "cache")
        self.config_home = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "runtime")
        for d in (self.data_home, self.state_home, self.cache_home, self.config_home, self.runtime):
            os.makedirs(d, mode=0o700)
        self.data_dir = os.path.join(self.data_home, BUNDLE_ID)
        self.media_dir = os.path.join(self.data_dir, "media")
        self.log_dir = os.path.join(self.state_home, BUNDLE_ID, "logs")
        if not first_launch:
            # Not a first start, so no welcome page is sent to a browser.
            os.makedirs(self.data_dir)
            with open(os.path.join(self.data_dir, "last_seen_version"), "w") as f:
                f.write(VERSION)

    def env(self):
        return {
            "XDG_DATA_HOME": self.data_home,
            "XDG_STATE_HOME": self.state_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_RUNTIME_DIR": self.runtime,
        }

    def log_text(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.log_dir, "norvane.*.log"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Display:
    """Xvfb on a display number it picks itself, with openbox managing the windows."""

    def __init__(self, size="1400x900x24"):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        self.openbox = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.name),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: subprocess.run(["xprop", "-root", "-display", self.name, "_NET_SUPPORTING_WM_CHECK"],
                                        capture_output=True, text=True).stdout.count("window id"),
                 10, what="openbox")

    def env(self):
        return {"DISPLAY": self.name, "WAYLAND_DISPLAY": ""}

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.name),
                              capture_output=True, text=True)

    def find_window(self, title, timeout=30):
        def search():
            out = self.xdotool("search", "--onlyvisible", "--name", f"^{title}$").stdout.split()
            return out[0] if out else None
        return wait_for(search, timeout, interval=0.1, what=f"a visible window titled {title}")

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        out = self.xdotool("getwindowgeometry", "--shell", window).stdout
        g = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def drag_files_onto(self, window, paths, timeout=30):
        """Drags files from a desktop drag source (a window of another program offering text/uri-list) to
        the middle of `window` with the server's own pointer, as a user does from a file manager. Answers
        the drag source's report: "drag-end" after a finished drag, "drag-failed N" before it when the
        drop was refused."""
        source = subprocess.Popen([os.path.join(build_dir(), "tests", "nv-e2e-drag-source"), *paths],
                                  env=dict(os.environ, **self.env()), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        try:
            wait_for(lambda: source.stdout.readline().strip() == "ready" or source.poll() is not None, timeout,
                     what="the drag source")
            source_window = self.find_window("norvane drag source", timeout)
            # The source sits at the screen's top left corner, above the target.
            self.xdotool("windowmove", "--sync", source_window, "0", "0")
            self.xdotool("windowraise", source_window)
            sx, sy, sw, sh = self.geometry(source_window)
            tx, ty, tw, th = self.geometry(window)
            start, end = (sx + sw // 2, sy + sh // 2), (tx + tw // 2, ty + th // 2)
            self.xdotool("mousemove", "--sync", *map(str, start))
            self.xdotool("mousedown", "1")
            # Small steps, as a hand moves: the source starts its drag past its threshold, and the target
            # sees the drag enter and move over it before the button is let go.
            steps = 12
            for i in range(1, steps + 1):
                x = start[0] + (end[0] - start[0]) * i // steps
                y = start[1] + (end[1] - start[1]) * i // steps
                self.xdotool("mousemove", str(x), str(y))
                time.sleep(0.05)
            time.sleep(0.3)
            self.xdotool("mouseup", "1")
            source.wait(timeout)
            return source.stdout.read()
        finally:
            if source.poll() is None:
                source.kill()
                source.wait()
            source.stdout.close()

    def screenshot_colours(self):
        """The number of distinct colours on the screen."""
        out = subprocess.run(["import", "-display", self.name, "-window", "root", "-format", "%k", "info:"],
                             capture_output=True, text=True)
        return int(out.stdout.strip() or 0)

    def window_png(self, window):
        """A window as the X server shows it, as a PNG picture (what the user sees; the page paints
        without compositing on a machine without a GPU, where WebDriver's screenshot never answers)."""
        return subprocess.run(["import", "-display", self.name, "-window", window, "png:-"],
                              capture_output=True, check=True).stdout

    def screen_rgb(self, x, y, width, height):
        """The screen's pixels in a rectangle, as packed 8-bit RGB rows."""
        return subprocess.run(["import", "-display", self.name, "-window", "root", "-crop",
                               f"{width}x{height}+{x}+{y}", "-depth", "8", "rgb:-"],
                              capture_output=True, check=True).stdout

    def close(self):
        for p in (self.openbox, self.xvfb):
            with contextlib.suppress(ProcessLookupError):
                p.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                p.wait(5)
            if p.poll() is None:
                p.kill()
                p.wait()


class PulseAudio:
    """A PulseAudio server of the run's own, in its runtime folder, playing into one null sink: the
    program's player runs on a real output stream without a sound card."""

    def __init__(self, folders):
        self.env_vars = dict(os.environ, **folders.env())
        self.socket = os.path.join(folders.runtime, "pulse", "native")
        subprocess.run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                        "--load=module-null-sink sink_name=out", "--load=module-native-protocol-unix"],
                       env=self.env_vars, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=30)
        wait_for(lambda: os.path.exists(self.socket), 10, what="the PulseAudio server")

    def env(self):
        return {"PULSE_SERVER": "unix:" + self.socket}

    def close(self):
        subprocess.run(["pulseaudio", "--kill"], env=self.env_vars, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)


def program_env(display, folders, extra=None):
    env = dict(os.environ)
    env.update(display.env())
    env.update(folders.env())
    # The asan build: leaks of this program are checked by the unit tests; the window's process ends
    # through _Exit without the leak check anyway. WebKit's helper processes are not instrumented.
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
    env["UBSAN_OPTIONS"] = ":".join(filter(None, [
        os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"),
        "suppressions=" + os.path.join(SOURCE_DIR, "tools", "ubsan-suppressions.txt")]))
    env["NO_AT_BRIDGE"] = "1"  # no accessibility bus in a private session
    # No session bus in a private session: say so, rather than have GLib try to start one.
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    if extra:
        env.update(extra)
    return env


def launch(display, folders, args=(), extra_env=None):
    """Starts norvane directly (no WebDriver); the caller waits for it or stops it."""
    return subprocess.Popen([norvane_binary(), *args], env=program_env(display, folders, extra_env),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def children_of(pid):
    out = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(stat.split("/")[2]))
    return out


class Session:
    """norvane driven through WebKitWebDriver: `driver` is the WebDriver client with a live session."""

    def __init__(self, display=None, folders=None, extra_env=None, setup_folders=None, sound=False):
        self.own_display = display is None
        self.display = display or Display()
        self.folders = folders or Folders()
        self.sound = None
        if setup_folders:
            setup_folders(self.folders)
        if sound:
            try:
                self.sound = PulseAudio(self.folders)
            except BaseException:
                if self.own_display:
                    self.display.close()
                self.folders.remove()
                raise
            extra_env = dict(extra_env or {}, **self.sound.env())
        self.port = free_port()
        self.driver_proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            env=program_env(self.display, self.folders, extra_env), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.driver = WebDriver(self.port)
        try:
            wait_for(self._driver_ready, 15, what="WebKitWebDriver")
            self.driver.new_session({"alwaysMatch": {"webkitgtk:browserOptions": {
                "binary": norvane_binary(), "args": ["--automation"]}}}, timeout=120)
            self.driver.set_timeouts(30000)
            wait_for(self._page_ready, 60, interval=0.1, what="the page")
        except BaseException:
            self.close()
            raise

    def _driver_ready(self):
        try:
            return self.driver.status() is not None
        except (OSError, WebDriverError):
            return False

    def _page_ready(self):
        try:
            return self.driver.execute("return document.readyState === 'complete' && !!window.norvane")
        except WebDriverError:
            return False

    def program_pid(self):
        for pid in children_of(self.driver_proc.pid):
            with contextlib.suppress(OSError):
                if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(norvane_binary()):
                    return pid
        return None

    def invoke(self, command, args=None):
        """{"ok": true, "value": ...} or {"ok": false, "error": ...} of window.norvane.invoke."""
        return self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.norvane.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));",
            command, args if args is not None else {})

    def close(self):
        pid = self.program_pid()
        with contextlib.suppress(Exception):
            self.driver.delete_session()
        if pid:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
            with contextlib.suppress(TimeoutError):
                wait_for(lambda: not os.path.exists(f"/proc/{pid}") or _zombie(pid), 10)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.driver_proc.pid, signal.SIGTERM)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.driver_proc.wait(5)
        if self.driver_proc.poll() is None:
            os.killpg(self.driver_proc.pid, signal.SIGKILL)
            self.driver_proc.wait()
        if self.own_display:
            self.display.close()
        if self.sound:
            self.sound.close()
        self.folders.remove()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SessionTestCase(unittest.TestCase):
    """Test cases sharing one session: `cls.session` and its WebDriver client `cls.driver`. A subclass
    passes Session's keyword arguments in `session_options`."""

    session_options = {}

    @classmethod
    def setUpClass(cls):
        cls.session = Session(**cls.session_options)
        cls.driver = cls.session.driver

    @classmethod
    def tearDownClass(cls):
        cls.session.close()


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def png_colours(png):
    """Distinct colours of a PNG picture (tells a drawn page from a blank surface)."""
    out = subprocess.run(["identify", "-format", "%k", "png:-"], input=png, capture_output=True)
    return int(out.stdout.decode().strip() or 0)

"""A small W3C WebDriver client in Python's standard library, enough to drive norvane's window
through WebKitWebDriver: sessions, scripts, window commands."""

import json
import urllib.error
import urllib.request


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error = error
        self.message = message


class WebDriver:
    def __init__(self, port, host="127.0.0.1"):
        self.base = f"http://{host}:{port}"
        self.session_id = None

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                answer = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(value.get("error", str(e.code)), value.get("message", "")) from None
        return answer.get("value")

    def _session(self, method, path, body=None, timeout=60):
        if self.session_id is None:
            raise WebDriverError("no session", "create a session first")
        return self._request(method, f"/session/{self.session_id}{path}", body, timeout)

    def status(self):
        return self._request("GET", "/status", timeout=5)

    def new_session(self, capabilities, timeout=60):
        value = self._request("POST", "/session", {"capabilities": capabilities}, timeout)
        self.session_id = value["sessionId"]
        return value

    def delete_session(self):
        if self.session_id is not None:
            try:
                self._session("DELETE", "", timeout=15)
            finally:
                self.session_id = None

    def execute(self, script, *args, timeout=30):
        """Runs a function body synchronously in the page; `return` gives the result."""
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=30):
        """Runs a function body whose last argument is the callback that delivers the result."""
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def find(self, css):
        """The first element matching a CSS selector (a WebDriver element reference)."""
        return self._session("POST", "/element", {"using": "css selector", "value": css})

    def click(self, element):
        """Presses and lets go of the left button over the middle of an element, as a user does. The
        pointer goes to the element's place in the viewport: WebKit's own element click refuses elements
        its hit test does not see yet (tiles that skip their layout while off screen)."""
        x, y = self.execute("const r = arguments[0].getBoundingClientRect();"
                            "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]", element)
        return self._session("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "origin": "viewport", "x": x, "y": y, "duration": 0},
                {"type": "pointerDown", "button": 0},
                {"type": "pointerUp", "button": 0}]}]})

    def set_timeouts(self, script_ms):
        self._session("POST", "/timeouts", {"script": script_ms})

    def current_url(self):
        return self._session("GET", "/url")

    def title(self):
        return self._session("GET", "/title")

    def maximize_window(self):
        return self._session("POST", "/window/maximize", {})

    def set_window_rect(self, **rect):
        return self._session("POST", "/window/rect", rect)

    def window_rect(self):
        return self._session("GET", "/window/rect")

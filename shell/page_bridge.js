// The page-side interface of the desktop shell, injected into the top frame before the page's own
// scripts run. Everything reaches the shell through one message handler whose answers are JSON texts
// {"ok": bool, "value": ...} behind ANSWER_MARK, sent as the reply's text (the message's rejection);
// events arrive through __norvane_emit(event, payloadText).
(() => {
  "use strict";
  if (window.norvane) return;
  const channel = window.webkit.messageHandlers.norvane;
  const ANSWER_MARK = "\u0001norvane-answer:";
  const settle = (reply) => {
    const text = typeof reply === "string" ? reply : reply && typeof reply.message === "string" ? reply.message : "";
    if (!text.startsWith(ANSWER_MARK)) throw String(reply);
    const answer = JSON.parse(text.slice(ANSWER_MARK.length));
    if (answer.ok) return answer.value;
    throw answer.value;
  };
  const call = (cmd, args) =>
    channel.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args })).then(settle, settle);

  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextId = 1;
  const listen = (event, handler) => {
    if (typeof event !== "string" || typeof handler !== "function")
      return Promise.reject("listen needs an event name and a handler function");
    return call("plugin:event|listen", { event }).then(() => {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => {
        const handlers = listeners.get(event);
        if (handlers && handlers.delete(id)) call("plugin:event|unlisten", { event, id }).catch(() => {});
      };
    });
  };
  const emit = (event, payloadText) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = JSON.parse(payloadText);
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  };
  Object.defineProperty(window, "__norvane_emit", { value: emit, writable: false, configurable: false });

  const api = {
    invoke: (command, args) => call(String(command), args),
    listen,
    convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(String(path)),
    // Files dragged from the desktop: handler({type: "enter"|"over"|"drop"|"leave", paths, position}).
    onFileDrop: (handler) => listen("norvane://file-drop", (e) => handler(e.payload)),
    dialog: Object.freeze({
      open: (options) => call("plugin:dialog|open", { options: options || {} }),
      save: (options) => call("plugin:dialog|save", { options: options || {} }),
    }),
    version: () => call("plugin:app|version", {}),
  };
  Object.defineProperty(window, "norvane", { value: Object.freeze(api), writable: false, configurable: false });

  // The shell holds work that can wait (the sound bank) until the page has first drawn something.
  try {
    const painted = (entries) => entries.some((e) => e.name === "first-contentful-paint");
    const tell = () => window.webkit.messageHandlers.norvanePainted.postMessage("");
    const observer = new PerformanceObserver((list) => {
      if (!painted(list.getEntries())) return;
      observer.disconnect();
      tell();
    });
    observer.observe({ type: "paint", buffered: true });
  } catch (e) {
    // No paint timing here: the shell starts that work after a while anyway.
  }

  // Drag region: a left press on an element carrying data-norvane-drag-region="true" itself (not on a
  // child) moves the window; a double click there toggles the maximized state.
  document.addEventListener("mousedown", (e) => {
    const el = e.target;
    if (e.button !== 0 || !(el instanceof Element) || el.getAttribute("data-norvane-drag-region") !== "true") return;
    e.preventDefault();
    call(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging", {}).catch(() => {});
  });
})();

// The command channel as our pages see it: window.klipsoShell.invoke(cmd, args) answers a
// promise of the command's JSON answer or rejects with one text; listen(event, handler)
// answers a function that stops listening. Put only into the top document of our own pages;
// "__TOKEN__" is this run's mark that the program looks for on every call.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.klipso;
  if (!handler) return;
  const token = "__TOKEN__";
  const listeners = new Map();
  const shell = {
    invoke(cmd, args) {
      const call = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
      return handler.postMessage(call).then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
    listen(event, fn) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(fn);
      };
    },
  };
  Object.defineProperty(window, "klipsoShell", { value: Object.freeze(shell) });
  Object.defineProperty(window, "__klipsoEvent", {
    value: (event, payload) => {
      for (const fn of [...(listeners.get(event) || [])]) {
        try {
          fn({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
})();

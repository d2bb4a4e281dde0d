// The command channel as our pages see it: window.klipsoShell.invoke(cmd, args) answers a
// promise of the command's JSON answer or rejects with one text; op(name, args) asks the shell
// itself (window operations), which grants them to the main window's page alone; listen(event,
// handler) is such an operation and answers a promise of the function that stops listening.
// Put only into the top document of our own pages; "__TOKEN__" is this run's mark that the
// program looks for on every call.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.klipso;
  if (!handler) return;
  const token = "__TOKEN__";
  const listeners = new Map();
  // The shell answers with a text carried as the reply's failure (it makes no script value for
  // an answer); a reply with a value, or none, is read the same way.
  const textOf = (reply) => (reply && typeof reply === "object" && "message" in reply ? reply.message : reply);
  const post = (call) => handler.postMessage(JSON.stringify({ token, ...call })).then(textOf, textOf);
  const send = (call) =>
    post(call).then((text) => {
      let answer;
      try {
        answer = JSON.parse(text);
      } catch (e) {
        answer = null;
      }
      if (!answer || typeof answer !== "object") throw String(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const deliver = (event, payload) => {
    for (const fn of [...(listeners.get(event) || [])]) {
      try {
        fn({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  // Events come as answers to one open wait: a batch of [event, payload] pairs, then the next
  // wait. An answer that is no batch means the shell let the wait go; it is asked again later.
  let pulling = false;
  const pull = () =>
    post({ pull: true }).then((text) => {
      if (typeof text !== "string") return setTimeout(pull, 1000);
      let batch;
      try {
        batch = JSON.parse(text);
      } catch (e) {
        console.error(e);
      }
      if (!Array.isArray(batch)) return setTimeout(pull, 1000);
      for (const [event, payload] of batch) deliver(event, payload);
      pull();
    });
  const shell = {
    invoke(cmd, args) {
      return send({ cmd: String(cmd), args: args === undefined ? {} : args });
    },
    op(name, args) {
      return send({ op: String(name), args: args === undefined ? {} : args });
    },
    listen(event, fn) {
      const name = String(event);
      return send({ op: "listen", args: { event: name } }).then(() => {
        if (!listeners.has(name)) listeners.set(name, new Set());
        const entry = (e) => fn(e);
        listeners.get(name).add(entry);
        if (!pulling) {
          pulling = true;
          pull();
        }
        return () => {
          const set = listeners.get(name);
          if (set) set.delete(entry);
        };
      });
    },
  };
  Object.defineProperty(window, "klipsoShell", { value: Object.freeze(shell) });
})();

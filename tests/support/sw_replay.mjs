// Runs the recorded-site replay service worker in node against a running site server, with
// a small stand-in for the worker globals, and checks how it replays the fixture site that
// tests/core/site_test.cpp records.
//
// Usage: node sw_replay.mjs BASE TOKEN COOKIE_NAME
// Prints "ok <case>" for each case and exits 1 on the first failure.
import assert from "node:assert/strict";
import { createHash, webcrypto } from "node:crypto";
import vm from "node:vm";

const [base, token, cookieName] = process.argv.slice(2);
const MAIN = "https://example.test";

// The browser sends the access cookie with the worker's requests to its own origin.
const lookups = [];
async function browserFetch(input, init = {}) {
  const url = typeof input === "string" ? input : input.url;
  const headers = new Headers(init.headers || {});
  if (url.startsWith(base + "/")) headers.set("cookie", `${cookieName}=${token}`);
  if (url.startsWith(base + "/__klipso/r?")) lookups.push({ url, cache: init.cache, range: headers.get("x-klipso-range") });
  const { cache, ...rest } = init;
  return fetch(url, { ...rest, headers, redirect: "manual" });
}

const listeners = {};
const self = {
  location: { origin: base },
  addEventListener: (type, fn) => {
    listeners[type] = fn;
  },
  skipWaiting: () => {
    self.skipped = true;
  },
  clients: {
    claim: async () => {
      self.claimed = true;
    },
  },
};

const script = await (await browserFetch(base + "/__klipso_sw.js")).text();
assert.ok(script.includes(`const MAIN = ${JSON.stringify(MAIN)};`), "the origin is filled in");
vm.runInNewContext(script, {
  self,
  fetch: browserFetch,
  Response,
  Headers,
  URL,
  URLSearchParams,
  crypto: webcrypto,
  Uint8Array,
  Array,
  console,
});

// Dispatches one fetch event; resolves to the worker's answer, or null when it lets the
// request through to the network.
async function dispatch(request) {
  let answer = null;
  listeners.fetch({
    request,
    respondWith: (p) => {
      answer = p;
    },
  });
  return answer === null ? null : await answer;
}

function navigation(url) {
  const request = new Request(url);
  Object.defineProperty(request, "mode", { value: "navigate" });
  return request;
}

const cases = {
  "install and activate": async () => {
    listeners.install({});
    let waited;
    listeners.activate({ waitUntil: (p) => (waited = p) });
    await waited;
    assert.ok(self.skipped && self.claimed);
  },
  "own routes and other schemes pass through": async () => {
    assert.equal(await dispatch({ url: base + "/__klipso/manifest" }), null);
    assert.equal(await dispatch({ url: "data:text/plain,x" }), null);
    assert.equal(await dispatch({ url: "chrome-extension://abc/x.js" }), null);
  },
  "a page navigation is replayed": async () => {
    const res = await dispatch(navigation(base + "/new"));
    assert.equal(res.status, 200);
    assert.equal(await res.text(), "new page");
    const last = lookups.at(-1);
    assert.equal(last.cache, "no-store");
    const q = new URL(last.url).searchParams;
    assert.deepEqual([...q.keys()], ["u", "m", "b", "nav"]);
    assert.equal(q.get("u"), MAIN + "/new");
    assert.equal(q.get("nav"), "1");
  },
  "a navigation to a redirect lands on the local page": async () => {
    const res = await dispatch(navigation(base + "/old"));
    assert.equal(res.status, 302);
    assert.equal(res.headers.get("location"), base + "/new?from=old");
  },
  "a navigation redirected to another site leaves the replay": async () => {
    const res = await dispatch(navigation(base + "/away"));
    assert.equal(res.status, 302);
    assert.equal(res.headers.get("location"), "https://elsewhere.test/x");
  },
  "a sub-request follows the redirect hop": async () => {
    const res = await dispatch(new Request(base + "/old"));
    assert.equal(res.status, 200);
    assert.equal(await res.text(), "new page");
  },
  "a POST is matched by the hash of its body": async () => {
    for (const [body, want] of [["a=1", "one"], ["a=2", "two"]]) {
      const res = await dispatch(new Request(base + "/api", { method: "POST", body }));
      assert.equal(await res.text(), want);
      const b = new URL(lookups.at(-1).url).searchParams.get("b");
      assert.equal(b, createHash("sha256").update(body).digest("hex"));
    }
    const empty = await dispatch(new Request(base + "/api", { method: "POST", body: "" }));
    assert.equal(await empty.text(), "none");
    assert.equal(new URL(lookups.at(-1).url).searchParams.get("b"), "");
  },
  "a Range request gets 206 with Content-Range": async () => {
    const res = await dispatch(new Request(base + "/video.mp4", { headers: { range: "bytes=10-19" } }));
    assert.equal(res.status, 206);
    assert.equal(res.headers.get("content-range"), "bytes 10-19/1000");
    assert.equal(res.headers.get("content-type"), "video/mp4");
    assert.equal(lookups.at(-1).range, "bytes=10-19");
    const bytes = Buffer.from(await res.arrayBuffer());
    assert.deepEqual([...bytes], Array.from({ length: 10 }, (_, i) => (10 + i) % 251));
  },
  "a HEAD request gets no body": async () => {
    const res = await dispatch(new Request(base + "/new", { method: "HEAD" }));
    assert.equal(res.status, 200);
    assert.equal(res.body, null);
  },
  "another origin is replayed when it was recorded": async () => {
    const res = await dispatch(new Request("https://cdn.test/lib.js"));
    assert.equal(await res.text(), "lib");
    const miss = await dispatch(new Request("https://cdn.test/other.js"));
    assert.equal(miss.status, 404);
  },
  "five redirect hops still arrive": async () => {
    const res = await dispatch(new Request(base + "/r3"));
    assert.equal(res.status, 200);
    assert.equal(await res.text(), "end");
  },
  "more than six redirect hops end in 508": async () => {
    const res = await dispatch(new Request(base + "/r1"));
    assert.equal(res.status, 508);
    assert.equal(await res.text(), "");
  },
  "a status browsers refuse arrives as 502": async () => {
    const res = await dispatch(new Request(base + "/weird"));
    assert.equal(res.status, 502);
  },
  "the recorded page is rewritten with its CSP": async () => {
    const res = await dispatch(navigation(base + "/page"));
    assert.equal(await res.text(), '<a href="/new">new</a>');
    assert.equal(res.headers.get("content-security-policy"), "frame-src 'self' data: blob:");
  },
};

for (const [name, run] of Object.entries(cases)) {
  try {
    await run();
    console.log(`ok ${name}`);
  } catch (e) {
    console.log(`FAIL ${name}: ${e.message}`);
    process.exit(1);
  }
}

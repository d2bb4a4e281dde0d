// The replay service worker of a recorded site. Installed with scope "/" on the site's local
// server, it answers every request of the replayed pages (other origins included) from the
// recording, by asking the server's lookup route "/__klipso/r".
"use strict";

// The origin the site was recorded on; the server fills it in for each site.
const MAIN = %MAIN%;
// This worker's own origin: the local server.
const HERE = self.location.origin;
// Redirect answers followed for one request before giving up with 508.
const MAX_HOPS = 6;

self.addEventListener("install", () => {
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener("fetch", (event) => {
  let url;
  try {
    url = new URL(event.request.url);
  } catch (e) {
    return;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return;
  // The server's own routes (the lookup, this script, per-site files) go to the network.
  if (url.origin === HERE && url.pathname.startsWith("/__klipso")) return;
  event.respondWith(replay(event.request, url));
});

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The SHA-256 of a request body, which is how the recording names a body; empty for none.
async function bodyHash(request) {
  if (request.method === "GET" || request.method === "HEAD") return "";
  try {
    const bytes = await request.clone().arrayBuffer();
    if (bytes.byteLength === 0) return "";
    return hex(await crypto.subtle.digest("SHA-256", bytes));
  } catch (e) {
    return "";
  }
}

// A recorded address on MAIN as the address of the same page here; others stay as they are,
// so a redirect to another site leaves the replay.
function localForm(s) {
  if (s === MAIN || s.startsWith(MAIN + "/") || s.startsWith(MAIN + "?")) {
    const rest = s.slice(MAIN.length);
    return HERE + (rest === "" ? "/" : rest);
  }
  return s;
}

// The Response constructor refuses statuses outside 200 to 599; such a recording is answered
// as a bad gateway, as the server does.
function usableStatus(status) {
  return status >= 200 && status <= 599 ? status : 502;
}

function rebuild(answer, method) {
  const headers = new Headers();
  for (const name of ["content-type", "content-range", "accept-ranges", "content-length"]) {
    const value = answer.headers.get(name);
    if (value) headers.set(name, value);
  }
  const csp = answer.headers.get("x-klipso-csp");
  if (csp) headers.set("content-security-policy", csp);
  const status = usableStatus(answer.status);
  const bodiless = status === 204 || status === 205 || status === 304 || method === "HEAD";
  return new Response(bodiless ? null : answer.body, {
    status,
    statusText: answer.statusText,
    headers,
  });
}

async function replay(request, url) {
  let orig = url.origin === HERE ? MAIN + url.pathname + url.search : request.url;
  let method = request.method;
  let body = await bodyHash(request);
  const nav = request.mode === "navigate" ? "1" : "";
  // A media player refuses a 206 without Content-Range, so the range travels to the server.
  const range = request.headers.get("range");
  for (let hop = 0; hop < MAX_HOPS; hop++) {
    const query = new URLSearchParams([
      ["u", orig],
      ["m", method],
      ["b", body],
      ["nav", nav],
    ]);
    const headers = {};
    if (range) headers["x-klipso-range"] = range;
    const answer = await fetch(HERE + "/__klipso/r?" + query.toString(), { cache: "no-store", headers });
    const target = answer.headers.get("x-klipso-redirect");
    if (target === null) return rebuild(answer, method);
    if (nav) return Response.redirect(localForm(target), 302);
    orig = target;
    method = "GET";
    body = "";
  }
  return new Response(null, { status: 508 });
}

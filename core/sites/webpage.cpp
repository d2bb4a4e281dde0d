#include "core/sites/webpage.hpp"

#include <array>
#include <shared_mutex>
#include <utility>

#include "core/base/digest.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/net/net.hpp"

namespace webpage {

namespace {
std::shared_mutex SLOT_LOCK;
std::shared_ptr<Reader> SLOT;  // guarded by SLOT_LOCK
// The APIs whose answers the page reports: Douyin's item detail.
constexpr std::array<std::string_view, 1> APIS{"/aweme/v1/web/aweme/detail/"};

constexpr std::string_view SCRIPT = R"js((function () {
  if (window.__klipsoPage) return;
  window.__klipsoPage = true;
  var APIS = __APIS__;
  var HOST = "__HOST__";
  try {
    var proto = HTMLMediaElement.prototype;
    var muted = Object.getOwnPropertyDescriptor(proto, "muted");
    Object.defineProperty(proto, "muted", {
      configurable: true,
      get: function () { return muted.get.call(this); },
      set: function () { muted.set.call(this, true); }
    });
    var play = proto.play;
    proto.play = function () { muted.set.call(this, true); return play.apply(this, arguments); };
    ["loadstart", "play", "playing", "volumechange"].forEach(function (name) {
      document.addEventListener(name, function (e) {
        if (e.target instanceof HTMLMediaElement) muted.set.call(e.target, true);
      }, true);
    });
    [window.AudioContext, window.webkitAudioContext].forEach(function (Ctx) {
      if (!Ctx) return;
      Ctx.prototype.resume = function () { return Promise.resolve(); };
      var Wrapped = function () {
        var ctx = new (Function.prototype.bind.apply(Ctx, [null].concat([].slice.call(arguments))))();
        try { ctx.suspend(); } catch (e) {}
        return ctx;
      };
      Wrapped.prototype = Ctx.prototype;
      if (Ctx === window.AudioContext) window.AudioContext = Wrapped; else window.webkitAudioContext = Wrapped;
    });
  } catch (e) {}
  var queue = [];
  var busy = false;
  function wanted(url) {
    for (var i = 0; i < APIS.length; i++) if (String(url).indexOf(APIS[i]) >= 0) return true;
    return false;
  }
  function b64url(text) {
    var bytes = new TextEncoder().encode(text);
    var bin = "";
    for (var i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
    return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }
  function pump() {
    if (window.__klipsoStop) queue = [];
    if (busy || !queue.length) return;
    busy = true;
    var next = queue.shift();
    location.href = "https://" + HOST + "/r?u=" + encodeURIComponent(next[0]) + "#" + b64url(next[1]);
    setTimeout(function () { busy = false; pump(); }, 150);
  }
  function report(url, body) {
    if (window.__klipsoStop) return;
    var abs;
    try { abs = new URL(url, location.href).href; } catch (e) { return; }
    if (!wanted(abs)) return;
    queue.push([abs, body || ""]);
    pump();
  }
  var origFetch = window.fetch;
  if (origFetch) {
    window.fetch = function (input) {
      var url = typeof input === "string" ? input : (input && input.url) || String(input);
      return origFetch.apply(this, arguments).then(function (res) {
        if (wanted(url)) res.clone().text().then(function (t) { report(url, t); }, function () {});
        return res;
      });
    };
  }
  var XHR = window.XMLHttpRequest;
  if (XHR) {
    var open = XHR.prototype.open, send = XHR.prototype.send;
    XHR.prototype.open = function (method, url) {
      this.__klipsoUrl = url;
      return open.apply(this, arguments);
    };
    XHR.prototype.send = function () {
      var xhr = this;
      if (wanted(xhr.__klipsoUrl)) {
        xhr.addEventListener("load", function () {
          var t = (xhr.responseType === "" || xhr.responseType === "text") ? xhr.responseText : JSON.stringify(xhr.response);
          report(xhr.__klipsoUrl, t);
        });
      }
      return send.apply(this, arguments);
    };
  }
})();)js";

}  // namespace

std::string init_script() {
    std::string apis;
    try {
        json::Value list = json::Value::array();
        for (auto a : APIS) list.push_back(std::string(a));
        apis = json::dump(list);
    } catch (...) {
        apis = "[]";
    }
    std::string out(SCRIPT);
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (std::size_t pos = 0; (pos = out.find(from, pos)) != std::string::npos; pos += to.size())
            out.replace(pos, from.size(), to);
    };
    replace_all("__APIS__", apis);
    replace_all("__HOST__", REPORT_HOST);
    return out;
}

bool is_report(std::string_view url) noexcept {
    auto parsed = net::Url::try_parse(url);
    return parsed && parsed->host() == REPORT_HOST;
}

std::optional<Seen> parse_report(std::string_view url) {
    auto parsed = net::Url::try_parse(url);
    if (!parsed || parsed->host() != REPORT_HOST) return std::nullopt;
    std::optional<std::string> target;
    for (auto& [k, v] : parsed->query_pairs())
        if (k == "u") {
            target = std::move(v);
            break;
        }
    if (!target || !parsed->fragment()) return std::nullopt;
    auto body = digest::base64url_decode(*parsed->fragment());
    if (!body || text::lossy_utf8(*body) != *body) return std::nullopt;
    return Seen{.url = std::move(*target), .body = std::move(*body)};
}

std::shared_ptr<Reader> reader() {
    std::shared_lock lock(SLOT_LOCK);
    return SLOT;
}

void set_reader(std::shared_ptr<Reader> reader) {
    std::shared_ptr<Reader> old;
    std::unique_lock lock(SLOT_LOCK);
    old = std::exchange(SLOT, std::move(reader));
}

}  // namespace webpage

/*
 * Produces the script that runs inside a web page, and decodes what that script sends back. The
 * script keeps media muted and passes the answers of the listed APIs to a WebKit message handler
 * as JSON text, which parse_message turns into a Report. Separately, a process-wide slot holds one
 * shared Reader, which set_reader swaps and reader hands out under a reader-writer lock.
 */
#include "core/sites/webpage.hpp"

#include <array>
#include <shared_mutex>
#include <utility>

#include "core/base/json.hpp"
#include "core/net/net.hpp"

namespace webpage {

namespace {
std::shared_mutex SLOT_LOCK;
std::shared_ptr<Reader> SLOT;  // guarded by SLOT_LOCK
// The APIs whose answers the page reports: Douyin's item detail.
constexpr std::array<std::string_view, 1> APIS{"/aweme/v1/web/aweme/detail/"};

// The __klipsoPage flag makes a second run in the same window do nothing, so the wrappers never
// stack. Muting has its own try block, so a failure there still leaves reporting working. A fetch
// answer is read from a clone because a body can be consumed only once and the page needs its own.
// Setting __klipsoStop silences reports but leaves the wrappers in place. MAX is compared with the
// string's length in UTF-16 units.
constexpr std::string_view SCRIPT = R"js((function () {
  if (window.__klipsoPage) return;
  window.__klipsoPage = true;
  var APIS = __APIS__;
  var HANDLER = "__HANDLER__";
  var MAX = __MAX__;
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
  function wanted(url) {
    for (var i = 0; i < APIS.length; i++) if (String(url).indexOf(APIS[i]) >= 0) return true;
    return false;
  }
  var post = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[HANDLER];
  function report(url, body) {
    if (window.__klipsoStop || !post) return;
    var abs;
    try { abs = new URL(url, location.href).href; } catch (e) { return; }
    if (!wanted(abs)) return;
    body = body || "";
    // Each report is a message of its own, so none is lost to the next one or to a navigation
    // of the page; a body past the cap goes as its length alone.
    try {
      post.postMessage(JSON.stringify(body.length > MAX ? [abs, null, body.length] : [abs, body]));
    } catch (e) {}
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
        // A JSON array of strings is also a valid JavaScript literal, so the script receives
        // ["/aweme/v1/web/aweme/detail/"] with its quotes already in place.
        json::Value list = json::Value::array();
        for (auto a : APIS) list.push_back(std::string(a));
        apis = json::dump(list);
    } catch (...) {
        // With an empty list wanted() matches no URL: the script still mutes but reports nothing.
        apis = "[]";
    }
    std::string out(SCRIPT);
    auto replace_all = [&](std::string_view from, std::string_view to) {
        // Stepping past the inserted text keeps a replacement that contains its own placeholder
        // from looping forever.
        for (std::size_t pos = 0; (pos = out.find(from, pos)) != std::string::npos; pos += to.size())
            out.replace(pos, from.size(), to);
    };
    replace_all("__APIS__", apis);
    // Inserted unescaped between the script's double quotes, so the handler name must hold no
    // quote or backslash.
    replace_all("__HANDLER__", REPORT_HANDLER);
    replace_all("__MAX__", std::to_string(MAX_BODY));
    return out;
}

bool is_report(std::string_view url) noexcept {
    auto parsed = net::Url::try_parse(url);
    return parsed && parsed->host() == REPORT_HOST;
}

std::optional<Report> parse_message(std::string_view text) {
    json::Value value;
    try {
        value = json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_array() || value.size() < 2 || !value[0].is_string()) return std::nullopt;
    Report out;
    out.url = value[0].get<std::string>();
    if (value[1].is_string()) {
        out.body = value[1].get<std::string>();
        out.size = out.body->size();
        return out;
    }
    // Requiring an unsigned number rejects negative and fractional lengths before the conversion
    // below.
    if (!value[1].is_null() || value.size() != 3 || !value[2].is_number_unsigned()) return std::nullopt;
    out.size = value[2].get<std::uint64_t>();
    return out;
}

// The returned copy keeps its Reader alive even if set_reader replaces it meanwhile; it is null
// while none is installed.
std::shared_ptr<Reader> reader() {
    std::shared_lock lock(SLOT_LOCK);
    return SLOT;
}

void set_reader(std::shared_ptr<Reader> reader) {
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // reference, the Reader's destructor runs without SLOT_LOCK held.
    std::shared_ptr<Reader> old;
    std::unique_lock lock(SLOT_LOCK);
    old = std::exchange(SLOT, std::move(reader));
}

}  // namespace webpage

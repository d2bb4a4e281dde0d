// The two steps of a sign-in the user makes in their own browser, handed to the sign-in
// hand-off that the desktop application installs.
#include "core/api/api.hpp"
#include "core/model/login.hpp"
#include "core/sites/login.hpp"

namespace api {

namespace {

std::string read_token(const json::Reader& reader) {
    auto token = reader.need("token");
    return token.str();
}

struct CookiesBody {
    std::string token;
    std::vector<login::BrowserCookie> cookies;
};

// The token is read first, so a body without one fails before its cookies are looked at. Without a
// cookie list the vector stays empty, and login_cookies still hands it on.
CookiesBody read_cookies_body(const json::Reader& reader) {
    reader.object("struct LoginCookiesBody");
    CookiesBody body;
    body.token = read_token(reader);
    if (auto list = reader.get("cookies")) {
        auto n = list->size();
        for (std::size_t i = 0; i < n; ++i) body.cookies.push_back(login::read_browser_cookie(list->at(i)));
    }
    return body;
}

// Looks the hand-off up anew for each call, and the returned shared_ptr keeps it alive while the
// caller's method runs. Call it inside the callback given to answer(), as both routes do, since it
// throws when none is installed.
std::shared_ptr<login::Handoff> installed() {
    auto hook = login::handoff();
    if (!hook) throw login::handoff_gone();
    return hook;
}

}  // namespace

// The body is parsed before the token check, so a malformed body is refused first.
httpd::Response login_begin(const AppState& state, const httpd::Request& request) {
    auto token = request.json([](const json::Reader& reader) {
        reader.object("struct LoginBeginBody");
        return read_token(reader);
    });
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    return answer([&] { return installed()->begin(token, request.stop); });
}

httpd::Response login_cookies(const AppState& state, const httpd::Request& request) {
    auto body = request.json(read_cookies_body);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    return answer([&] { return installed()->cookies(body.token, body.cookies, request.stop); });
}

}  // namespace api

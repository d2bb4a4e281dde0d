"""Redirects for the sign-in tests: /login/redirect?to=<link> answers 302 to that link;
/login/get-redirect?to=<link> answers a HEAD with a 1000-byte MP4 and a GET with 302 to that link;
/login/gate/<file>?need=<name=value> serves <file> under the root only to a request whose Cookie
header holds that pair, and 403 to every other, as a site does for a signed-out visitor; a page
load (Accept naming text/html) gets the pair set with its 403, as a site's check page does."""
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import __main__


def redirect(req, rest):
    target = parse_qs(urlsplit(rest).query).get("to", ["/"])[0]
    req.send_response(302)
    req.send_header("Location", target)
    req.send_header("Content-Length", "0")
    req.end_headers()


def get_redirect(req, rest):
    if req.command == "HEAD":
        req.send_response(200)
        req.send_header("Content-Type", "video/mp4")
        req.send_header("Content-Length", "1000")
        req.end_headers()
        return
    redirect(req, rest)


def gate(req, rest):
    parts = urlsplit(rest)
    need = parse_qs(parts.query).get("need", [""])[0]
    held = [c.strip() for c in req.headers.get("Cookie", "").split(";")]
    if not need or need not in held:
        page = "text/html" in req.headers.get("Accept", "")
        headers = {"Set-Cookie": need + "; Path=/"} if need and page else None
        return __main__.send_text(req, 403, "sign in first", headers=headers)
    __main__.send_file(req, str(Path(__main__.ARGS.root) / parts.path.lstrip("/")))


ROUTES = {"/login/get-redirect": get_redirect, "/login/redirect": redirect, "/login/gate/": gate}

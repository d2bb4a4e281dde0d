"""Redirects for the sign-in tests: /login/redirect?to=<link> answers 302 to that link;
/login/get-redirect?to=<link> answers a HEAD with a 1000-byte MP4 and a GET with 302 to that link."""
from urllib.parse import parse_qs, urlsplit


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


ROUTES = {"/login/get-redirect": get_redirect, "/login/redirect": redirect}

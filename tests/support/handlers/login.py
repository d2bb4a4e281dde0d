"""Redirects for the sign-in tests: /login/redirect?to=<link> answers 302 to that link."""
from urllib.parse import parse_qs, urlsplit


def redirect(req, rest):
    target = parse_qs(urlsplit(rest).query).get("to", ["/"])[0]
    req.send_response(302)
    req.send_header("Location", target)
    req.send_header("Content-Length", "0")
    req.end_headers()


ROUTES = {"/login/redirect": redirect}

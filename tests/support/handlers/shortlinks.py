"""Short-link hosts answered through the test server acting as the client's HTTP proxy: the
request line then carries the whole address, which these routes match."""


def _redirect(req, location):
    req.send_response(302)
    req.send_header("Location", location)
    req.send_header("Content-Length", "0")
    req.end_headers()


def _lnkd(req, rest):
    if rest.startswith("away"):
        return _redirect(req, "http://www.rednote.com/explore/abc")
    body = ('<html><body><a href="https://example.com/a?x=1&amp;y&#x3d;2" '
            'data-tracking-control-name="external_url_click">go</a></body></html>').encode()
    req.send_response(200)
    req.send_header("Content-Type", "text/html")
    req.send_header("Content-Length", str(len(body)))
    req.end_headers()
    req.wfile.write(body)


def _xhs(req, rest):
    return _redirect(req, "http://www.xiaohongshu.com/discovery/item/abc?exSource=share&k=1")


def _xhs_note(req, rest):
    import __main__
    if rest.startswith("explore/") and "/explore/" in __main__.ROUTES:
        return __main__.ROUTES["/explore/"](req, rest[len("explore/"):])
    req.send_response(200)
    req.send_header("Content-Length", "0")
    req.end_headers()


def _douyin_short(req, rest):
    return _redirect(req, "http://www.douyin.com/video/7301234567890123456/?previous_page=app_code_link")


def _douyin_page(req, rest):
    req.send_response(200)
    req.send_header("Content-Length", "0")
    req.end_headers()


ROUTES = {"http://lnkd.in/": _lnkd, "http://xhslink.com/": _xhs, "http://www.xiaohongshu.com/": _xhs_note,
          "http://www.rednote.com/": _xhs_note, "http://v.douyin.com/": _douyin_short,
          "http://www.douyin.com/": _douyin_page}

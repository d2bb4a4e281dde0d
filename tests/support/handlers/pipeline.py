"""Answers for the job pipeline's tests.

/as/<content type>/<file>   the file under --root (Range honoured) sent with the given content
                            type (URL-encoded, e.g. "text%2Fhtml"), whatever its name says
"""
from pathlib import Path
from urllib.parse import unquote, urlsplit


def _as(req, rest):
    import __main__
    ctype, _, name = rest.partition("/")
    req.content_type_override = unquote(ctype)
    root = Path(__main__.ARGS.root).resolve()
    path = (root / unquote(urlsplit(name).path)).resolve()
    if root not in path.parents or not path.is_file():
        return __main__.send_text(req, 404, "not found")
    __main__.send_file(req, str(path), head=req.command == "HEAD")


ROUTES = {"/as/": _as}

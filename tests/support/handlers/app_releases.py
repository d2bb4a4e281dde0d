"""A stand-in for the desktop program's release host.

/app-nolength/<path>   the file at <path> without a Content-Length (the connection's end
                       ends the body)
The release feed itself (latest.json) and the packages are plain files under the root; the
engine feed's /drip/ and /stall/ routes pace them.
"""
from pathlib import Path

import __main__


def nolength(req, rest):
    path = Path(__main__.ARGS.root) / rest.lstrip("/")
    if not path.is_file():
        req.send_response(404)
        req.send_header("Content-Length", "0")
        req.end_headers()
        return
    req.send_response(200)
    req.send_header("Content-Type", "application/octet-stream")
    req.send_header("Connection", "close")
    req.end_headers()
    req.wfile.write(path.read_bytes())
    req.close_connection = True


ROUTES = {"/app-nolength/": nolength}

"""Where a test's browser extension reports: POST /results/<name> stores the request body as
<root>/results/<name>, so the test reads what the extension saw."""
import os
import re

import __main__


def _results(req, rest):
    name = rest.split("?", 1)[0]
    if req.command != "POST" or not re.fullmatch(r"[A-Za-z0-9_.-]{1,64}", name) or name.startswith("."):
        return __main__.send_text(req, 400, "bad result name")
    folder = os.path.join(__main__.ARGS.root, "results")
    os.makedirs(folder, exist_ok=True)
    # Written beside, then renamed: the test reads a result whole or not at all.
    path = os.path.join(folder, name)
    with open(path + ".part", "wb") as f:
        f.write(req.body)
    os.replace(path + ".part", path)
    __main__.send_text(req, 200, "ok")


ROUTES = {"/results/": _results}

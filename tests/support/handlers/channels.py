"""Stand-ins for Tencent Yuanbao's link parser and the WeChat Channels preview feed.

The shared link's last path segment picks the case: "object" and "feedinfo" answer the two
feed shapes; "timed" answers a feed without author, so the video's author is Yuanbao's, which
here is the time the parse request arrived; "login" is a parse answer that asks for a sign-in;
"offsite" gives a video address on another domain. Parse requests that overlap are refused.
"""
import json
import threading
import time
from urllib.parse import urlsplit

LOCK = threading.Lock()
BUSY = [0]


def send(req, status, value):
    body = json.dumps(value).encode()
    req.send_response(status)
    req.send_header("Content-Type", "application/json")
    req.send_header("Content-Length", str(len(body)))
    req.end_headers()
    req.wfile.write(body)


def parse_result(req, rest):
    if "hy_token=" not in (req.headers.get("Cookie") or ""):
        return send(req, 401, {"code": 401, "msg": "unauthorized"})
    with LOCK:
        BUSY[0] += 1
        overlapping = BUSY[0] > 1
    arrived = time.time()
    try:
        # Long enough for a second resolution, started when this request arrives, to find the
        # first one still holding its turn on a loaded machine.
        time.sleep(1.0 if "/timed" in req.body.decode(errors="replace") else 0.3)
        if overlapping:
            return send(req, 200, {"code": 1, "msg": "overlapping requests"})
        link = json.loads(req.body)["url"]
        kind = urlsplit(link).path.rstrip("/").split("/")[-1]
        if kind == "login":
            return send(req, 200, {"code": 0, "msg": "请先登录"})
        author = f"{arrived:.3f}" if kind == "timed" else "Yuanbao Author"
        send(req, 200, {"code": 0, "msg": "ok", "data": {
            "playable_url": "https://channels.weixin.qq.com/finder-preview/pages/feed?token=tok%20en&eid=EID-" + kind,
            "desc": "Yuanbao desc\nsecond line", "author": author,
            "cover_url": "https://finder.video.qq.com/cover.jpg"}})
    finally:
        with LOCK:
            BUSY[0] -= 1


def get_feed_info(req, rest):
    body = json.loads(req.body)
    kind = body["exportId"].removeprefix("EID-")
    if body["baseReq"]["generalToken"] != "tok en":
        return send(req, 200, {"errCode": 1, "errMsg": "bad token"})
    if kind == "object":
        return send(req, 200, {"errCode": 0, "data": {"object": {
            "objectDesc": {"description": "\n  Object title  \nmore", "mediaType": 4, "media": [{
                "url": "https://finder.video.qq.com/251/20302/stodownload?encfilekey=abc&token=xyz",
                "urlToken": " ?token=xyz", "videoPlayLen": 12, "width": 640, "height": 360,
                "coverUrl": "https://finder.video.qq.com/own-cover.jpg",
                "spec": [{"fileFormat": "xWT111", "levelOrder": 2, "height": 720, "width": 1280},
                         {"fileFormat": "xWT112", "levelOrder": 2, "height": 1080, "width": 1920,
                          "durationMs": 12345},
                         {"fileFormat": "xWT113", "height": 2160}]}]},
            "contact": {"nickname": "Object Author"}}}})
    url = "https://finder.video.qq.com/251/20302/stodownload?encfilekey=def&X-snsvideoflag=xV1"
    if kind == "offsite":
        url = "https://cdn.example.com/v.mp4"
    info = {"mediaType": 4, "description": "Feed title", "h264VideoInfo": {"videoUrl": url}}
    data = {"feedInfo": info}
    if kind != "timed":
        data["authorInfo"] = {"nickname": "Feed Author"}
    send(req, 200, {"errCode": 0, "data": data})


ROUTES = {
    "/api/weixin/get_parse_result": parse_result,
    "/finder-preview/api/feed/get_feed_info": get_feed_info,
}

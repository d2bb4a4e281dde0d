"""Answers for the quick probe's HLS and direct-file steps.

/quick/master/<case>.m3u8   master playlists; their variants point at /quick/media/
  two        1080p at 5,000,000 bit/s and 720p at 2,500,000 bit/s (720p with an audio rendition)
  odd        a variant of 9,876,536 bit/s whose media lasts 1 s, and a variant without resolution
  empty      a master playlist tag and no variant
  sessionkey two variants and a FairPlay session key
  live       one variant whose media playlist has no end marker
/quick/media/<seconds>[-live|-drm|-huge|-negative]/<name>.m3u8
             a media playlist of one segment of that length; "-live" leaves the end marker out,
             "-drm" keys it with SAMPLE-AES, "-huge" adds two segments of 1e308 s, "-negative" one
             of -50 s
/quick/ct/<content type>/<name>   HEAD and GET answer that content type; GET sends a finished
             media playlist of 10 s
/quick/html/<name>   an HTML page (HEAD and GET)
/quick/sized/<bytes>/<name>   HEAD answers no Content-Length the first time per name and the given
             one afterwards; GET answers 405
"""
import __main__
from urllib.parse import unquote, urlsplit

MASTERS = {
    "two": (
        "#EXTM3U\n"
        '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="en",DEFAULT=YES,URI="../media/600/en.m3u8"\n'
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,AUDIO=\"aud\"\n"
        "../media/600/720.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\n"
        "../media/600/1080.m3u8\n"
    ),
    "odd": (
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=9876536,RESOLUTION=640x360\n"
        "../media/1/360.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000\n"
        "../media/1/low.m3u8\n"
    ),
    "empty": "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n",
    "sessionkey": (
        "#EXTM3U\n"
        '#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI="skd://key",KEYFORMAT="com.apple.streamingkeydelivery"\n'
        "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\n"
        "../media/600/1080.m3u8\n"
    ),
    "live": (
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\n"
        "../media/6-live/1080.m3u8\n"
    ),
}

SIZED_SEEN = set()


def _send(req, status, body, ctype):
    __main__.send_text(req, status, body, ctype)


def _media(seconds, variant):
    lines = ["#EXTM3U", "#EXT-X-TARGETDURATION:10", "#EXT-X-MEDIA-SEQUENCE:0"]
    if variant == "drm":
        lines.append('#EXT-X-KEY:METHOD=SAMPLE-AES,URI="skd://k",KEYFORMAT="com.apple.streamingkeydelivery"')
    lines += [f"#EXTINF:{seconds},", "seg0.ts"]
    if variant == "huge":
        lines += ["#EXTINF:1e308,", "seg1.ts", "#EXTINF:1e308,", "seg2.ts"]
    if variant == "negative":
        lines += ["#EXTINF:-50,", "seg1.ts"]
    if variant != "live":
        lines.append("#EXT-X-ENDLIST")
    return ("\n".join(lines) + "\n").encode()


def _quick(req, rest):
    path = urlsplit(rest).path
    kind, _, tail = path.partition("/")
    mpegurl = "application/vnd.apple.mpegurl"
    if kind == "master":
        body = MASTERS.get(tail.removesuffix(".m3u8"))
        if body is None:
            return _send(req, 404, b"no such master", "text/plain")
        return _send(req, 200, body.encode(), mpegurl)
    if kind == "media":
        spec = tail.split("/", 1)[0]
        seconds, _, variant = spec.partition("-")
        return _send(req, 200, _media(seconds, variant), mpegurl)
    if kind == "ct":
        ctype = unquote(tail.split("/", 1)[0])
        return _send(req, 200, _media("10", ""), ctype)
    if kind == "html":
        return _send(req, 200, b"<!doctype html><title>A page</title><p>Nothing to see.</p>", "text/html; charset=utf-8")
    if kind == "sized":
        size, _, name = tail.partition("/")
        if req.command != "HEAD":
            return _send(req, 405, b"", "text/plain")
        first = name not in SIZED_SEEN
        SIZED_SEEN.add(name)
        req.send_response(200)
        req.send_header("Content-Type", "video/mp4")
        if not first:
            req.send_header("Content-Length", size)
        req.end_headers()
        return
    _send(req, 404, b"not found", "text/plain")


ROUTES = {"/quick/": _quick}

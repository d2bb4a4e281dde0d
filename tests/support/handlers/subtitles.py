"""Pages with subtitle tracks, as a site's video page offers them to yt-dlp.

/subs/<case>/page.html   a <video> with <track> elements for en and de; case "bare" has none
/subs/<case>/<lang>.vtt  the track: case "ok" serves it, "empty" serves a WebVTT header only,
                         "r<n>" answers 429 to the first n requests of each track, then serves it
"""
import __main__
import threading

SEEN = {}
LOCK = threading.Lock()

VTT = "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello from {lang}\n\n00:00:03.000 --> 00:00:04.000\nSecond line\n"


def _page(case):
    tracks = "" if case == "bare" else (
        f'<track kind="subtitles" src="/subs/{case}/en.vtt" srclang="en" label="English">'
        f'<track kind="subtitles" src="/subs/{case}/de.vtt" srclang="de" label="Deutsch">')
    return ("<!doctype html><html><head><title>Clip</title></head><body>"
            f'<video controls src="/subs/{case}/clip.mp4">{tracks}</video></body></html>')


def handle(req, rest):
    path = rest.split("?", 1)[0]
    case, _, name = path.partition("/")
    if name == "page.html":
        return __main__.send_text(req, 200, _page(case), "text/html; charset=utf-8")
    if name.endswith(".vtt"):
        lang = name[:-4]
        if case.startswith("r"):
            with LOCK:
                SEEN[path] = SEEN.get(path, 0) + 1
                n = SEEN[path]
            if n <= int(case[1:]):
                return __main__.send_text(req, 429, "slow down\n")
        body = "WEBVTT\n\n" if case == "empty" else VTT.format(lang=lang)
        return __main__.send_text(req, 200, body, "text/vtt")
    return __main__.send_text(req, 404, "not found\n")


ROUTES = {"/subs/": handle}

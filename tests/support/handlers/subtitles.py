"""Pages with subtitle tracks, as a site's video page offers them to yt-dlp.

/subs/<case>/page.html   a <video> with <track> elements for en and de; case "bare" has none;
                         case "long" has one track whose code is LONG_CODE
/subs/<case>/<lang>.vtt  the track: case "ok" serves it, "empty" serves a WebVTT header only,
                         "r<n>" answers 429 to the first n requests of each track, then serves it;
                         "long" serves LONG_CUES lines of 100 CJK characters (past 200,000 in all)
"""
import __main__
import threading

SEEN = {}
LOCK = threading.Lock()

LONG_CODE = "en-" + "abcdefghij" * 4  # 43 bytes
LONG_CUES = 2100

VTT = "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello from {lang}\n\n00:00:03.000 --> 00:00:04.000\nSecond line\n"


def _clock(seconds):
    return "%02d:%02d:%02d.000" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def _long_vtt():
    # Each line differs: the reader folds repeated lines into one.
    cues = [f"{_clock(i)} --> {_clock(i + 1)}\n{i:04d}" + "字" * 96 + "\n" for i in range(LONG_CUES)]
    return "WEBVTT\n\n" + "\n".join(cues)


def _page(case):
    if case == "long":
        tracks = f'<track kind="subtitles" src="/subs/long/{LONG_CODE}.vtt" srclang="{LONG_CODE}" label="Long">'
    else:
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
        if case == "long":
            body = _long_vtt()
        else:
            body = "WEBVTT\n\n" if case == "empty" else VTT.format(lang=lang)
        return __main__.send_text(req, 200, body, "text/vtt")
    return __main__.send_text(req, 404, "not found\n")


ROUTES = {"/subs/": handle}

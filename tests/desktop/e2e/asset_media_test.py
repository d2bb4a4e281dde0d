"""Local files in the page through the asset protocol, as the view's media stack reads them: videos
and sounds play and seek (by range requests), pictures show, and only what the scope holds loads.
Media are made with ffmpeg at test time; addresses are formed in the page as its assetUrl forms
them."""
import json
import os
import sqlite3
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop_e2e_test import Case  # noqa: E402
from harness import WAIT, wait_for  # noqa: E402

HERE = Path(__file__).resolve().parent

# Loads `url` into a new media element; with `seek` set, seeks there once it has a frame.
PLAY = """
const [tag, url, seek, play, limit, done] = arguments;
const v = document.createElement(tag); v.muted = true; v.preload = 'auto';
let timer = null;
// What the element went through, for a failure to say where it stood.
const trail = [];
for (const name of ['loadedmetadata', 'loadeddata', 'canplay', 'canplaythrough', 'play', 'playing', 'waiting',
                    'stalled', 'suspend', 'pause', 'seeking', 'seeked', 'ended'])
  v.addEventListener(name, () => trail.length < 40 && trail.push(name + '@' + v.currentTime.toFixed(2) + '/' + v.readyState));
const end = (extra) => { clearTimeout(timer); const out = Object.assign({ready: v.readyState,
  duration: isFinite(v.duration) ? v.duration : null, error: v.error ? v.error.code : null, at: v.currentTime,
  seekable: v.seekable.length ? v.seekable.end(0) : 0, paused: v.paused, network: v.networkState,
  buffered: v.buffered.length ? v.buffered.end(v.buffered.length - 1) : 0, trail: trail.join(' ')}, extra);
  // Removed alone, an element goes on loading beside the next case's: its player is let go.
  v.remove(); v.removeAttribute('src'); v.load(); done(out); };
timer = setTimeout(() => end({timeout: true}), limit);
v.addEventListener('error', () => end({}));
v.addEventListener('loadeddata', async () => {
  if (play) {
    try { await v.play(); } catch (e) { return end({played: String(e)}); }
    const from = v.currentTime;
    await new Promise((r) => { const step = () => v.currentTime > from + 0.3 ? r() : setTimeout(step, 50); step(); });
    v.pause();
  }
  if (seek === null) return end({});
  v.addEventListener('seeked', () => end({seeked: true}), {once: true});
  v.currentTime = seek;
}, {once: true});
v.src = url; document.body.appendChild(v);
"""
# Loads and plays `url` in a video element that stays in the page until RELEASE; answers null
# once it plays, or what went wrong.
HOLD = """
const [url, done] = arguments; const v = document.createElement('video'); v.muted = true; v.preload = 'auto';
v.addEventListener('error', () => done('error ' + v.error.code));
v.addEventListener('loadeddata', () => v.play().then(() => done(null), (e) => done(String(e))), {once: true});
window.heldMedia = v; v.src = url; document.body.appendChild(v);
"""
RELEASE = "const v = window.heldMedia; v.remove(); v.removeAttribute('src'); v.load();"
SHOW = """
const [url, done] = arguments; const img = new Image();
img.onload = () => { done(img.naturalWidth); img.remove(); };
img.onerror = () => { done(-1); img.remove(); };
img.src = url; document.body.appendChild(img);
"""


def ffmpeg(*args):
    # Encoding the larger clips takes a while on a loaded machine; below the program's priority,
    # so that it never starves an open page's web process until the driver gives the page up.
    subprocess.run(["nice", "-n", "10", "ffmpeg", "-loglevel", "error", "-y", *args], check=True, timeout=WAIT * 5)


# Noise keeps the pictures from compressing away: a file a few megabytes large is not read whole
# before the player asks for a later part, so seeks and indexes at the end take range requests.
NOISE = ",noise=alls=80:allf=t"


def webm(path, secs=6, noise=False):
    """VP8 in WebM, a key frame every second."""
    path.parent.mkdir(parents=True, exist_ok=True)
    size, rate = ("320x240", 12) if noise else ("160x120", 10)
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}:duration={secs}" + (NOISE if noise else ""),
           "-g", str(rate), "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "16",
           "-b:v", "8M" if noise else "200k", str(path))
    return path


def mp4(path, secs=6, noise=False):
    """H.264 in MP4 as a download leaves it: the index at the end, so a player must ask for it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size=320x240:rate=25:duration={secs}" + (NOISE if noise else ""),
           "-g", "25", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "10", str(path))
    return path


def m4a(path, secs=6):
    """AAC in MP4, the index at the end. A long one is a short piece repeated, copied without
    encoding again: encoding minutes of sound costs a loaded machine a minute."""
    path.parent.mkdir(parents=True, exist_ok=True)
    piece = min(secs, 10)
    target = path if piece == secs else path.with_name(path.stem + ".piece.m4a")
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:duration={piece}", "-c:a", "aac", "-b:a", "256k", str(target))
    if target != path:
        ffmpeg("-stream_loop", str(-(-secs // piece)), "-i", str(target), "-t", str(secs), "-c", "copy", str(path))
        target.unlink()
    return path


def jpeg(path, size="64x48"):
    path.parent.mkdir(parents=True, exist_ok=True)
    ffmpeg("-f", "lavfi", "-i", f"color=c=red:size={size}", "-frames:v", "1", str(path))
    return path


class MediaCase(Case):
    LIMIT_MS = (WAIT - 10) * 1000

    def url(self, d, path):
        """The address the page's assetUrl gives `path`."""
        return d.execute_script("return 'asset://localhost/' + encodeURIComponent(arguments[0])", str(path))

    def play(self, d, path, seek=None, tag="video", play=False, url=None):
        return d.execute_async_script(PLAY, tag, url or self.url(d, path), seek, play, self.LIMIT_MS)

    def show(self, d, path, url=None):
        return d.execute_async_script(SHOW, url or self.url(d, path))

    def assert_plays(self, got, secs=6, seek=None):
        self.assertIsNone(got.get("error"), got)
        self.assertNotIn("timeout", got)
        self.assertGreaterEqual(got["ready"], 2 if seek is None else 1, got)
        self.assertAlmostEqual(got["duration"], secs, delta=0.5)
        if seek is not None:
            self.assertTrue(got.get("seeked"), got)
            self.assertAlmostEqual(got["at"], seek, delta=0.2)
            self.assertGreater(got["seekable"], seek)

    def temporary_files(self, s):
        """The deleted files below the temporary folders that the program's page processes hold
        open: where a player copies what it reads into a file of its own, that file is one."""
        pid, held = s.pid(), []
        for proc in Path("/proc").iterdir():
            try:
                if not proc.name.isdigit() or int((proc / "stat").read_text().rsplit(")", 1)[1].split()[1]) != pid:
                    continue
                targets = [os.readlink(fd) for fd in (proc / "fd").iterdir()]
            except OSError:
                continue  # a process that ended meanwhile
            held += [t for t in targets if t.endswith(" (deleted)") and t.startswith(("/var/tmp/", "/tmp/"))]
        return held

    def assert_refused(self, got):
        self.assertEqual((got.get("error"), got["ready"]), (4, 0), got)

    def served(self, s, url):
        """Each answer of the protocol to `url` from the program's debug log: its time, the range
        asked (or "-") and the status."""
        mark = "asset " + url + " "
        return [line[11:23] + " " + line.split(mark, 1)[1] for line in s.log_text().splitlines() if mark in line]

    def engine_log(self, s):
        """Where the page's players stood, from GStreamer's log of the session's page processes
        (their changes of state and buffering, as `player_log` asks for them): the last lines."""
        lines = []
        for path in sorted(s.tmp.glob("gst-*.log")):
            lines += [line.split(" ", 1)[0] + " " + line.rsplit(":<", 1)[-1]
                      for line in path.read_text(errors="replace").splitlines() if "media-player" in line]
        return lines[-30:]

    def player_log(self, s):
        """Has the session's page processes keep that log, small: the players' own steps only."""
        s.env.update({"GST_DEBUG": "*:1,webkitmediaplayer:4", "GST_DEBUG_NO_COLOR": "1",
                      "GST_DEBUG_FILE": str(s.tmp / "gst-%p.log")})

    def ranges(self, s, url):
        """The byte ranges the protocol answered for `url`, from the program's debug log."""
        return [entry.split(" ", 1)[1] for entry in self.served(s, url) if entry.endswith(" 206")]


class AssetMediaE2E(MediaCase):
    def test_media_and_pictures_in_the_default_folders(self):
        s = self.session(env={"KLIPSO_LOG": "debug"})
        home = s.tmp / "k"
        clips = [(webm(home / "Movies" / "a clip.webm", 8, noise=True), "video", 8, 7.0),
                 (mp4(home / "Movies" / "sub" / "b#1.mp4", 20, noise=True), "video", 20, 18.0),
                 (m4a(home / "Music" / "tone.m4a", 300), "audio", 300, 290.0)]
        picture = jpeg(home / "Pictures" / "red.jpg")
        self.player_log(s)
        d = s.drive()
        # A clip plays from the file itself: a copy of every clip played would cost its size in
        # the temporary folder, and the copy's level, dropping whenever the loader paused, paused
        # playback with it, which the player now and then never resumed.
        self.assertIsNone(d.execute_async_script(HOLD, self.url(d, clips[0][0])))
        self.assertEqual(self.temporary_files(s), [])
        d.execute_script(RELEASE)
        for clip, tag, secs, seek in clips:
            with self.subTest(clip=clip.name):
                self.assert_plays(self.play(d, clip, tag=tag), secs)
                got = self.play(d, clip, seek=seek, tag=tag, play=(tag == "video"))
                # A failure shows what the protocol served, beside where the element stood.
                got["served"] = self.served(s, self.url(d, clip))
                if "timeout" in got:
                    got["engine"] = self.engine_log(s)
                self.assert_plays(got, secs, seek)
                # The seek (and, for MP4, the index at the end) is read by a range request.
                self.assertTrue(self.ranges(s, self.url(d, clip)), s.log_text()[-3000:])
        self.assertEqual(self.show(d, picture), 64)

    def test_nothing_outside_the_scope_loads(self):
        s = self.session()
        home = s.tmp / "k"
        inside = webm(home / "Movies" / "in.webm")
        outside = webm(s.tmp / "elsewhere" / "out.webm")
        picture = jpeg(s.tmp / "elsewhere" / "red.jpg")
        (home / "Movies" / "link.webm").symlink_to(outside)
        d = s.drive()
        self.assert_plays(self.play(d, inside))
        for path in [outside, home / "Movies" / "link.webm", home / "Movies" / ".." / ".." / "elsewhere" / "out.webm",
                     home / "Movies" / "none.webm"]:
            with self.subTest(path=path):
                self.assert_refused(self.play(d, path))
        self.assertEqual(self.show(d, picture), -1)
        # The same path unencoded, as a page might write it, names the same file.
        self.assert_plays(self.play(d, inside, url="asset://localhost" + str(inside).replace(" ", "%20")))

    def test_an_item_opens_its_files_when_answered(self):
        s = self.session()
        docs = s.tmp / "k" / "Documents"
        clip, thumb = webm(docs / "clip.webm"), jpeg(docs / "thumbs" / "clip.jpg", "80x60")
        d = s.drive()
        self.assert_refused(self.play(d, clip))
        self.assertEqual(self.show(d, thumb), -1)
        with sqlite3.connect(s.data / "library.sqlite", timeout=WAIT) as db:
            item = db.execute("INSERT INTO assets (kind, title, path, thumb, created_at) VALUES ('video', 'c', ?, ?, 1)",
                              (str(clip), str(thumb))).lastrowid
        ok, got = s.invoke("library_get", {"id": item})
        self.assertTrue(ok, got)
        self.assertEqual(got["path"], str(clip))
        self.assertEqual(self.show(d, thumb), 80)
        self.assert_plays(self.play(d, clip))
        # Only the item's own file: its neighbour stays closed.
        self.assert_refused(self.play(d, webm(docs / "other.webm")))

    def test_a_chosen_save_folder_opens_with_its_subfolders(self):
        s = self.session(env={"GTK_USE_PORTAL": "1"})
        folder = s.tmp / "saved"
        clip = webm(folder / "2026" / "clip.webm")
        d = s.drive()
        record, answer = s.tmp / "portal.jsonl", s.tmp / "portal-answer.json"
        proc = subprocess.Popen(["/usr/bin/python3", str(HERE / "portal_standin.py"), str(record), str(answer)],
                                env=s.env, stdout=subprocess.PIPE)
        s.procs.append(proc)
        self.assertEqual(proc.stdout.readline().strip(), b"ready")
        self.assert_refused(self.play(d, clip))
        answer.write_text(json.dumps({"path": str(folder)}))
        self.assertEqual(s.invoke("choose_save_dir"), (True, str(folder)))
        wait_for(lambda: self.play(d, clip).get("error") is None, what="the clip in the chosen folder")
        self.assert_plays(self.play(d, clip, seek=3.0), seek=3.0)


if __name__ == "__main__":
    unittest.main()

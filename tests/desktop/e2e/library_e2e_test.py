"""The library page's commands, the settings and dialog commands and the menu bar of
klipso_desktop, driven from the page under Xvfb on a private session bus."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop_e2e_test import Case as SessionCase  # noqa: E402
from harness import WAIT, wait_for  # noqa: E402

HERE = Path(__file__).resolve().parent
LISTEN = ("window.__got = window.__got || {import: [], event: []};"
          "if (!window.__listening) { window.__listening = true;"
          " window.klipsoShell.listen('klipso://import', (e) => window.__got.import.push(e.payload));"
          " window.klipsoShell.listen('klipso://event', (e) => window.__got.event.push(e.payload)); }"
          "window.__got.import = []; window.__got.event = [];")


def ffmpeg(*args):
    # Below the program's priority: on a machine with two busy cores, making media beside an open
    # page must not starve the page's web process until the driver gives the page up as hung.
    subprocess.run(["nice", "-n", "10", "ffmpeg", "-loglevel", "error", "-y", *args], check=True, timeout=WAIT)


def video(path, secs=1):
    path.parent.mkdir(parents=True, exist_ok=True)
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size=160x120:rate=10:duration={secs}", "-pix_fmt", "yuv420p", str(path))
    return path


def photo(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    ffmpeg("-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", str(path))
    return path


class Case(SessionCase):
    def ok(self, s, cmd, args=None):
        ok, got = s.invoke(cmd, args)
        self.assertTrue(ok, f"{cmd} {args}: {got}")
        return got

    def ordered(self, s, cmd, args=None):
        """The answer as the page received it, with its keys in their order."""
        text = s.driver.execute_async_script(
            "const [cmd, args, done] = arguments;"
            "window.klipsoShell.invoke(cmd, args).then((v) => done(JSON.stringify(v)), (e) => done(null));",
            cmd, {} if args is None else args)
        self.assertIsNotNone(text, cmd)
        return json.loads(text, object_pairs_hook=lambda pairs: pairs)

    def refused(self, s, cmd, args=None):
        ok, got = s.invoke(cmd, args)
        self.assertFalse(ok, f"{cmd} {args}: {got}")
        return got

    def listen(self, s):
        s.driver.execute_script(LISTEN)

    def got(self, s, kind):
        return s.driver.execute_script(f"return window.__got.{kind}")

    def library_events(self, s):
        return [e for e in self.got(s, "event") if e.get("type") == "library"]

    def quiet(self, s):
        """Waits until no event has come for a moment: the core's events reach the page on a
        thread of their own, so those of a command may still be on their way after its answer."""
        seen = -1
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            now = len(self.got(s, "event"))
            if now == seen:
                return
            seen = now
            time.sleep(0.3)

    def sql(self, s, statement, *params):
        with sqlite3.connect(s.data / "library.sqlite", timeout=WAIT) as db:
            rows = db.execute(statement, params).fetchall()
        return rows


class LibraryItemsE2E(Case):
    """All but the saved sites share one session: each case makes its media in a folder of its
    own and leaves an empty library behind it. The saved sites need their default browser set
    before the program starts."""

    def media(self, s):
        return s.tmp / "media" / self._testMethodName

    def test_empty_library_and_key_order(self):
        s = self.shared_session()
        got = self.ordered(s, "library_query", {"q": {}})
        self.assertEqual(got, [("items", []), ("total", 0), ("all", 0), ("sites", []), ("tags", [])])

    def test_items_table(self):
        s = self.shared_session()
        self.listen(s)
        clip = video(self.media(s) / "clip.mp4")
        other = video(self.media(s) / "other.mp4")
        added = self.ok(s, "library_import", {"paths": [str(clip), str(other)]})["added"]
        self.assertEqual(len(added), 2)
        first, second = added
        got = self.ok(s, "library_query", {"q": {}})
        self.assertEqual((got["total"], got["all"], len(got["items"])), (2, 2, 2))

        for cmd in ["library_remove", "library_trash"]:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.refused(s, cmd, {"id": 999}), "素材不存在")
        self.assertIsNone(self.ok(s, "library_get", {"id": 999}))
        item = self.ok(s, "library_get", {"id": first})
        self.assertEqual(item["path"], str(clip))

        # Tags: both given only removes; neither leaves them and still tells the page once.
        self.assertEqual(self.ok(s, "library_tags", {"id": first, "add": "a"}), ["a"])
        self.assertEqual(self.ok(s, "library_tags", {"id": first, "add": "b"}), ["a", "b"])
        self.assertEqual(self.ok(s, "library_tags", {"id": first, "add": "c", "remove": "a"}), ["b"])
        self.quiet(s)
        before = len(self.library_events(s))
        self.assertEqual(self.ok(s, "library_tags", {"id": first}), ["b"])
        wait_for(lambda: len(self.library_events(s)) == before + 1, what="one library event")
        time.sleep(0.5)
        self.assertEqual(len(self.library_events(s)), before + 1)
        got = self.ok(s, "library_query", {"q": {}})
        self.assertEqual(got["tags"], [["b", 1]])

        moved = self.media(s) / "moved.mp4"
        clip.rename(moved)
        # Trash of an item whose file is gone: item and thumbnail go, nothing is moved.
        thumb = Path(self.ok(s, "library_get", {"id": first})["thumb"])
        self.assertTrue(thumb.exists())
        self.assertIsNone(self.ok(s, "library_trash", {"id": first}))
        self.assertIsNone(self.ok(s, "library_get", {"id": first}))
        self.assertFalse(thumb.exists())
        self.assertTrue(moved.exists())

        # A move the Trash refuses (its folder cannot be made) keeps item and file, with the text.
        trash = Path(s.env["XDG_DATA_HOME"]) / "Trash"
        trash.parent.mkdir(parents=True, exist_ok=True)
        trash.write_text("in the way")
        refused = self.refused(s, "library_trash", {"id": second})
        self.assertTrue(refused.startswith("没能移到废纸篓："), refused)
        self.assertNotRegex(refused, "[A-Za-z]")  # GIO's own words stay in the log
        self.assertTrue(other.exists())
        self.assertEqual(self.ok(s, "library_get", {"id": second})["path"], str(other))
        trash.unlink()

        # Trash of a present file moves it to the user's Trash.
        self.assertIsNone(self.ok(s, "library_trash", {"id": second}))
        self.assertFalse(other.exists())
        self.assertTrue((Path(s.env["XDG_DATA_HOME"]) / "Trash" / "files" / "other.mp4").exists())
        self.assertEqual(self.ok(s, "library_query", {"q": {}})["all"], 0)

    def test_remove_keeps_files_outside_the_thumbnails(self):
        s = self.shared_session()
        names = ["a", "b", "c", "d"]
        clips = [video(self.media(s) / f"{n}.mp4") for n in names]
        ids = self.ok(s, "library_import", {"paths": [str(c) for c in clips]})["added"]
        thumbs = s.data / "thumbs"
        outside = self.media(s) / "mine.jpg"
        outside.write_bytes(b"jpg")
        (thumbs / "link.jpg").symlink_to(outside)
        settings = s.data / "settings.json"
        if not settings.exists():
            settings.write_text("{}")
        cases = [
            (str(outside), outside),                       # elsewhere
            (str(thumbs / ".." / "settings.json"), settings),  # a way out of the folder
            (str(thumbs / "link.jpg"), outside),           # a link out of it
        ]
        for item, (stored, kept) in zip(ids, cases):
            with self.subTest(thumb=stored):
                self.sql(s, "UPDATE assets SET thumb = ? WHERE id = ?", stored, item)
                self.assertIsNone(self.ok(s, "library_remove", {"id": item}))
                self.assertIsNone(self.ok(s, "library_get", {"id": item}))
                self.assertTrue(kept.exists())
        self.assertTrue((thumbs / "link.jpg").is_symlink())
        # An ordinary thumbnail goes with its item; the media file stays.
        last = ids[3]
        thumb = Path(self.ok(s, "library_get", {"id": last})["thumb"])
        self.assertTrue(thumb.exists())
        self.ok(s, "library_remove", {"id": last})
        self.assertFalse(thumb.exists())
        self.assertTrue(clips[3].exists())
        (thumbs / "link.jpg").unlink()

    def test_find_url(self):
        s = self.shared_session()
        clip = video(self.media(s) / "clip.mp4")
        item = self.ok(s, "library_import", {"paths": [str(clip)]})["added"][0]
        link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ"
        self.sql(s, "UPDATE assets SET source_url = ? WHERE id = ?", link, item)
        wrapped = "https://www.google.com/url?q=" + link.replace(":", "%3A").replace("/", "%2F").replace(
            "?", "%3F").replace("=", "%3D")
        for given in [link, wrapped]:
            with self.subTest(link=given):
                self.assertEqual(self.ok(s, "library_find_url", {"url": given}), {"id": item, "title": "clip"})
        self.assertIsNone(self.ok(s, "library_find_url", {"url": "https://example.com/none.mp4"}))
        self.assertIsNone(self.ok(s, "library_remove", {"id": item}))


    def test_saved_sites(self):
        s = self.session()
        # The default browser is a recorder of the links it is handed.
        opened = s.tmp / "opened"
        opened.mkdir()
        rec = s.tmp / "recorder.sh"
        # Written aside and renamed, so the test never reads a file the recorder has only created.
        rec.write_text("#!/bin/sh\nprintf '%s' \"$1\" > " + str(opened) + "/$$.part && mv " + str(opened) + "/$$.part "
                       + str(opened) + "/$$.txt\n")
        rec.chmod(0o755)
        apps = Path(s.env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True)
        (apps / "recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + str(rec) + " %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        (Path(s.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n")
        s.drive()
        clip = video(s.tmp / "media" / "clip.mp4")
        item = self.ok(s, "library_import", {"paths": [str(clip)]})["added"][0]
        empty = s.tmp / "sites" / "empty"
        empty.mkdir(parents=True)
        (empty / "klipso-site.json").write_text("{}")
        recorded = s.tmp / "sites" / "recorded"
        (recorded / "r").mkdir(parents=True)
        (recorded / "r" / "0.html").write_text("<h1>the start page</h1>")
        (recorded / "snap.html").write_text("<h1>snapshot</h1>")
        (recorded / "project").mkdir()
        (recorded / "project" / "index.html").write_text("<h1>the project</h1>")
        (recorded / "klipso-site.json").write_text(json.dumps({
            "version": 1, "origin": "https://example.com", "start": "https://example.com/", "title": "Ex",
            "pages": [{"url": "https://example.com/", "title": "Ex", "snapshot": "snap.html", "shot": "", "outline": ""}],
            "entries": [{"m": "GET", "u": "https://example.com/", "b": "", "s": 200, "t": "text/html", "loc": "",
                         "f": "r/0.html"}]}))
        with sqlite3.connect(s.data / "library.sqlite", timeout=WAIT) as db:
            site = db.execute("INSERT INTO assets (kind, title, path, created_at) VALUES ('site', 'empty', ?, 1)",
                              (str(empty),)).lastrowid
            full = db.execute("INSERT INTO assets (kind, title, path, created_at) VALUES ('site', 'Ex', ?, 2)",
                              (str(recorded),)).lastrowid
        cases = [
            ("site_open", item, False, "not a site"),
            ("site_open_project", item, False, "not a site"),
            ("site_open", site, False, "这个复刻里没有录到东西"),
            ("site_open", 999, False, "素材库里没有这一条"),
            ("site_project_dir", site, True, None),
            ("site_snapshot", site, True, None),
            ("site_project_dir", full, True, str(recorded / "project")),
            ("site_snapshot", full, True, str(recorded / "snap.html")),
        ]
        for cmd, id_, ok, want in cases:
            with self.subTest(cmd=cmd, id=id_):
                got_ok, got = s.invoke(cmd, {"id": id_})
                self.assertEqual((got_ok, got), (ok, want))
        time.sleep(1)
        self.assertEqual(list(opened.glob("*.txt")), [])

        def fetch(link):
            jar = s.tmp / "jar.txt"
            return subprocess.run(["curl", "-sSL", "--noproxy", "*", "-c", str(jar), "-b", str(jar), link],
                                  capture_output=True, text=True, timeout=WAIT).stdout

        for cmd, shows in [("site_open", "<title>Ex</title>"), ("site_open_project", "the project")]:
            with self.subTest(cmd=cmd):
                for old in opened.glob("*.txt"):
                    old.unlink()
                link = self.ok(s, cmd, {"id": full})
                self.assertTrue(link.startswith("http://127.0.0.1:"), link)
                got = wait_for(lambda: [p.read_text() for p in opened.glob("*.txt")], what="the opened link")
                self.assertEqual(got, [link])
                self.assertIn(shows, fetch(link))


class LibraryCuesE2E(Case):
    def test_cues_table(self):
        s = self.session()
        s.drive()
        clip = video(s.tmp / "media" / "clip.mp4")
        item = self.ok(s, "library_import", {"paths": [str(clip)]})["added"][0]
        self.assertEqual(self.ok(s, "library_cues", {"id": item}), {"lang": "", "langs": [], "cues": []})
        rows = [(item, "en", "site", i * 1000, i * 1000 + 500, f"hello line {i}") for i in range(30)]
        rows.append((item, "fr", "site", 0, 500, "bonjour"))
        # Lines in 60 more items, all matching one word.
        with sqlite3.connect(s.data / "library.sqlite", timeout=WAIT) as db:
            many = [db.execute("INSERT INTO assets (kind, title, path, created_at) VALUES ('image', ?, ?, ?)",
                               (f"p{i}", str(s.tmp / f"p{i}.jpg"), 1000 + i)).lastrowid for i in range(60)]
        rows += [(m, "en", "site", 0, 500, "needle here") for m in many]
        with sqlite3.connect(s.data / "library.sqlite", timeout=WAIT) as db:
            db.executemany("INSERT INTO cues (asset_id, lang, src, start_ms, end_ms, text) VALUES (?, ?, ?, ?, ?, ?)",
                           rows)
        self.assertEqual([k for k, _ in self.ordered(s, "library_cues", {"id": item})], ["lang", "langs", "cues"])
        got = self.ok(s, "library_cues", {"id": item})
        self.assertEqual((got["lang"], got["langs"], len(got["cues"])), ("en", ["en", "fr"], 30))
        self.assertEqual(got["cues"][0], {"start": 0.0, "end": 0.5, "text": "hello line 0"})
        self.assertEqual(self.ok(s, "library_cues", {"id": item, "lang": "de"}),
                         {"lang": "de", "langs": ["en", "fr"], "cues": []})
        for per, want in [(0, 1), (100, 20), (None, 3), (5, 5)]:
            with self.subTest(per=per):
                args = {"q": "hello"} if per is None else {"q": "hello", "per": per}
                got = self.ok(s, "library_cues_search", args)
                self.assertEqual(len(got["groups"]), 1)
                self.assertEqual(len(got["groups"][0]["lines"]), want)
                self.assertEqual(got["groups"][0]["more"], 30 - want)
        for kind, want in [("image", 60), ("page", 60), ("video", 0), (None, 60)]:
            with self.subTest(kind=kind):
                args = {"q": "needle"} if kind is None else {"q": "needle", "kind": kind}
                got = self.ok(s, "library_cues_search", args)
                self.assertEqual(got["assets"], want)
                self.assertEqual(len(got["groups"]), min(want, 50))


class LibraryImportE2E(Case):
    """Both cases import into one session's library: each drops folders of its own and counts
    only the answers and events of its own imports."""

    def copy_of(self, kind, path):
        """A video or photo at `path`: a copy of one made once for the class, since the library
        tells its files apart by their paths, and an ffmpeg run for each cost more than the
        program's import of them."""
        cls = type(self)
        made = cls.__dict__.get("_made")
        if made is None:
            made = cls._made = Path(tempfile.mkdtemp(prefix="klipso-made-"))
            cls.addClassCleanup(shutil.rmtree, made, ignore_errors=True)
        first = made / ("v.mp4" if kind == "video" else "p.jpg")
        if not first.exists():
            (video if kind == "video" else photo)(first)
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(first, path)
        return path

    def drops(self):
        """A folder of the case's own for the media it drops, made before the session's page is
        asked for anything: on two busy cores the driver has given a page up as hung while ffmpeg
        ran beside it. It stays while the session that holds its media does."""
        root = Path(tempfile.mkdtemp(prefix="klipso-drops-"))
        self.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
        return root

    def test_import_table(self):
        root = self.drops()
        one = self.copy_of("video", root / "one.mp4")
        mixed = root / "mixed"
        (mixed).mkdir(parents=True)
        (mixed / "a.srt").write_text("1\n00:00:00,000 --> 00:00:01,000\nhi\n")
        (mixed / "b.txt").write_text("text")
        self.copy_of("photo", mixed / "c.jpg")
        os.mkfifo(mixed / "d.mp4")  # would hold the reader: passed over, not waited on
        hidden = root / "hidden"
        self.copy_of("video", hidden / ".h.mp4")
        self.copy_of("video", hidden / ".dir" / "in.mp4")
        self.copy_of("video", hidden / "x.app" / "in.mp4")
        (hidden / "linked.mp4").symlink_to(one)
        bundle = hidden / "x.app"
        link = root / "link.mp4"
        link.symlink_to(one)
        order = root / "order"
        for name in ["b/2.jpg", "a/z/1.jpg", "a/0.jpg", "B.jpg", "a.jpg"]:
            self.copy_of("photo", order / name)
        deep = root / "deep"
        level = deep
        for i in range(11):
            level = level / f"d{i}"
        self.copy_of("photo", level / "twelve.jpg")  # 12 below the dropped folder, in a folder 11 below it
        self.copy_of("photo", level / "d11" / "thirteen.jpg")  # in a folder 12 below it, which stays closed

        s = self.shared_session()
        self.listen(s)
        cases = [
            # name, paths, added, existed, skipped, unreadable, progress
            ("one new video", [one], 1, 0, 0, 0, [[0, 1], [1, 1]]),
            ("a held path", [one], 0, 1, 0, 0, [[0, 0]]),
            ("subtitle, text, photo, FIFO", [mixed], 1, 0, 3, 0, [[0, 1], [1, 1]]),
            ("hidden, link and bundle inside", [hidden], 0, 0, 0, 0, [[0, 0]]),
            ("a bundle dropped", [bundle], 1, 0, 0, 0, [[0, 1], [1, 1]]),
            ("a link dropped", [link], 1, 0, 0, 0, [[0, 1], [1, 1]]),
            ("folders in order", [order], 5, 0, 0, 0, None),
            ("twelve deep", [deep], 1, 0, 0, 0, None),
            ("nothing", [], 0, 0, 0, 0, [[0, 0]]),
        ]
        for name, paths, added, existed, skipped, unreadable, progress in cases:
            with self.subTest(name):
                self.quiet(s)
                s.driver.execute_script("window.__got.import = []; window.__got.event = [];")
                got = self.ok(s, "library_import", {"paths": [str(p) for p in paths]})
                self.assertEqual((len(got["added"]), len(got["existed"]), got["skipped"], got["unreadable"],
                                  got["more"]), (added, existed, skipped, unreadable, False), got)
                wait_for(lambda: self.library_events(s), what="the library event")
                if progress is not None:
                    # The library's event leaves the core's thread when the item is in, which may be
                    # before the import's last step reaches the page.
                    wait_for(lambda: len(self.got(s, "import")) >= len(progress), what="the import's steps")
                    self.assertEqual([[e["done"], e["total"]] for e in self.got(s, "import")], progress)
                if name == "folders in order":
                    paths_in = [self.ok(s, "library_get", {"id": i})["path"] for i in got["added"]]
                    self.assertEqual([str(Path(p).relative_to(order)) for p in paths_in],
                                     ["B.jpg", "a/0.jpg", "a/z/1.jpg", "a.jpg", "b/2.jpg"])
                if name == "twelve deep":
                    self.assertTrue(self.ok(s, "library_get", {"id": got["added"][0]})["path"].endswith("twelve.jpg"))

    def test_limits_and_two_at_once(self):
        root = self.drops()
        # 600 files that look like photos and are none: the walk queues 500 and stops, and each,
        # empty, is refused at once instead of costing a real import.
        many = root / "many"
        many.mkdir()
        for i in range(600):
            (many / f"{i:04}.jpg").write_bytes(b"")
        other = self.copy_of("video", root / "other" / "v.mp4")
        s = self.shared_session()
        self.listen(s)
        s.driver.execute_script(
            "window.__both = [];"
            "const go = (p) => window.klipsoShell.invoke('library_import', {paths: [p]})"
            "  .then((r) => window.__both.push(r), (e) => window.__both.push(String(e)));"
            "go(arguments[0]); setTimeout(() => go(arguments[1]), 200);", str(many), str(other))
        both = wait_for(lambda: len(s.driver.execute_script("return window.__both")) == 2
                        and s.driver.execute_script("return window.__both"), timeout=WAIT * 10, what="two imports")
        big = next(r for r in both if r["skipped"])
        self.assertEqual((big["added"], big["skipped"], big["more"]), ([], 500, True))
        self.assertEqual(len(next(r for r in both if r is not big)["added"]), 1)
        # The progress events reach the page on a way of their own, on a loaded machine after the
        # answers: all 503 of the two imports are in before they are compared.
        wait_for(lambda: len(self.got(s, "import")) >= 503, what="the imports' progress")
        events = [[e["done"], e["total"]] for e in self.got(s, "import")]
        # The second import's progress begins after the first's last event.
        self.assertEqual(events[:501], [[i, 500] for i in range(501)])
        self.assertEqual(events[501:], [[0, 1], [1, 1]])


class CategoriesE2E(Case):
    def test_categories_table(self):
        s = self.session()
        s.drive()
        self.listen(s)
        clips = [photo(s.tmp / "media" / f"{n}.jpg") for n in "abc"]
        ids = self.ok(s, "library_import", {"paths": [str(c) for c in clips]})["added"]
        self.assertEqual(self.ok(s, "library_categories"), {"items": [], "none": 3})
        travel = self.ok(s, "category_save", {"name": "Travel", "desc": "trips"})
        ai = self.ok(s, "category_save", {"name": "Cats"})
        self.sql(s, "UPDATE categories SET by = 'ai' WHERE id = ?", ai)

        def by(cid):
            return next(c for c in self.ok(s, "library_categories")["items"] if c["id"] == cid)

        cases = [
            # name, command, args, answer (or refusal text), library events, check
            ("duplicate in another case", "category_save", {"name": " travel "}, travel, 1, None),
            ("unchanged name keeps ai", "category_save", {"id": ai, "name": "  Cats ", "desc": "new"}, ai, 1,
             lambda: self.assertEqual((by(ai)["by"], by(ai)["desc"], by(ai)["name"]), ("ai", "new", "Cats"))),
            ("renamed is the user's", "category_save", {"id": ai, "name": "Kittens"}, ai, 1,
             lambda: self.assertEqual((by(ai)["by"], by(ai)["name"]), ("user", "Kittens"))),
            ("blanks", "category_save", {"name": "   "}, ("refused", "分类名不能是空的"), 0, None),
            ("taken name", "category_save", {"id": ai, "name": "Travel"},
             ("refused", "已经有叫「Travel」的分类了"), 0, None),
            ("vanished id", "category_save", {"id": 999, "name": "x"}, ("refused", "这个分类已经不在了"), 0, None),
            ("filed", "asset_set_category", {"ids": ids[:2], "cat": travel}, None, 1,
             lambda: self.assertEqual((by(travel)["count"], self.ok(s, "library_categories")["none"]), (2, 1))),
            ("cat absent", "asset_set_category", {"ids": ids[:1]}, None, 1,
             lambda: self.assertEqual(self.ok(s, "library_get", {"id": ids[0]})["category_by"], "user")),
            ("vanished category", "asset_set_category", {"ids": ids, "cat": 999},
             ("refused", "这个分类已经不在了"), 0,
             lambda: self.assertEqual(by(travel)["count"], 1)),
            ("empty ids", "asset_set_category", {"ids": []}, None, 1, None),
            ("no proposal", "categorize_apply", {"edits": []}, ("refused", "整理的结果已经不在了，再整理一次"), 0, None),
        ]
        for name, cmd, args, want, events, check in cases:
            with self.subTest(name):
                self.quiet(s)
                s.driver.execute_script("window.__got.event = [];")
                if isinstance(want, tuple):
                    self.assertEqual(self.refused(s, cmd, args), want[1])
                else:
                    self.assertEqual(self.ok(s, cmd, args), want)
                if events:
                    wait_for(lambda: len(self.library_events(s)) >= events, what="the library event")
                time.sleep(0.3)
                self.assertEqual(len(self.library_events(s)), events)
                if check:
                    check()


class SettingsE2E(Case):
    def test_settings_table(self):
        s = self.session(env={"http_proxy": "http://127.0.0.1:9", "no_proxy": "localhost,127.0.0.1"})
        s.drive()
        self.listen(s)
        self.assertEqual(self.ok(s, "save_dir_label"), "影片 › Klipso")
        settings = s.data / "settings.json"
        got = self.ok(s, "set_settings", {"patch": {"saveDir": str(s.tmp)}})
        self.assertEqual(got["saveDir"], str(s.tmp))
        self.assertEqual(self.ok(s, "save_dir_label"), str(s.tmp))
        before = settings.read_bytes()
        err = self.refused(s, "set_settings", {"patch": {"clipboard": "yes"}})
        self.assertIn("clipboard", err)
        self.assertEqual(settings.read_bytes(), before)
        self.assertEqual(self.ok(s, "preset_check", {"preset": {"name": "p", "steps": ["下载 1080p", "no such step"]}}),
                         [True, False])
        self.assertEqual(self.ok(s, "preset_check", {"preset": {"name": "p", "steps": []}}), [])
        for ids, want in [([], "没有这个任务")]:
            self.assertEqual(self.refused(s, "choose_entries", {"id": 77, "ids": ids}), want)
        self.assertIsNone(self.ok(s, "take_sniffed", {"url": "https://example.com/none.m3u8"}))
        proxy = self.ordered(s, "proxy_status")
        self.assertEqual([k for k, _ in proxy], ["mode", "http", "https", "noProxy", "pac", "system", "aria2"])
        self.assertIn("127.0.0.1:9", json.dumps(proxy))
        self.ok(s, "set_presets", {"presets": [{"name": "mine", "steps": ["MP3"]}]})
        self.assertIn("mine", (s.data / "presets.json").read_text())


def read_menu(bus, want=None, timeout=WAIT):
    """The menu bar the program publishes: [(title, [[item titles] per section])], read whole
    through the menu exporter's own calls (org.gtk.Menus.Start hands over every menu of the
    groups asked for). With `want`, read again until the bar is that (the program rebuilds it a
    moment after a language change) or the time is up, and answer the last reading."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    conn = Gio.DBusConnection.new_for_address_sync(
        bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    path = "/app/klipso/desktop/menus/menubar"

    def call(method, groups):
        return conn.call_sync("app.klipso.desktop", path, "org.gtk.Menus", method, GLib.Variant("(au)", (groups,)),
                              None, Gio.DBusCallFlags.NONE, timeout * 1000, None)

    def read():
        menus, asked = {}, set()

        def load(group):
            if group not in asked:
                asked.add(group)
                for g, m, items in call("Start", [group]).unpack()[0]:
                    menus[(g, m)] = items

        def items(link):
            load(link[0])
            return menus.get(tuple(link), [])

        load(0)
        out = []
        for top in menus.get((0, 0), []):
            sections = [[entry["label"] for entry in items(section[":section"])]
                        for section in items(top[":submenu"])]
            out.append((top["label"], sections))
        call("End", sorted(asked))
        return out

    def published():
        try:
            got = read()
        except GLib.Error:  # not exported yet
            return None
        return got if got and (want is None or got == want) else None

    try:
        return wait_for(published, timeout=timeout, what="the menu bar")
    except AssertionError:
        if want is None:
            raise
        return read()
    finally:
        conn.close_sync(None)


def catalogue(lang):
    entries = json.loads((HERE.parents[2] / "core" / "base" / "i18n" / "desktop_library.json").read_text())["3"]
    def t(key):
        key += "§macOS 菜单栏"
        return key.split("§")[0] if lang == "zh-CN" else entries[key][lang]
    return [
        ("Klipso", [[t("关于 Klipso")], [t("隐藏 Klipso"), t("全部显示")], [t("退出 Klipso")]]),
        (t("文件"), [[t("关闭窗口")]]),
        (t("编辑"), [[t("撤销"), t("重做")], [t("剪切"), t("拷贝"), t("粘贴"), t("全选")]]),
        (t("显示"), [[t("进入全屏幕")]]),
        (t("窗口"), [[t("最小化"), t("缩放")], [t("关闭窗口")]]),
        (t("帮助"), []),
    ]


class MenuE2E(Case):
    def test_titles_follow_the_language(self):
        s = self.session(env={"KLIPSO_LANG": ""})
        s.drive()
        for lang in ["zh-CN", "en", "ja"]:
            with self.subTest(lang=lang):
                self.assertEqual(self.ok(s, "set_settings", {"patch": {"language": lang}})["language"], lang)
                self.assertEqual(read_menu(s.bus, catalogue(lang)), catalogue(lang))
        before = (s.data / "settings.json").read_bytes()
        self.refused(s, "set_settings", {"patch": {"language": "en", "clipboard": "yes"}})
        self.assertEqual((s.data / "settings.json").read_bytes(), before)
        # A refused change must not rebuild the bar a moment later either.
        time.sleep(1)
        self.assertEqual(read_menu(s.bus), catalogue("ja"))

    def test_quit_from_the_menu(self):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib

        s = self.session()
        proc = s.start()
        self.assertEqual(read_menu(s.bus)[0][1][2], ["退出 Klipso"])
        conn = Gio.DBusConnection.new_for_address_sync(
            s.bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        conn.call_sync("app.klipso.desktop", "/app/klipso/desktop", "org.gtk.Actions", "Activate",
                       GLib.Variant("(sava{sv})", ("quit", [], {})), None, Gio.DBusCallFlags.NONE, WAIT * 1000, None)
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertFalse((s.data / "control.json").exists())


class DialogsE2E(Case):
    def calls(self, record):
        try:
            return [json.loads(line) for line in record.read_text().splitlines()]
        except OSError:
            return []

    def test_dialogs(self):
        s = self.session(env={"GTK_USE_PORTAL": "1"})
        s.drive()
        record, answer = s.portal()
        self.listen(s)
        answer.write_text(json.dumps({"cancel": True}))
        self.assertIsNone(self.ok(s, "pick_audio_file"))
        call = self.calls(record)[-1]
        self.assertEqual(call["title"], "选择一段声音")
        self.assertEqual(call["filters"], [["声音", ["*." + e for e in [
            "mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "aiff", "aif", "caf", "mp4", "mov", "m4v", "webm",
            "mkv"]]]])
        sound = video(s.tmp / "picked" / "sound.mp4")
        answer.write_text(json.dumps({"path": str(sound)}))
        self.assertEqual(self.ok(s, "pick_audio_file"), str(sound))

        # The save folder: cancelled changes nothing; chosen, it is the setting.
        answer.write_text(json.dumps({"cancel": True}))
        self.assertIsNone(self.ok(s, "choose_save_dir"))
        self.assertTrue(self.calls(record)[-1]["directory"])
        self.assertEqual(self.calls(record)[-1]["title"], "选择保存位置")
        time.sleep(0.5)
        self.assertEqual([e for e in self.got(s, "event") if e.get("type") == "settings"], [])
        folder = s.tmp / "saved"
        folder.mkdir()
        answer.write_text(json.dumps({"path": str(folder)}))
        self.assertEqual(self.ok(s, "choose_save_dir"), str(folder))
        wait_for(lambda: [e for e in self.got(s, "event") if e.get("type") == "settings"], what="the settings event")
        self.assertEqual(len([e for e in self.got(s, "event") if e.get("type") == "settings"]), 1)
        self.assertEqual(self.ok(s, "save_dir_label"), str(folder))

        # While the portal holds a dialog open, other calls answer.
        answer.write_text(json.dumps({"hold": True}))
        s.driver.execute_script("window.__held = 'waiting'; window.klipsoShell.invoke('pick_audio_file', {})"
                                ".then((v) => { window.__held = v; });")
        wait_for(lambda: len(self.calls(record)) == 5, what="the held dialog")
        self.assertEqual(self.ok(s, "save_dir_label"), str(folder))
        self.assertEqual(self.ok(s, "library_cues_search", {"q": "x"})["total"], 0)
        self.assertEqual(s.driver.execute_script("return window.__held"), "waiting")
        answer.write_text(json.dumps({"cancel": True}))
        wait_for(lambda: s.driver.execute_script("return window.__held") is None, what="the released dialog")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Shows that scripts/check_layers refuses an upward include however it is written, an include
circle and a private header used outside its module, and accepts a tree whose areas point one
way."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers")


def tree(files):
    root = tempfile.mkdtemp()
    for path, body in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(body)
    return root


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout


CASES = [
    ("one way", {"core/base/a.hpp": "", "core/queue/q.cpp": '#include "core/base/a.hpp"\n'}, 0, ""),
    ("upward", {"core/base/a.cpp": '#include "core/queue/q.hpp"\n', "core/queue/q.hpp": ""}, 1,
     "from the later area queue"),
    ("circle", {"core/sites/a.hpp": '#include "core/sites/b.hpp"\n',
                "core/sites/b.cpp": '#include "core/sites/a.hpp"\n'}, 1, "include circle"),
    ("folder module", {"core/media/m.hpp": "", "core/media/m/x.cpp": '#include "core/media/m.hpp"\n'}, 0, ""),
    ("unknown area", {"core/misc/x.cpp": ""}, 1, "is not an area"),
    ("upward, written with angle brackets", {"core/base/a.cpp": "#include <core/queue/q.hpp>\n",
                                             "core/queue/q.hpp": ""}, 1, "from the later area queue"),
    ("relative upward", {"core/base/a.cpp": '#include "../queue/q.hpp"\n', "core/queue/q.hpp": ""}, 1,
     "from the later area queue"),
    ("relative beside", {"core/sites/a.cpp": '#include "b.hpp"\n', "core/sites/b.hpp": ""}, 1,
     "relative to its folder"),
    ("file directly under core", {"core/pch.hpp": '#include "core/queue/q.hpp"\n', "core/queue/q.hpp": ""}, 1,
     "directly under core/"),
    ("upward from an .ipp", {"core/base/a.ipp": '#include "core/queue/q.hpp"\n', "core/queue/q.hpp": ""}, 1,
     "from the later area queue"),
    ("upward from an .inc", {"core/base/a.inc": '#include "core/queue/q.hpp"\n', "core/queue/q.hpp": ""}, 1,
     "from the later area queue"),
    ("private header within its module and its area's tests",
     {"core/queue/q.hpp": "", "core/queue/q/inner.hpp": "", "core/queue/q/a.cpp": '#include "core/queue/q/inner.hpp"\n',
      "core/queue/q.cpp": '#include "core/queue/q/inner.hpp"\n',
      "tests/core/queue/q_test.cpp": '#include "core/queue/q/inner.hpp"\n'}, 0, ""),
    ("private header from another module of the area",
     {"core/queue/q/inner.hpp": "", "core/queue/p/a.cpp": '#include "core/queue/q/inner.hpp"\n'}, 1,
     "private header of another module"),
    ("internal header from a later area",
     {"core/media/m/internal.hpp": "", "core/engine/e.cpp": '#include "core/media/m/internal.hpp"\n'}, 1,
     "private header of another module"),
    ("inner header of the ffmpeg folder from another module",
     {"core/media/ffmpeg.hpp": '#include "core/media/ffmpeg/run.hpp"\n', "core/media/ffmpeg/run.hpp": "",
      "core/engine/e.cpp": '#include "core/media/ffmpeg/run.hpp"\n'}, 1, "private header of another module"),
    ("private header from a benchmark", {"core/queue/q/inner.hpp": "",
                                         "bench/b.cpp": '#include "core/queue/q/inner.hpp"\n'}, 1,
     "private header of the core"),
    ("private header from another area's tests", {"core/queue/q/inner.hpp": "",
                                                  "tests/core/api/a_test.cpp": "#include <core/queue/q/inner.hpp>\n"},
     1, "private header of the core"),
    ("private header reached relatively from a test", {"core/queue/q/inner.hpp": "",
                                                       "tests/core/api/a_test.cpp": '#include "../../../core/queue/q/inner.hpp"\n'},
     1, "private header of the core"),
    ("inner header of a module folder from a sibling module of its area",
     {"core/media/remux.hpp": "", "core/media/remux/bytes.hpp": "", "core/media/remux/ts.cpp": '#include "core/media/remux/bytes.hpp"\n',
      "core/media/mp4.cpp": '#include "core/media/remux/bytes.hpp"\n'}, 1,
     "core/media/mp4.cpp: includes core/media/remux/bytes.hpp, a private header of another module"),
    ("inner header of an engine folder from a later area",
     {"core/engine/ytdlp.hpp": "", "core/engine/ytdlp/hosts.hpp": "",
      "core/api/api.cpp": '#include "core/engine/ytdlp/hosts.hpp"\n'}, 1,
     "core/api/api.cpp: includes core/engine/ytdlp/hosts.hpp, a private header of another module"),
    ("inner header of the server folder from the AI area",
     {"core/net/httpd.hpp": "", "core/net/httpd/session.hpp": "",
      "core/ai/agent/tools.cpp": "#include <core/net/httpd/session.hpp>\n"}, 1,
     "core/ai/agent/tools.cpp: includes core/net/httpd/session.hpp, a private header of another module"),
    ("inner header of a module folder from a front end", {"core/net/httpd/session.hpp": "",
                                                          "cli/x.cpp": '#include "core/net/httpd/session.hpp"\n'},
     1, "private header of the core"),
    ("the queue's parts header from tests and benchmarks of any area",
     {"core/queue/queue.hpp": "", "core/queue/queue/parts.hpp": '#include "core/queue/queue.hpp"\n',
      "core/queue/queue/schedule.cpp": '#include "core/queue/queue/parts.hpp"\n',
      "tests/remote/r_test.cpp": '#include "core/queue/queue/parts.hpp"\n',
      "tests/core/api/a_test.cpp": '#include "core/queue/queue/parts.hpp"\n',
      "bench/b.cpp": '#include "core/queue/queue/parts.hpp"\n'}, 0, ""),
    ("the queue's parts header from a later module",
     {"core/queue/queue/parts.hpp": "", "core/ai/categorize/apply.cpp": '#include "core/queue/queue/parts.hpp"\n'}, 1,
     "core/ai/categorize/apply.cpp: includes core/queue/queue/parts.hpp, a private header of another module"),
    ("the queue's parts header from a front end",
     {"core/queue/queue/parts.hpp": "", "desktop/x.cpp": '#include "core/queue/queue/parts.hpp"\n'}, 1,
     "desktop/x.cpp: includes core/queue/queue/parts.hpp, a private header of the core"),
    ("the library's connection from the library and its area's tests",
     {"core/store/library.hpp": "", "core/store/library/db.hpp": '#include "core/store/library.hpp"\n',
      "core/store/library/query.cpp": '#include "core/store/library/db.hpp"\n',
      "tests/core/store/library_test.cpp": '#include "core/store/library/db.hpp"\n'}, 0, ""),
    ("the library's connection from the subscription tables beside it",
     {"core/store/library/db.hpp": "", "core/store/subs.cpp": '#include "core/store/library/db.hpp"\n'}, 1,
     "core/store/subs.cpp: includes core/store/library/db.hpp, a private header of another module"),
    ("the library's connection from another area's tests and a benchmark",
     {"core/store/library/db.hpp": "", "tests/core/queue/s_test.cpp": '#include "core/store/library/db.hpp"\n',
      "bench/b.cpp": '#include "core/store/library/db.hpp"\n'}, 1,
     "bench/b.cpp: includes core/store/library/db.hpp, a private header of the core"),
    ("the SQLite layer from a front end", {"core/store/sql.hpp": "", "desktop/x.cpp": "#include <core/store/sql.hpp>\n"},
     1, "desktop/x.cpp: includes core/store/sql.hpp, which only core/store uses"),
    ("computed include in the core", {"core/base/a.cpp": '#define TARGET "core/queue/q.hpp"\n#include TARGET\n',
                                      "core/queue/q.hpp": ""}, 1, "computed name"),
    ("computed include in a front end", {"cli/x.cpp": "#  include HEADER(queue)\n"}, 1, "computed name"),
    ("include_next with a computed name", {"core/base/a.cpp": "#include_next NEXT\n"}, 1, "computed name"),
    ("upward, written with the digraph", {"core/base/a.cpp": '%:include "core/queue/q.hpp"\n', "core/queue/q.hpp": ""},
     1, "from the later area queue"),
    ("upward, after a comment", {"core/base/a.cpp": '/* tools */ #include "core/queue/q.hpp"\n', "core/queue/q.hpp": ""},
     1, "from the later area queue"),
    ("upward, spliced over two lines", {"core/base/a.cpp": '#inc\\\nlude "core/queue/q.hpp"\n', "core/queue/q.hpp": ""},
     1, "from the later area queue"),
    ("upward, after a literal holding comment marks",
     {"core/base/a.cpp": 'const char* u = "http://x/*";\n#include "core/queue/q.hpp"\n', "core/queue/q.hpp": ""},
     1, "from the later area queue"),
    ("an include inside a comment", {"core/base/a.cpp": '/*\n#include "core/queue/q.hpp"\n*/\n', "core/queue/q.hpp": ""},
     0, ""),
    ("upward from an .h, .hh and .inl", {"core/base/a.h": '#include "core/queue/q.hpp"\n',
                                         "core/base/b.hh": '#include "core/queue/q.hpp"\n',
                                         "core/base/c.inl": '#include "core/queue/q.hpp"\n', "core/queue/q.hpp": ""},
     1, "core/base/c.inl: includes core/queue/q.hpp, from the later area queue"),
    ("an operating-system call outside the Linux layer, and in it",
     {"core/net/r.hpp": "n = ::recv(fd, p, 1, 0);\n", "core/platform/s.cpp": "n = ::recv(fd, p, 1, 0);\n"}, 1,
     "core/net/r.hpp: calls ::recv() of the operating system"),
    ("names like the system's calls that are none", {"desktop/q.cpp": 'log("::pipe2() failed"); boost::asio::read(s, b);\n'},
     0, ""),
    ("an operating-system call in a front end", {"desktop/q.cpp": "::pipe2(fds, 0);\n"}, 1,
     "desktop/q.cpp: calls ::pipe2() of the operating system"),
]

failed = 0
for name, files, want_code, want_text in CASES:
    code, out = run(tree(files))
    if code != want_code or want_text not in out:
        print(f"FAIL {name}: exit {code}, output {out!r}")
        failed += 1
print(f"{len(CASES) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)

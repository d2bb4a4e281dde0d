// The check of raw tool arguments: what passes, what is refused, and how.
#include <gtest/gtest.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/tools/args.hpp"

namespace {

using Args = std::vector<std::string>;

// The refused argument's text, or "" when the list passes.
std::string refused(const Args& extra) {
    // check_ffmpeg reports a refusal by throwing, so a normal return is the pass case. It becomes
    // the empty string that the accepting test compares with.
    try {
        args::check_ffmpeg(extra);
        return "";
    } catch (const errors::Coded& e) {
        // Checked here so that each refusal in this file also pins the error code. Any exception
        // type other than Coded leaves the helper and fails the calling test.
        EXPECT_EQ(e.code(), args::REFUSED);
        // The message is text in the current language, so a test that compares its wording has to
        // set the language first.
        return e.message();
    }
}

TEST(RawArgs, FfmpegExtrasThatPass) {
    const Args cases[] = {
        {},
        {"-t", "1", "-f", "mp4"},
        {"-c:v", "libx264", "-preset", "slow", "-crf", "23", "-pix_fmt", "yuv420p"},
        {"-an", "-sn", "-map", "0:v:0", "-map_metadata", "-1", "-shortest"},
        {"-vf", "scale=iw/2:-2,hflip", "-af", "volume=0.5", "-ss", "00:00:01.5", "-aspect", "16:9"},
        {"-metadata", "title=a: b http://x", "-metadata:s:a:0", "language=eng", "-movflags", "+faststart"},
        {"-x264-params", "keyint=60:scenecut=0", "-noautorotate", "-b:v", "2M"},
        {"-x265-params", "log-level=none:bframes=2"},
        // Filters that could open files, used without doing so.
        {"-vf", "drawtext=text='file=x\\:y':x=10,metadata=mode=print:key=lavfi.scene_score"},
        {"-af", "ametadata=print:lavfi.r128.I", "-vf", "[in]drawtext@t=fontfile=:text=hi[out]"},
        {"-metadata", "comment=drawtext=textfile=x"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c), "") << ::testing::PrintToString(c);
}

TEST(RawArgs, FfmpegExtrasThatAreRefused) {
    // The prefix and the exact sentences expected below are English, so the language has to be set
    // before the first refusal is built.
    i18n::set_current(i18n::Lang::En);
    // `why` is not compared with anything. It is printed when a row fails, to say which kind of
    // argument got through.
    struct Case {
        Args extra;
        const char* why;
    };
    // Several rows mirror an accepted list above: `log-level=none:bframes=2` passes for
    // `-x265-params` while `log-level=none:csv=c.csv` does not, so the check has to read the keys
    // inside a value and not just the option. `CQMFILE` shows that capitals don't hide a key, and
    // `-x264-params:v` that a stream suffix doesn't hide an option. For filters, quotes,
    // backslashes, spaces and `@` labels have to be undone before names are compared.
    const Case cases[] = {
        {{"-t", "1", "-f", "mp4", "/elsewhere/x.mp4"}, "a second output file"},
        {{"-an", "x.mp4"}, "a file name after a flag"},
        {{"-"}, "standard output as an output"},
        {{"-t"}, "an option whose value would be our own output's name"},
        {{"-i", "/etc/passwd"}, "another input"},
        {{"-f", "lavfi", "-i", "testsrc"}, "another input after a format"},
        {{"-vf", "movie=/etc/hosts[m];[in][m]overlay"}, "a filter that opens a file"},
        {{"-filter_complex", "amovie=x.wav"}, "a filter that opens a file"},
        {{"-/vf", "graph.txt"}, "an option value read from a file"},
        {{"-filter_script:v", "graph.txt"}, "a filter graph read from a file"},
        {{"-passlogfile", "pass"}, "a log file of its own"},
        {{"-pass", "1"}, "a two-pass log beside the tool"},
        {{"-x264-params", "keyint=60:dump-yuv=y.yuv"}, "an encoder dump"},
        {{"-x264opts", "stats=s.log"}, "an encoder statistics file"},
        {{"-x264-params:v", "qpfile=q.txt"}, "an encoder quantiser file"},
        {{"-x264-params", "CQMFILE=m.cfg"}, "an encoder matrix file"},
        {{"-x265-params", "log-level=none:csv=c.csv"}, "an encoder statistics file"},
        {{"-x265-params", "analysis-save=a.dat"}, "an encoder analysis file"},
        {{"-x264-params", "pass=1"}, "an encoder pass writing its log beside it"},
        {{"-vstats_file", "v.log"}, "a statistics file"},
        {{"-progress", "p.txt"}, "a progress file"},
        {{"-metadata", "title=x", "-attach", "font.ttf"}, "an attachment read from a file"},
        {{"-f", "tee"}, "a muxer writing more files"},
        {{"-f", "segment", "-segment_time", "1"}, "a muxer writing more files"},
        {{"-hls_segment_filename", "/tmp/seg%d.ts"}, "an absolute path in a value"},
        {{"-hls_segment_filename", "../seg%d.ts"}, "a path going up"},
        {{"-metadata", "concat:a|b"}, "a protocol prefix"},
        {{"-c:v", "http://example.com/x"}, "a protocol prefix"},
        {{"-fpre", "x.ffpreset"}, "a preset file"},
        // Filter options that ffmpeg opens as files, however the graph spells them.
        {{"-vf", "metadata=mode=print:file=x.txt"}, "a filter writing a file"},
        {{"-af", "ametadata=mode=print:file=out"}, "a filter writing a file"},
        {{"-lavfi", "[0:a]ametadata=print:k:v:same_str:1:log.txt"}, "a file option given by its place"},
        {{"-vf", "drawtext=textfile=etc/hostname"}, "a filter reading a file into the picture"},
        {{"-vf", "drawtext=font.ttf"}, "a font file given by its place"},
        {{"-vf", "scale=iw/2:-2 , drawtext@a = text=x : textfile = x"}, "spaces and a label around the option"},
        {{"-vf", "drawtext=text=a\\:b:textfile=x"}, "an escaped separator before the file option"},
        {{"-filter:v", "drawtext='textfile=x'"}, "quoted options"},
        {{"-vf", "dr\\awtext=textf\\ile=x"}, "escaped letters in the names"},
        {{"-vf", "sendcmd=f=cmds.txt,drawtext=text=x"}, "a command file"},
        {{"-vf", "sendcmd=c='0 drawtext reinit textfile=x',drawtext=text=x"}, "commands that set a file option"},
        {{"-filter_complex", "subtitles=x.srt"}, "a subtitle file given by its place"},
        {{"-vf", "lut3d=file=x.cube"}, "a colour table file"},
        {{"-vf", "zmq"}, "a filter that listens on the network"},
        {{"-af", "ladspa=f=x.so"}, "a filter that loads a library"},
        {{"-vf", "psnr=stats_file=x.log"}, "a statistics file"},
    };
    // One assertion covers both failures: an accepted list gives "", which lacks the prefix just
    // as a wrong sentence would.
    for (const auto& c : cases) {
        auto text = refused(c.extra);
        EXPECT_TRUE(text.starts_with("Tool argument not allowed: ")) << c.why << ": " << text;
    }
    // The message names the option and not its value, so `/etc/passwd` does not appear in it.
    EXPECT_EQ(refused({"-i", "/etc/passwd"}), "Tool argument not allowed: -i");
    // `1` is consumed as the value of `-t`, so the stray path is the first word left with no
    // option to belong to, and it is the one named.
    EXPECT_EQ(refused({"-t", "1", "/elsewhere/x.mp4"}), "Tool argument not allowed: /elsewhere/x.mp4");
    // Without this, English would stay current for tests that run later in the same process.
    i18n::set_current(i18n::Lang::ZhCN);
}

TEST(RawArgs, ProtocolsAndPathsLeavingTheFolder) {
    // A protocol is at least two characters before the first colon: `ab:` counts but `c:` below
    // does not. Plus, dot and dash may appear in it, as in `a+b.c-d:x`.
    for (const char* yes : {"http://a", "file:x", "concat:a|b", "ab:", "a+b.c-d:x"})
        EXPECT_TRUE(args::has_protocol(yes)) << yes;
    // What stands before the first colon decides. A leading digit rules out times such as
    // `00:00:01`, which `-ss` needs, and `=`, a space or nothing at all rule out the others.
    for (const char* no : {"c:", "1:2", "00:00:01", "title=a:b", "", "plain", "a b:c", ":x"})
        EXPECT_FALSE(args::has_protocol(no)) << no;
    // `..` counts wherever it is a whole path component. `a/../b` is refused although it would
    // resolve to `b`, because the path is judged as written.
    for (const char* yes : {"/x", "~/x", "..", "../x", "a/../b", "a/.."}) EXPECT_TRUE(args::leaves_folder(yes)) << yes;
    // Dots that are only part of a name, as in `..x` or `a/..b`, are no step upwards.
    for (const char* no : {"x", "a/b", "..x", "x..", "a/..b", "scale=iw/2"}) EXPECT_FALSE(args::leaves_folder(no)) << no;
}

// yt-dlp and aria2c read any unambiguous prefix of a long option as the option itself, and
// yt-dlp expands environment variables in output names.
TEST(RawArgs, EngineArgumentsJudgedByWhatTheToolReads) {
    // Some short options mean different things to the two tools, and both readings must pass. `-x`
    // is a plain flag for yt-dlp and takes a number for aria2c, so `-x --audio-format` and `-x 4`
    // are both fine. In `--password -x` the second word is a value, however much it looks like an
    // option. A `$` with no name after it, as in `price $.%(ext)s`, expands to nothing and is
    // allowed.
    const Args pass[] = {
        {},
        {"-f", "bestvideo+bestaudio/best", "--merge-output-format", "mkv"},
        {"-o", "%(title)s.%(ext)s", "--paths", "home:sub", "-P", "temp:tmp"},
        {"--output=%(id)s/%(title)s.%(ext)s", "-o", "thumbnail:%(title)s.%(ext)s", "-o", "price $.%(ext)s"},
        {"--netrc", "--print", "title", "--no-exec", "--no-cookies", "--log-level=debug"},
        {"-x", "--audio-format", "mp3", "-N", "4", "-fbestaudio", "-s16", "-k"},
        {"-o", "name.mp4", "--max-connection-per-server=4", "-x", "4", "-k1M", "--split", "4"},
        {"--referer", "https://example.org/", "--proxy", "socks5://127.0.0.1:9050", "-p", "a b/c.d"},
        {"--replace-in-metadata", "title", "a", "b", "-S", "res,ext", "--password", "-x"},
    };
    for (const auto& c : pass) EXPECT_EQ(args::engine_refusal(c), std::nullopt) << ::testing::PrintToString(c);

    // Values are checked in each spelling the tools accept: as the next word, after `=`, glued to
    // the letter as in `-o/etc/x`, or at the end of a cluster. In `-xo/etc/x`, `x` is a flag and
    // `o` takes the rest as its value. A word that no option consumes is refused as an extra link,
    // which is why `--continue /tmp/x` fails: `--continue` does not take the next word.
    const Args refused_lists[] = {
        {"--use-postp", "Exec:exec_cmd=touch X"},
        {"--config-loc", "/tmp/c"},
        {"--batch-f", "/etc/passwd"},
        {"--load-info", "x.json"},
        {"--postprocessor-ar", "ffmpeg:-i /etc/passwd"},
        {"--external-downloader-a", "x"},
        {"--exec-before", "sh"},
        {"--on-download-comp=sh"},
        {"--alias", "x", "--exec {}"},
        {"--print-to", "title", "/tmp/x"},
        {"--netrc-c", "cat"},
        {"-o", "$HOME/x.%(ext)s"},
        {"--output=${HOME}/x"},
        {"-P", "home:$XDG_DATA_HOME"},
        {"-o", "/etc/x"},
        {"-o/etc/x"},
        {"-xo/etc/x"},
        {"-o", "thumbnail:../x"},
        {"--paths=../../x"},
        {"--out=/tmp/x"},
        {"--out", "../x"},
        {"--outp", "~/x"},
        {"--dir=/tmp"},
        {"--di", "/tmp"},
        {"-d/tmp"},
        {"-d", "/tmp"},
        {"--log=/home/u/.bashrc"},
        {"-l", "x.log"},
        {"--daemon"},
        {"--enable-rpc"},
        {"--save-sess=/tmp/s"},
        {"--upd"},
        // words that are no option: one more link or file, which aria2c may open as a torrent
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
        {"/tmp/x.torrent"},
        {"x.torrent"},
        {"ftp://127.0.0.1/x"},
        {"sftp://127.0.0.1/x"},
        {"--continue", "/tmp/x"},
        {"--no-playlist", "http://127.0.0.1/b"},
        {"-f", "best", "http://127.0.0.1/b"},
        {"--", "http://127.0.0.1/b"},
        {"-x", "/tmp/x.torrent"},
        {"-s", "magnet:?xt=urn:btih:x"},
        {"-k", "127.0.0.1/b"},
        {"--split", "example.org/b"},
        // aria2c as a BitTorrent or metalink client
        {"-Z"},
        {"--force-seq"},
        {"--enable-dht"},
        {"--enable-dht6=true"},
        {"--listen-port=6881"},
        {"--seed-time=0"},
        {"--follow-torrent=true"},
        {"--follow-metalink=mem"},
        {"--bt-enable-lpd=true"},
        {"--dht-listen-port=6881"},
        // files the job did not reserve, and files outside the save folder
        {"--out", "name.mp4"},
        {"--out=name.mp4"},
        {"--write-pages"},
        {"--rm-cache-dir"},
    };
    for (const auto& c : refused_lists) EXPECT_NE(args::engine_refusal(c), std::nullopt) << ::testing::PrintToString(c);
    // The result is the offending argument as it was typed, so the shortened `--use-postp` comes
    // back and not the full option name. The accepted `-f best` before it is skipped.
    EXPECT_EQ(args::engine_refusal({"-f", "best", "--use-postp", "x"}), "--use-postp");
}

}  // namespace

/*
 * Answers an MCP client's requests for prompts and resources: it lists the prompts and fills one
 * in, lists and reads the files in the shares folder, and recognises links to an item's subtitles.
 * The settings given to a call decide what is offered; when something is off, the lists come back
 * empty while prompt_get and read_share return an error. share_uri writes the links that
 * read_share later takes apart, so the two must agree on the encoding. For read_share and
 * cues_call an empty optional means that the link is not theirs, and the caller can try elsewhere.
 * cues_call only extracts the id and leaves the subtitles to its caller.
 */
#include "core/ai/mcp_prompts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/ai/agent.hpp"
#include "core/base/text.hpp"
#include "core/platform/beneath.hpp"

namespace fs = std::filesystem;

namespace mcp_prompts {
namespace {

// ---- The prompt table ----

struct Prompt {
    // Views into string literals, which live as long as the program. A client asks for a prompt by
    // its `name`, so changing one breaks requests that use the old name.
    std::string_view name, title, description;
    std::string_view text;   // "{target}" and "{goal}" are filled in
    // Only decides whether prompts_list offers the argument. The filling goes by "{goal}" in the
    // text, so flag and placeholder have to be kept in step.
    bool goal = false;       // takes the extra argument "goal"
};

constexpr std::string_view GOAL_DESCRIPTION =
    "What the clips are for, such as \u201cfunny moments\u201d or \u201cone clip per topic\u201d (optional)";

// The size must equal the number of entries: with a larger one, the spare entry would be listed as
// a prompt without a name, and a request that gives no name would find it. "{goal}" stands
// directly behind a word because its value brings its own leading space; with no goal the sentence
// simply ends in "short clips."
const std::array<Prompt, 4> PROMPTS{{
    {"analyze_shots", "Study the shots of a video",
     "Look at a video's key frames and transcript and describe how it is shot: framing, camera, light and color, "
     "composition and recurring visuals, with timestamps.",
     "Study how this video is shot. {target}\n"
     "\n"
     "Then describe, citing the time (mm:ss) of the frame or line each point comes from:\n"
     "- Shot sizes and framing (wide, medium, close-up; where subjects sit in the frame)\n"
     "- Camera position and angle in each frame\n"
     "- Light and color: time of day, contrast, palette, how it changes\n"
     "- Composition and recurring visual motifs\n"
     "\n"
     "Only describe what the frames and transcript show. The key frames are a handful of moments picked across the "
     "video, not neighbouring frames, so don't infer camera movement between them. You can't hear the audio or see "
     "every cut, so don't comment on music, sound design or exact cutting rhythm. Answer in the user's language."},
    {"structure", "Outline a video's structure",
     "Break a video into its parts with start and end times from the subtitles: how it opens, what each section "
     "does, how it ends.",
     "Outline the structure of this video. {target}\n"
     "\n"
     "Then give:\n"
     "- The opening: what happens in the first 30 seconds and how it gets attention\n"
     "- Each section with its start and end time (from the subtitle lines), a one-line summary and what it is there "
     "for\n"
     "- How it ends, and any call to action\n"
     "\n"
     "Use the subtitle timestamps for every time you give. Where there are no subtitles, say so instead of guessing. "
     "Answer in the user's language."},
    {"key_points", "Key points and quotes",
     "Summarize what a video says, with timestamps, and pick quotes worth keeping word for word.",
     "Summarize what this video says. {target}\n"
     "\n"
     "Then give:\n"
     "- The key points or arguments in order, each with the time it starts\n"
     "- 3 to 8 quotes worth keeping, word for word from the subtitles, each with its start and end time\n"
     "- Names, terms and numbers mentioned, with the time they come up\n"
     "\n"
     "Quote only lines that are in the subtitles. Answer in the user's language."},
    {"find_clips", "Find moments to clip",
     "Find self-contained moments that would work as short clips, with start and end times on subtitle line "
     "boundaries, ready to cut with trim.",
     "Find moments in this video that would work as short clips{goal}. {target}\n"
     "\n"
     "Then list 3 to 8 moments. For each one:\n"
     "- Start and end in seconds, taken from the start of the first subtitle line and the end of the last one, so no "
     "sentence is cut in half\n"
     "- Its length, and one line on why it works on its own\n"
     "\n"
     "Then ask the user which ones to cut. For the ones they pick, call trim with the item's asset_id, start and end "
     "(about half a second wider on each side). Answer in the user's language.",
     true},
}};

// Has to match the sentence in "find_clips" letter for letter. If only one of them is reworded,
// prompt_get no longer finds it, and the prompt keeps asking for trim while that tool is off.
constexpr std::string_view ASK_TO_CUT = "Then ask the user which ones to cut.";
// Repeats the sentence about the language, since the replaced tail contained it.
constexpr std::string_view ASK_WHICH = "Then ask the user which ones they want. Answer in the user's language.";

bool access_off(const config::Settings& s) { return !s.mcp_on; }
// Each prompt starts by having the model call share_video, so without that tool the prompts could
// not be followed.
bool share_off(const config::Settings& s) { return agent::tool_off(s, "share_video"); }

// The template's placeholders filled in one pass, so that a link or a goal that happens to
// hold "{goal}" or "{target}" is put in as it was given.
std::string fill(std::string_view text, std::string_view target, std::string_view goal) {
    constexpr std::string_view TARGET = "{target}", GOAL = "{goal}";
    std::string out;
    // Each step moves past a whole placeholder or copies one byte, so UTF-8 text passes through
    // unchanged. "clips{goal}. {target}" with goal " (fun)" and target "T" becomes "clips (fun).
    // T".
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with(TARGET)) {
            out += target;
            i += TARGET.size();
        } else if (text.substr(i).starts_with(GOAL)) {
            out += goal;
            i += GOAL.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// "{}" in each text stands for the id or the link.
std::string target_text(const std::optional<std::int64_t>& id, const std::string& url, bool cues_off) {
    // With get_cues off, the model is told to take the times from the transcript of share_video,
    // as the prompts ask for timestamps either way.
    std::string text;
    std::string fill;
    // The id wins when both an id and a link were given.
    if (id) {
        fill = std::to_string(*id);
        // The id fills each "{}": for item 7 the text reads "item 7" and "asset_id 7".
        text = cues_off ? "The video is item {} in the user's Klipso library. First call share_video with asset_id {} to "
                          "get its transcript (with times) and key frames (open the frame images)."
                        : "The video is item {} in the user's Klipso library. First call share_video with asset_id {} to "
                          "get its transcript and key frames (open the frame images), and get_cues with asset_id {} for "
                          "the subtitle lines with their times.";
    } else {
        fill = url;
        // No id is known before the download, so the text refers to the asset_id that share_video
        // returns.
        text = cues_off ? "The video is at {}. First call share_video with this url to download it and get its "
                          "transcript (with times) and key frames (open the frame images)."
                        : "The video is at {}. First call share_video with this url to download it and get its "
                          "transcript and key frames (open the frame images); it returns an asset_id, then call get_cues "
                          "with that asset_id for the subtitle lines with their times.";
    }
    // Filled from the end so that a link holding "{}" is put in as it stands.
    for (auto at = text.rfind("{}"); at != std::string::npos; at = at == 0 ? std::string::npos : text.rfind("{}", at - 1))
        text.replace(at, 2, fill);
    return text;
}

// Accepts the id as a number or as text, so 42 and " 42 " both give 42. A fraction, another type
// or an unsigned value too large for int64 counts as no id, which prompt_get treats like a missing
// one.
std::optional<std::int64_t> item_id(const json::Value& args) {
    const auto* v = json::at(args, {"asset_id"});
    if (!v) return std::nullopt;
    // is_number_integer also holds for unsigned values; without the second test a huge one would
    // wrap to a negative id.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX))
        return v->get<std::int64_t>();
    if (v->is_string()) return json::parse_integer(text::trim(v->get_ref<const std::string&>()));
    return std::nullopt;
}

json::Value argument(std::string_view name, std::string_view description) {
    json::Value a = json::Value::object();
    a["name"] = std::string(name);
    a["description"] = std::string(description);
    // One of asset_id and url is needed, which a flag on a single argument cannot say; prompt_get
    // checks it instead.
    a["required"] = false;
    return a;
}

// ---- Resources ----

struct Kind {
    std::string_view file, mime;
};
// Both the listing and the reading go by this table: a file added here is listed and can be read,
// and any other name in a share link is answered as not found.
constexpr std::array<Kind, 2> FILES{{{"context.md", "text/markdown"}, {"transcript.srt", "application/x-subrip"}}};
constexpr std::string_view SHARE_PREFIX = "klipso://share/";
constexpr std::string_view ASSET_PREFIX = "klipso://asset/";
// Limits the listing only, to at most 20 folders with 2 files each. read_share still finds older
// folders by their link.
constexpr std::size_t MAX_BUNDLES = 20;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes the id stands for; none when a "%" is not followed by a byte in hexadecimal. A
// "+" and one digit read as that digit too, as a number reader would take them.
std::optional<std::string> percent_decode(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (id[i] != '%') {
            out.push_back(id[i]);
            continue;
        }
        // Two characters must follow the "%": in "%41" the last index is 2 and fits the size 3,
        // while "%4" ends too early.
        if (i + 2 >= id.size()) return std::nullopt;
        const char a = id[i + 1], b = id[i + 2];
        int value;
        if (a == '+' && hex_digit(b) >= 0) value = hex_digit(b);
        else if (hex_digit(a) >= 0 && hex_digit(b) >= 0) value = hex_digit(a) * 16 + hex_digit(b);
        else return std::nullopt;
        // One escape gives one byte, and a character may need several, so whether the result is
        // UTF-8 can only be checked on the whole; read_share does that.
        out.push_back(static_cast<char>(value));
        // The loop's own step adds the third character of the escape.
        i += 2;
    }
    return out;
}

}  // namespace

Error not_found(std::string_view uri) { return {NOT_FOUND, "Resource not found: " + std::string(uri)}; }

// With access or share_video off the answer is an empty "prompts" array, still a valid reply, so a
// client sees no prompts and no error.
json::Value prompts_list(const config::Settings& settings) {
    json::Value list = json::Value::array();
    if (!access_off(settings) && !share_off(settings)) {
        for (const auto& p : PROMPTS) {
            json::Value args = json::Value::array();
            args.push_back(argument("asset_id", "ID of a library item (from library_query or search_cues). Give this or url"));
            args.push_back(argument("url", "Link to a video that isn't in the library yet. Give this or asset_id"));
            if (p.goal) args.push_back(argument("goal", GOAL_DESCRIPTION));
            json::Value entry = json::Value::object();
            entry["name"] = std::string(p.name);
            entry["title"] = std::string(p.title);
            entry["description"] = std::string(p.description);
            entry["arguments"] = std::move(args);
            list.push_back(std::move(entry));
        }
    }
    json::Value out = json::Value::object();
    out["prompts"] = std::move(list);
    return out;
}

// Checks the switches first, then the name, then the target, and returns the first problem as
// INVALID_PARAMS. After that the target sentence and the goal are built, put into the template,
// and the result is wrapped as a single user message.
Answer prompt_get(const config::Settings& settings, const json::Value& params) {
    if (access_off(settings)) return std::unexpected(Error{INVALID_PARAMS, "Klipso's AI access is turned off"});
    if (share_off(settings))
        return std::unexpected(Error{INVALID_PARAMS, "Prompts aren't available: share_video is turned off in Klipso"});
    // Stays empty when the name is missing or is not a string; no entry has an empty name, so that
    // ends as an unknown prompt.
    std::string name;
    if (const auto* n = json::at(params, {"name"}); n && n->is_string()) name = n->get<std::string>();
    const auto* prompt = std::find_if(PROMPTS.begin(), PROMPTS.end(), [&](const Prompt& p) { return p.name == name; });
    if (prompt == PROMPTS.end()) return std::unexpected(Error{INVALID_PARAMS, "Unknown prompt: " + name});

    json::Value args = json::Value::object();
    // Arguments that are missing or not an object count as none given, which leads to the request
    // for asset_id or url below.
    if (const auto* a = json::at(params, {"arguments"}); a && a->is_object()) args = *a;
    const bool cues_off = agent::tool_off(settings, "get_cues");
    const bool trim_off = agent::tool_off(settings, "trim");

    const auto id = item_id(args);
    std::string url;
    if (const auto* u = json::at(args, {"url"}); u && u->is_string()) url = std::string(text::trim(u->get_ref<const std::string&>()));
    // An asset_id that cannot be read counts as absent, so a url given beside it is still used.
    if (!id && url.empty()) return std::unexpected(Error{INVALID_PARAMS, "Give asset_id or url"});

    std::string goal;
    if (const auto* g = json::at(args, {"goal"}); g && g->is_string()) {
        auto trimmed = text::trim(g->get_ref<const std::string&>());
        // The leading space and the brackets belong to the value, so "funny moments" reads "short
        // clips (funny moments)." and a blank goal leaves nothing behind.
        if (!trimmed.empty()) goal = " (" + std::string(trimmed) + ")";
    }

    std::string text = fill(prompt->text, target_text(id, url, cues_off), goal);
    if (trim_off) {
        // Drops everything from that sentence to the end, including the instruction to call trim.
        // A text without the sentence stays as it is.
        if (auto at = text.find(ASK_TO_CUT); at != std::string::npos) text = text.substr(0, at) + std::string(ASK_WHICH);
    }

    json::Value content = json::Value::object();
    content["type"] = "text";
    content["text"] = std::move(text);
    json::Value message = json::Value::object();
    message["role"] = "user";
    message["content"] = std::move(content);
    json::Value out = json::Value::object();
    out["description"] = std::string(prompt->description);
    out["messages"] = json::Value::array({std::move(message)});
    return out;
}

// Letters, digits and "-._~" stay, and each other byte becomes "%" and two digits: folder "a b"
// gives "a%20b". A "/" would turn into "%2F", so the first plain slash after the prefix ends the
// folder. The file name is added as it stands and must need no encoding, as those in FILES do.
std::string share_uri(std::string_view folder, std::string_view file) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out(SHARE_PREFIX);
    // Has to be unsigned: where char is signed, a byte above 127 would be negative and c >> 4
    // would index before HEX.
    for (unsigned char c : folder) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    out.push_back('/');
    out += file;
    return out;
}

// Gathers the folders below `shares`, keeps the newest and gives one entry for each known file
// that exists in them. Nothing is opened here.
json::Value resources_list(const config::Settings& settings, const std::optional<config::Paths>& paths) {
    json::Value list = json::Value::array();
    json::Value out = json::Value::object();
    if (access_off(settings) || share_off(settings) || !paths) {
        out["resources"] = std::move(list);
        return out;
    }
    struct Bundle {
        std::string name;
        fs::path path;
        fs::file_time_type modified;
    };
    std::vector<Bundle> bundles;
    std::error_code ec;
    // A shares folder that is missing or cannot be read gives an empty list. increment is used in
    // place of ++ because it reports a failure through `ec`, which ends the loop, where ++ would
    // throw.
    for (fs::directory_iterator it(paths->shares, ec), end; !ec && it != end; it.increment(ec)) {
        // Separate from `ec`, which the loop condition tests: an entry that vanishes or cannot be
        // read is skipped without ending the listing.
        std::error_code e;
        const auto& path = it->path();
        auto name = path.filename().string();
        // Links to folders count: a bundle may have been moved and linked back.
        if (!fs::is_directory(path, e) || !text::is_utf8(name)) continue;
        auto modified = fs::last_write_time(path, e);
        if (e) continue;
        bundles.push_back({std::move(name), path, modified});
    }
    // Sorting has to come before the cut, so that the folders dropped are the oldest.
    std::stable_sort(bundles.begin(), bundles.end(), [](const Bundle& a, const Bundle& b) { return a.modified > b.modified; });
    if (bundles.size() > MAX_BUNDLES) bundles.resize(MAX_BUNDLES);

    for (const auto& b : bundles) {
        const auto cut = b.name.find('-');
        // The title is what follows the first hyphen: "12-My-trip" gives "My-trip". A name without
        // a hyphen is used whole.
        const std::string title = cut == std::string::npos ? b.name : b.name.substr(cut + 1);
        for (const auto& kind : FILES) {
            std::error_code e;
            // A folder without subtitles thus lists only its context.md.
            if (!fs::is_regular_file(b.path / kind.file, e)) continue;
            json::Value r = json::Value::object();
            r["uri"] = share_uri(b.name, kind.file);
            r["name"] = b.name + "/" + std::string(kind.file);
            r["title"] = title + " \u00b7 " + std::string(kind.file);
            r["mimeType"] = std::string(kind.mime);
            r["description"] = "Material Klipso prepared when this video was sent to AI (share_video)";
            list.push_back(std::move(r));
        }
    }
    out["resources"] = std::move(list);
    return out;
}

// Depends on get_cues and not on share_video, as the link leads to subtitles. The form given here
// is the one cues_call takes apart.
json::Value templates_list(const config::Settings& settings) {
    json::Value list = json::Value::array();
    if (!access_off(settings) && !agent::tool_off(settings, "get_cues")) {
        json::Value t = json::Value::object();
        t["uriTemplate"] = "klipso://asset/{asset_id}/cues";
        t["name"] = "cues";
        t["title"] = "Timed subtitles of a library item";
        t["mimeType"] = "application/json";
        t["description"] = "Subtitle lines with start and end times in seconds (the same as the get_cues tool)";
        list.push_back(std::move(t));
    }
    json::Value out = json::Value::object();
    out["resourceTemplates"] = std::move(list);
    return out;
}

std::optional<Answer> read_share(const config::Settings& settings, const std::optional<config::Paths>& paths,
                                 std::string_view uri) {
    // Tested before the switches, so that a link of another kind is passed on and not answered
    // with an error about sharing.
    if (!uri.starts_with(SHARE_PREFIX)) return std::nullopt;
    if (access_off(settings)) return std::unexpected(Error{INVALID_PARAMS, "Klipso's AI access is turned off"});
    if (share_off(settings))
        return std::unexpected(Error{INVALID_PARAMS, "Not available: share_video is turned off in Klipso"});
    // One answer for each way in which the link leads to nothing, from an unknown file name to a
    // folder that is gone.
    const auto missing = std::unexpected(not_found(uri));
    if (!paths) return missing;
    const auto rest = uri.substr(SHARE_PREFIX.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return missing;
    // Any further slash ends up in `file`, so "a/b/context.md" looks for a file named
    // "b/context.md", which FILES does not have.
    const auto file = rest.substr(slash + 1);
    const auto* kind = std::find_if(FILES.begin(), FILES.end(), [&](const Kind& k) { return k.file == file; });
    if (kind == FILES.end()) return missing;
    const auto id = percent_decode(rest.substr(0, slash));
    // resources_list leaves out folder names that are not UTF-8, so no listed link is lost here.
    if (!id || !text::is_utf8(*id)) return missing;

    // Only an entry that is really there is used, never the id itself: ".." or an encoded "/"
    // names no entry.
    std::optional<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(paths->shares, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string() == *id) {
            found = *id;
            break;
        }
    // Also reached when the shares folder itself could not be opened, since the loop then does not
    // run.
    if (!found) return missing;

    // Opened below the shares folder without following any link and without waiting on a
    // FIFO; the checks then hold for the very file that is read.
    platform::SizedFd opened;
    try {
        opened = platform::open_beneath_sized(paths->shares, fs::path(*found) / std::string(file), platform::Links::Refused);
    } catch (const std::exception&) {
        return missing;
    }
    // Refused by the measured size before any byte is read, so a large file does not fill memory.
    // A file of exactly MAX_READ bytes is still allowed.
    if (opened.size > MAX_READ)
        return std::unexpected(Error{INTERNAL, "The file is too large to read as a resource"});
    std::string bytes;
    try {
        // One byte more than allowed tells a file that grew since it was measured.
        bytes = platform::read_at(opened.fd, 0, static_cast<std::size_t>(MAX_READ + 1));
    } catch (const std::exception& e) {
        return std::unexpected(Error{INTERNAL, e.what()});
    }
    if (bytes.size() > MAX_READ) return std::unexpected(Error{INTERNAL, "The file is too large to read as a resource"});
    // The text goes out inside JSON, which has to be UTF-8.
    if (!text::is_utf8(bytes)) return std::unexpected(Error{INTERNAL, "The file is not valid UTF-8 text"});

    json::Value content = json::Value::object();
    // The link is returned as the client wrote it, even where share_uri would encode the same
    // folder differently.
    content["uri"] = std::string(uri);
    content["mimeType"] = std::string(kind->mime);
    content["text"] = std::move(bytes);
    json::Value out = json::Value::object();
    out["contents"] = json::Value::array({std::move(content)});
    return out;
}

std::optional<std::expected<std::int64_t, Error>> cues_call(std::string_view uri) {
    if (!uri.starts_with(ASSET_PREFIX)) return std::nullopt;
    constexpr std::string_view SUFFIX = "/cues";
    const auto rest = uri.substr(ASSET_PREFIX.size());
    if (rest.size() <= SUFFIX.size() || !rest.ends_with(SUFFIX)) return std::unexpected(not_found(uri));
    auto id = json::parse_integer(rest.substr(0, rest.size() - SUFFIX.size()));
    if (!id) return std::unexpected(not_found(uri));
    return *id;
}

}  // namespace mcp_prompts

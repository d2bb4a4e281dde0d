/*
 * Cuts chosen time ranges out of library items and returns one clip. Each line is first resolved
 * to its item and checked, so a bad line stops the job before any cutting starts. A single line is
 * trimmed straight to its result; several are trimmed into a scratch folder and then joined in the
 * order given.
 */
#include "core/media/ffmpeg/cut_lines.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/model/config.hpp"
#include "core/media/ffmpeg/join.hpp"
#include "core/media/ffmpeg/commands.hpp"
#include "core/tools/tasks.hpp"
#include "core/media/ffmpeg/trim.hpp"
#include "core/base/i18n.hpp"
#include "core/store/library.hpp"

namespace subtitle {

namespace fs = std::filesystem;

LineCut read_line_cut(const json::Reader& reader) {
    LineCut cut;
    if (reader.value().is_array()) {
        const auto n = reader.size();
        if (n != 3) reader.fail(fmt::format("invalid length {}, expected struct LineCut with 3 elements", n));
        cut.id = reader.at(0).i64();
        cut.start = reader.at(1).number();
        cut.end = reader.at(2).number();
        return cut;
    }
    reader.object("struct LineCut");
    auto id = reader.need("id");
    // An id written as a float, such as 3.0, is reported as a type error instead of being
    // converted.
    if (id.value().is_number_float()) id.fail_type("i64");
    cut.id = id.i64();
    cut.start = reader.need("start").number();
    cut.end = reader.need("end").number();
    return cut;
}

fs::path cut_lines(std::stop_token stop, library::Library& library, const tools::Toolbox& toolbox,
                   const config::Paths& paths, const std::vector<LineCut>& lines,
                   const std::function<void(double)>& progress) {
    if (lines.empty()) throw errors::Error(i18n::text("没有选句子"));
    std::vector<library::Asset> items;
    for (const auto& line : lines) {
        auto item = library.get(line.id);
        if (!item) throw errors::Error(i18n::text("找不到这个素材，可能已经从素材库里移除了"));
        if (!item->exists) throw errors::Error(i18n::fill("「{title}」的文件已经不在了", {{"title", item->title}}));
        // Written as a negated comparison so that a NaN time is rejected as well.
        if (!(line.end > line.start)) throw errors::Error(i18n::text("结束时间要晚于开始时间"));
        // One push per line keeps items[i] paired with lines[i], which the cutting loop relies on.
        items.push_back(std::move(*item));
    }
    auto opts_of = [](const LineCut& line) {
        ffmpeg::TrimOpts o;
        // A line from 0.4 to 2.5 is cut from 0.0 to 3.5: the margin before it stops at the start
        // of the file.
        o.start = std::max(line.start - 1.0, 0.0);
        o.end = line.end + 1.0;
        o.precise = true;
        return o;
    };
    if (lines.size() == 1)
        return ffmpeg::trim(stop, toolbox, items[0].path, opts_of(lines[0]), std::nullopt, {}, progress);

    // This check follows the single-line return, so one line of an audio item can still be cut.
    for (const auto& item : items)
        if (item.type != "video") throw errors::Error(i18n::text("拼成一段只支持视频；声音可以一句一句剪"));

    // Holds the pieces and must stay alive until concat has read them.
    const auto scratch = tasks::Scratch::folder(paths.work, "cut-lines-");
    std::vector<fs::path> pieces;
    const double n = static_cast<double>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Cutting fills the first 0.7 of the progress in equal shares. Halfway through the second
        // of two lines it reports 0.7 * 1.5 / 2 = 0.525.
        pieces.push_back(ffmpeg::trim(stop, toolbox, items[i].path, opts_of(lines[i]), scratch.path(), {},
                                      [&](double f) { progress(0.7 * (static_cast<double>(i) + f) / n); }));
    }
    const auto& first = items[0].path;
    // A bare file name has no parent folder; the clip then goes to the videos folder.
    const fs::path folder = first.has_parent_path() ? first.parent_path() : paths.videos;
    return ffmpeg::concat(stop, toolbox, pieces, folder, [&](double f) { progress(0.7 + 0.3 * f); });
}

}  // namespace subtitle

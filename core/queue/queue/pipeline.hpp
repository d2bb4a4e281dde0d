// The pipeline, a part of the queue: one run of a job from its credentials and probing through
// the engine to the steps after the download. The scheduler starts it through
// `Services::pipeline`; only the queue's own sources and tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/model/config.hpp"
#include "core/model/model.hpp"
#include "core/queue/queue.hpp"
#include "core/sites/login.hpp"

namespace queue {

// The engine context of one run of the job: copies of the tool box, paths and settings, the
// shared HTTP client, the job's handle, no credentials, the job's recording stop as
// `cancel` and its cancellation as `drop` (tokens nothing fires when the job does not run).
[[nodiscard]] engine::Ctx ctx(const Core& core, std::uint64_t id);
// The credentials of the job's download (see `auth_for_url`); a browser is named only for
// a yt-dlp job.
[[nodiscard]] login::Auth auth_for(const Core& core, const model::Job& job, bool wants_login,
                                   std::stop_token stop = {});
// The credentials of a link: the extension's cookies, a stored in-app sign-in or the user's
// browser, as the sign-in plan says. Never fails: every problem gives empty credentials.
[[nodiscard]] login::Auth auth_for_url(const Core& core, std::string_view link, std::optional<std::string_view> page,
                                       const std::vector<login::Cookie>& cookies,
                                       std::optional<std::string_view> user_agent, bool youtube_ok, bool browser_ok,
                                       std::stop_token stop = {});
// Logs where carried credentials came from; the first YouTube sign-in ever used also sends
// the "youtube_login" notice.
void note_auth(const Core& core, engine::JobHandle& job, const login::Auth& auth, const model::Job& snapshot);
// One run of a job from probing to the library, or to a pause for a choice of entries.
// Throws the run's failure; errors::Cancelled when the run was abandoned.
void pipeline(const Core& core, std::uint64_t id, const Run& run);
// Cuts the run's section out of a whole download; answers the file to keep (the cut, or
// the whole file when the section had to be given up). Throws when the start lies beyond
// the end (the download is removed then) or the file cannot be probed.
[[nodiscard]] std::filesystem::path cut_section(const Core& core, engine::JobHandle& job,
                                                const std::filesystem::path& file, const model::Section& section,
                                                std::stop_token stop = {});

// Where a download of this kind of media is saved: the request's folder, else the "saveDir"
// setting, else the default save folder of the kind ("audio", "image"; videos for the rest).
[[nodiscard]] std::filesystem::path save_folder(const model::AddRequest& request, const config::Settings& settings,
                                                const config::Paths& paths, std::string_view kind);
// The HLS variant a quality text names: its exact label, else the first (best first) whose
// height is at most the number in the text, else the last. None for no, "最高可用" or an
// unreadable text: the user picks then.
[[nodiscard]] std::optional<std::size_t> variant_for(const std::vector<model::Variant>& variants,
                                                     std::optional<std::string_view> quality);

}  // namespace queue

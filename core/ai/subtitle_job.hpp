// The subtitle operations that need the core, the sign-in data or the language model:
// translating cues with the user's model, and sign-in for site-track downloads. The text
// formats and site tracks they build on are in core/media/subtitle.hpp.
#pragma once

#include <stop_token>
#include <string_view>
#include <vector>

#include "core/ai/llm.hpp"
#include "core/media/subtitle.hpp"

namespace queue {
class Core;
}
namespace login {
struct Auth;
}

namespace subtitle {

// The login arguments of `fetch_one` for the login data of one download: a fresh cookie file
// for each attempt. None (no arguments at all) when it has neither cookies nor a browser.
[[nodiscard]] LoginFn login_for(const login::Auth& auth);

// The cues with their texts translated into `target` by the model of the settings; times and
// order unchanged. Throws the settings' own text when the model's address or name is blank
// (even for no cues).
[[nodiscard]] std::vector<Cue> translate(const queue::Core& core, const std::vector<Cue>& cues,
                                         std::string_view target, std::stop_token stop = {});

// The translation itself: 40 numbered lines per request, one request at a time. A line the
// model leaves out keeps its original text; any failed request fails the whole translation.
[[nodiscard]] std::vector<Cue> translate_with(const http::Client& client, const llm::Llm& model,
                                              const std::vector<Cue>& cues, std::string_view target,
                                              std::stop_token stop = {});

}  // namespace subtitle

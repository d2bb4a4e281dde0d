// The yt-dlp download engine: the rules that read its failures.
#pragma once

#include "core/base/errors.hpp"

namespace engine::ytdlp {

// A YouTube failure that is often transient, so other player clients are worth a try: false
// for "tool"; otherwise whether the raw text names a known passing error.
[[nodiscard]] bool youtube_flaky(const errors::Failure& failure);

}  // namespace engine::ytdlp

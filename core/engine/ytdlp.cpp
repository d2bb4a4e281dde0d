#include "core/engine/ytdlp.hpp"

#include "core/tools/failures.hpp"

namespace engine::ytdlp {

// The rule lives with failure classification, where the engine updater's self-test (a lower
// layer) reads it too.
bool youtube_flaky(const errors::Failure& failure) { return errors::youtube_flaky(failure); }

}  // namespace engine::ytdlp

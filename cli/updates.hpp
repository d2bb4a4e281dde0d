// The commands that check and update the download engine.
#pragma once

#include "cli/cli.hpp"
#include "core/tools/updater.hpp"

namespace klipso {

// The release feed and test video of `options` serve tests; users get the public ones.
[[nodiscard]] int update(Args args, const updater::Options& options = {});
[[nodiscard]] int engine(Args args, const updater::Options& options = {});

}  // namespace klipso

// The H.264 encoder choice: whether a hardware encoder of this machine can take libx264's
// place, how a libx264 argument list is rewritten for it, and the process-wide cache of that
// answer per ffmpeg program (with the rule that turns hardware off after repeated failures).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools {
class Toolbox;
}

namespace ffmpeg {

using Args = std::vector<std::string>;

// A hardware H.264 encoder kind; an absent choice means libx264.
struct Hw {
    enum class Kind : std::uint8_t { VideoToolbox, Nvenc, Qsv, Amf, Vaapi };
    Kind kind = Kind::VideoToolbox;
    std::string device;  // Vaapi only: the render node handed to "-vaapi_device"

    // The kinds to try on this machine, in order of preference: VA-API on the first render
    // node, then NVENC, then Quick Sync.
    [[nodiscard]] static std::vector<Hw> candidates();
    [[nodiscard]] std::string_view encoder() const noexcept;
    friend bool operator==(const Hw&, const Hw&) = default;
};

// True when some "-c:v" is directly followed by "libx264".
[[nodiscard]] bool uses_x264(const Args& args) noexcept;

// The (input side, output side) pair that runs the same libx264 job on `hw`; none when the
// output side does not encode with libx264 (or, for VA-API, uses "-filter_complex").
[[nodiscard]] std::optional<std::pair<Args, Args>> hw_args(const Hw& hw, const Args& input, const Args& output);

// The hardware encoder to use with the tool box's ffmpeg, probed once per program path and
// process. Never fails: every problem means libx264. A stop request ends a probe without
// caching anything.
[[nodiscard]] std::optional<Hw> video_encoder(const tools::Toolbox& toolbox, std::stop_token stop = {});
// The first candidate that passes a three-frame trial encode, or none.
[[nodiscard]] std::optional<Hw> probe_hw(const tools::Toolbox& toolbox, std::stop_token stop = {});

// One hardware-encode failure of this ffmpeg; the second in a row turns hardware off.
void hw_failed(const tools::Toolbox& toolbox);
// A hardware encode succeeded: failures in a row start again from zero.
void hw_ok(const tools::Toolbox& toolbox);

}  // namespace ffmpeg

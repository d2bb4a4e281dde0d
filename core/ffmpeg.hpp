// Media processing with ffmpeg and ffprobe: every ffmpeg and ffprobe run of the system.
// The module lives in core/ffmpeg/, split by concern; this header gathers it.
#pragma once

#include "core/ffmpeg/burn.hpp"
#include "core/ffmpeg/convert.hpp"
#include "core/ffmpeg/cut_lines.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/ffmpeg/frames.hpp"
#include "core/ffmpeg/join.hpp"
#include "core/ffmpeg/probe.hpp"
#include "core/ffmpeg/run.hpp"
#include "core/ffmpeg/tidy.hpp"
#include "core/ffmpeg/trim.hpp"

// Media processing with ffmpeg and ffprobe: every ffmpeg and ffprobe run of the system.
// The module lives in core/media/ffmpeg/, split by concern; this header gathers it, and is the only
// one of them that other modules include.
#pragma once

#include "core/media/ffmpeg/burn.hpp"
#include "core/media/ffmpeg/convert.hpp"
#include "core/media/ffmpeg/cut_lines.hpp"
#include "core/media/ffmpeg/encoder.hpp"
#include "core/media/ffmpeg/frames.hpp"
#include "core/media/ffmpeg/join.hpp"
#include "core/media/ffmpeg/probe.hpp"
#include "core/media/ffmpeg/run.hpp"
#include "core/media/ffmpeg/tidy.hpp"
#include "core/media/ffmpeg/trim.hpp"

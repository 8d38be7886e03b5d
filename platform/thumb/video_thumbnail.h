// Thumbnails of videos: one frame read with the FFmpeg libraries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode_deadline.h"
#include "input_file.h"
#include "platform/config/config.h"
#include "output_format.h"
#include "result.h"

namespace thumb {

// Clips shorter than this give their first frame; longer ones the keyframe
// at or before a tenth of their duration, past any black opening.
inline constexpr double kShortClipSeconds = 2.0;

struct VideoFrame {
    std::vector<uint8_t> rgb;  // 8-bit RGB, rows without padding
    int width = 0;             // fitted to the box in display pixels (the sample aspect ratio applied)
    int height = 0;
    int orientation = 1;  // the stream's display matrix as an EXIF orientation: a turn and a mirror
};

// The frame that stands for a video file: the extension's demuxer only (the
// MP4/QuickTime one or the Matroska/WebM one, never a playlist, concat or
// image-sequence reader), reading only through the file's descriptor and
// refusing every other file the container names, an allowed codec in one
// thread, the header's size checked against limits.maxVideoPixels, and the
// whole read stopped at the deadline; scaled to fit a box x box square
// (never enlarged). The signature is not looked at here.
Result<VideoFrame> DecodeRepresentativeFrame(const InputFile& file, int box, const cfg::DecoderLimits& limits,
                                             const Deadline& deadline);

// That frame as a thumbnail in format fitting a box x box square, turned upright
// by the display matrix and then by rotation degrees clockwise; refused
// when the signature is not that of the extension's container.
Result<std::string> MakeVideoThumbnail(const InputFile& file, int box, int rotation, const cfg::DecoderLimits& limits,
                                       const Deadline& deadline, OutputFormat format = OutputFormat::Jpeg);

}  // namespace thumb

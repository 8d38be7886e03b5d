// PNG decoded with libspng (the rows of a plain one with ISA-L's inflate)
// and shrunk while its rows arrive, so that a large picture is never held
// whole.
#pragma once

#include <optional>

#include "decode_deadline.h"
#include "input_file.h"
#include "platform/config/config.h"
#include "raster.h"
#include "result.h"

namespace thumb {

// The integer factor a side of longerSide pixels is averaged down by while
// it decodes, leaving at least twice the box for the final Lanczos-3 resize.
int PngShrinkFor(int longerSide, int box);

// Decodes file (signature already matched), after checking its header
// against limits, into 8-bit RGB averaged down by PngShrinkFor, with any
// transparency laid on white (averaging colours laid on white equals laying
// the average of the premultiplied colours on white). Interlaced files are
// decoded whole first, within limits.maxInterlacedPixels; orientation is
// set to the one an eXIf chunk records (1 without one). nullopt for the
// files left to libvips: those with a colour profile other than sRGB. A file
// whose data cannot be decoded or that ends early is Undecodable; a wrong
// checksum over intact data is not.
// Where the rows of a plain PNG (not interlaced, 8-bit truecolour, with or
// without alpha) come from: the faster reader of png_rows.h, or libspng as
// every other PNG's do (for comparing the two).
enum class PngRowSource { Fastest, Libspng };

std::optional<Result<Raster>> DecodePngForBox(const InputFile& file, int box, const cfg::DecoderLimits& limits,
                                              const Deadline& deadline, int& orientation,
                                              PngRowSource rows = PngRowSource::Fastest);

}  // namespace thumb

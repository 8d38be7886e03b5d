// What the decoding libraries say (libvips and, through it, libtiff, libpng,
// libheif...; FFmpeg) while a thumbnail is made: kept, not printed, and
// logged as one bounded line per thumbnail. A crafted file can make a
// library warn thousands of times; the log gets one line either way.
#pragma once

#include <string>

namespace thumb {

// Routes the libraries' messages here; once per process, with the libraries'
// own initialisation.
void CaptureDecoderMessages();

// The messages since the last call: how many, and the first (cut short).
struct DecoderMessages {
    int count = 0;
    std::string first;
};
DecoderMessages TakeDecoderMessages();

}  // namespace thumb

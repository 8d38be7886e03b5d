// The encodings a thumbnail is served in, chosen by what the browser accepts.
#pragma once

#include <string_view>

namespace thumb {

enum class OutputFormat { Jpeg, WebP };

// WebP when the request's Accept header names image/webp with a quality
// above 0; JPEG otherwise, for a missing header and for wildcards, since
// browsers that cannot show WebP send "*/*" too.
OutputFormat OutputFormatForAccept(std::string_view accept);

// The format of this request, from the variable HTTP_ACCEPT in which the
// server hands the visitor's Accept header to the request's process.
OutputFormat OutputFormatOfRequest();

const char* ContentTypeOf(OutputFormat format);

}  // namespace thumb

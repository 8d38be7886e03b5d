// One thumbnail reply written to standard output, with the reason when it
// was not: what ThumbManager does for a module, and what warming the cache
// counts by reason.
#pragma once

#include <string>

#include "result.h"

namespace thumb {

struct ThumbnailOutcome {
    bool written = false;
    // Not written: refused now for refusal, or refused on an earlier try
    // and remembered by the cache (refusal unknown then).
    bool remembered = false;
    Refusal refusal = Refusal::Internal;
};

// filePath: the file resolution handed out; userName: the owner whose cache
// holds the thumbnail; rotate: degrees clockwise; sizeName: a name
// BoxForSizeName knows (any other is refused as Internal).
ThumbnailOutcome WriteThumbnail(const std::string& filePath, const std::string& userName, int rotate, bool isVideo,
                                const char* sizeName);

}  // namespace thumb

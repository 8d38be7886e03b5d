// One thumbnail reply written to standard output, with the reason when it
// was not: what ThumbManager does for a module, and what warming the cache
// counts by reason.
#pragma once

#include <string>

#include "result.h"

namespace thumb {

struct ThumbnailOutcome {
    bool written = false;
    // Written and in the owner's cache: a hit, or an entry just stored (not
    // when the cache folder is unusable or the disk is below its floor).
    bool cached = false;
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

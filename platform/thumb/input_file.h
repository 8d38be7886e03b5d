// The file a request names, taken from the descriptor that path resolution
// opened: its identity, its served format, and reads through the descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/config/config.h"
#include "platform/formats/media_formats.h"
#include "result.h"

namespace thumb {

// What the cache key is made of: the file changes, the key changes.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanoseconds = 0;
};

struct InputFile {
    int fd = -1;  // borrowed: path resolution keeps and closes it
    FileIdentity identity;
    media::Format format = media::Format::Jpeg;
    std::string name;  // where the descriptor points, for the log only
};

// Takes the text "/proc/self/fd/N" and nothing else: the descriptor must be
// open on a regular file no larger than limits.maxFileBytes whose name (the
// descriptor's link target, never opened) has a served extension of the kind
// announced by isVideo.
Result<InputFile> OpenInputFile(const std::string& descriptorPath, bool isVideo, const cfg::DecoderLimits& limits);

// Up to length bytes from offset, fewer at the end of the file; reads past
// the size seen when the file was taken return nothing, so a file that grows
// while it is read cannot exceed the checked size.
ssize_t ReadAt(const InputFile& file, void* buffer, size_t length, int64_t offset);

// The file's first bytes, for the signature test.
std::string ReadHead(const InputFile& file, size_t length);

}  // namespace thumb

// The file a request names, taken from the descriptor that path resolution
// opened: its identity, its served format, and reads through the descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// Reads of a file through a buffer of their own, on from an offset: the
// decoders that ask for a few bytes at a time.
class BufferedFile {
public:
    BufferedFile(const InputFile& file, size_t bufferBytes, int64_t offset = 0);

    // Exactly length bytes; false at the end of the file.
    bool Read(unsigned char* out, size_t length);
    // false when that goes past the end of the file.
    bool Skip(uint64_t length);
    // What is buffered, read on when nothing is (nothing at the end of the
    // file); valid until Consume or the next read.
    std::pair<const unsigned char*, size_t> Buffered();
    // Takes count of the bytes Buffered gave.
    void Consume(size_t count) { m_start += count; }

private:
    bool Refill();

    const InputFile& m_file;
    std::vector<unsigned char> m_buffer;
    int64_t m_offset;  // of the file, where the buffer's end is
    size_t m_start = 0;
    size_t m_end = 0;
};

}  // namespace thumb

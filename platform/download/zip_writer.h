// A ZIP archive written front to back, never sought in: entries are stored
// as they are (photos and videos are compressed already), each file read
// once for its CRC and once more, by the kernel, into the output. Sizes and
// offsets past 4 GiB and more than 65,535 entries take the ZIP64 records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "output_sink.h"

namespace dl {

class ZipWriter {
public:
    // forceZip64 writes the ZIP64 records even when nothing needs them, so
    // that they can be checked without gigabytes of data.
    explicit ZipWriter(OutputSink& sink, bool forceZip64 = false) : m_sink(sink), m_forceZip64(forceZip64) {}
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    enum class Added {
        Yes,
        Skipped,  // the file held fewer bytes than size: nothing was written
        Failed,   // the sink refused bytes or the file shrank while copied: the archive is unusable
    };
    // Adds the first size bytes of fd as the entry name (UTF-8, "/"
    // between folders; a backslash or a control character in it becomes
    // "_"), modified at mtime (seconds since the epoch).
    Added AddFile(std::string_view name, int fd, int64_t size, int64_t mtime);
    // Writes the central directory. No entry may be added afterwards.
    bool Finish();

    int64_t BytesWritten() const { return m_offset; }

private:
    bool Emit(std::string_view bytes);

    OutputSink& m_sink;
    const bool m_forceZip64;
    int64_t m_offset = 0;
    uint64_t m_entries = 0;
    std::string m_central;
};

}  // namespace dl

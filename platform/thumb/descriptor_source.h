// A libvips source that reads the input file through its descriptor.
#pragma once

#include <cstdint>
#include <memory>

#include "input_file.h"
#include "vips_handles.h"

namespace thumb {

// Reads with pread at an offset of its own, so the descriptor's shared
// offset is never moved, and never past the size the checks saw. The file
// must outlive the source.
class DescriptorSource {
public:
    explicit DescriptorSource(const InputFile& file);
    DescriptorSource(const DescriptorSource&) = delete;
    DescriptorSource& operator=(const DescriptorSource&) = delete;

    VipsSource* Get() const { return m_source.get(); }
    bool Rewind();

private:
    static gint64 OnRead(VipsSourceCustom* source, void* buffer, gint64 length, void* self);
    static gint64 OnSeek(VipsSourceCustom* source, gint64 offset, int whence, void* self);

    const InputFile& m_file;
    int64_t m_offset = 0;
    SourcePtr m_source;
};

}  // namespace thumb

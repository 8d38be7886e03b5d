#include "descriptor_source.h"

#include <cstdio>

namespace thumb {

DescriptorSource::DescriptorSource(const InputFile& file) : m_file(file) {
    VipsSourceCustom* custom = vips_source_custom_new();
    g_signal_connect(custom, "read", G_CALLBACK(OnRead), this);
    g_signal_connect(custom, "seek", G_CALLBACK(OnSeek), this);
    m_source.reset(VIPS_SOURCE(custom));
}

bool DescriptorSource::Rewind() {
    return vips_source_rewind(m_source.get()) == 0;
}

gint64 DescriptorSource::OnRead(VipsSourceCustom* /*source*/, void* buffer, gint64 length, void* data) {
    auto* self = static_cast<DescriptorSource*>(data);
    if (length <= 0) {
        return 0;
    }
    ssize_t got = ReadAt(self->m_file, buffer, static_cast<size_t>(length), self->m_offset);
    if (got < 0) {
        return -1;
    }
    self->m_offset += got;
    return got;
}

gint64 DescriptorSource::OnSeek(VipsSourceCustom* /*source*/, gint64 offset, int whence, void* data) {
    auto* self = static_cast<DescriptorSource*>(data);
    int64_t base = 0;
    switch (whence) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            base = self->m_offset;
            break;
        case SEEK_END:
            base = self->m_file.identity.size;
            break;
        default:
            return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > self->m_file.identity.size) {
        return -1;
    }
    self->m_offset = target;
    return target;
}

}  // namespace thumb

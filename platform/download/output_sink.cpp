#include "output_sink.h"

#include "platform/common/full_io.h"

namespace dl {

bool DescriptorSink::Write(std::string_view bytes) { return common::WriteAll(m_fd, bytes); }

bool DescriptorSink::CopyFrom(int fd, int64_t offset, int64_t length) {
    return length <= 0 ||
           common::SendFileRange(m_fd, fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

}  // namespace dl

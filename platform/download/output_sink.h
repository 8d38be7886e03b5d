// Where a download's bytes go: a descriptor, with a file's bytes copied in
// by the kernel where it can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dl {

class OutputSink {
public:
    virtual ~OutputSink() = default;
    // True only when every byte was accepted.
    virtual bool Write(std::string_view bytes) = 0;
    // length bytes of fd from offset; false when fewer could be read or
    // written (a file cut short meanwhile).
    virtual bool CopyFrom(int fd, int64_t offset, int64_t length) = 0;
};

// Writes to a descriptor it does not own (standard output, a file).
class DescriptorSink : public OutputSink {
public:
    explicit DescriptorSink(int fd) : m_fd(fd) {}
    bool Write(std::string_view bytes) override;
    bool CopyFrom(int fd, int64_t offset, int64_t length) override;

private:
    int m_fd;
};

}  // namespace dl

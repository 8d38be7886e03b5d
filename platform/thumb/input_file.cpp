#include "input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/webfm/descriptor_path.h"
#include "platform/webfm/resolved_descriptors.h"

namespace thumb {
namespace {

// The descriptor's link target: the resolved file's present name. A file
// deleted since it was opened shows " (deleted)" and so no served extension.
std::string DescriptorTarget(const std::string& descriptorPath) {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink(descriptorPath.c_str(), buffer, sizeof(buffer));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
        return {};
    }
    return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

Result<InputFile> OpenInputFile(const std::string& descriptorPath, bool isVideo, const cfg::DecoderLimits& limits) {
    std::optional<int> fd = wfm::ParseDescriptorPath(descriptorPath);
    if (!fd) {
        return Refuse(Refusal::NotADescriptor, descriptorPath);
    }
    struct stat status {};
    if (::fstat(*fd, &status) != 0) {
        return Refuse(Refusal::NotADescriptor, descriptorPath + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return Refuse(Refusal::NotARegularFile, descriptorPath);
    }
    if (limits.maxFileBytes > 0 && status.st_size > limits.maxFileBytes) {
        return Refuse(Refusal::FileTooLarge, std::to_string(status.st_size) + " bytes");
    }
    InputFile file;
    file.fd = *fd;
    file.identity.device = status.st_dev;
    file.identity.inode = status.st_ino;
    file.identity.size = status.st_size;
    file.identity.mtimeSeconds = status.st_mtim.tv_sec;
    file.identity.mtimeNanoseconds = status.st_mtim.tv_nsec;
    // Where resolution found it, as it said then; the link's target for a
    // descriptor it did not hand out.
    std::optional<std::string> resolved = wfm::DiskPathOfResolved(*fd);
    file.name = resolved ? std::move(*resolved) : DescriptorTarget(descriptorPath);
    const media::FormatInfo* info = media::FindFormat(file.name);
    if (info == nullptr) {
        return Refuse(Refusal::UnknownType, file.name);
    }
    if ((info->kind == media::Kind::Video) != isVideo) {
        return Refuse(Refusal::WrongKind, file.name);
    }
    file.format = info->format;
    return file;
}

ssize_t ReadAt(const InputFile& file, void* buffer, size_t length, int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (offset >= file.identity.size) {
        return 0;
    }
    length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), file.identity.size - offset));
    ssize_t got;
    do {
        got = ::pread(file.fd, buffer, length, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

std::string ReadHead(const InputFile& file, size_t length) {
    std::string head(length, '\0');
    size_t filled = 0;
    while (filled < length) {
        ssize_t got = ReadAt(file, head.data() + filled, length - filled, static_cast<int64_t>(filled));
        if (got <= 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    head.resize(filled);
    return head;
}

BufferedFile::BufferedFile(const InputFile& file, size_t bufferBytes, int64_t offset)
    : m_file(file), m_buffer(bufferBytes), m_offset(offset) {}

bool BufferedFile::Refill() {
    ssize_t got = ReadAt(m_file, m_buffer.data(), m_buffer.size(), m_offset);
    if (got <= 0) {
        return false;
    }
    m_offset += got;
    m_start = 0;
    m_end = static_cast<size_t>(got);
    return true;
}

std::pair<const unsigned char*, size_t> BufferedFile::Buffered() {
    if (m_start == m_end && !Refill()) {
        return {nullptr, 0};
    }
    return {m_buffer.data() + m_start, m_end - m_start};
}

bool BufferedFile::Read(unsigned char* out, size_t length) {
    while (length > 0) {
        auto [data, size] = Buffered();
        if (size == 0) {
            return false;
        }
        size_t taken = std::min(length, size);
        std::memcpy(out, data, taken);
        Consume(taken);
        out += taken;
        length -= taken;
    }
    return true;
}

bool BufferedFile::Skip(uint64_t length) {
    size_t buffered = m_end - m_start;
    if (length <= buffered) {
        m_start += static_cast<size_t>(length);
        return true;
    }
    m_offset += static_cast<int64_t>(length - buffered);
    m_start = m_end = 0;
    return m_offset <= m_file.identity.size;
}

}  // namespace thumb

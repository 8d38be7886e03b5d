#include "zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace dl {
namespace {

constexpr uint32_t kMax32 = 0xffffffffu;
constexpr uint16_t kMax16 = 0xffffu;
constexpr uint16_t kFlagUtf8 = 1u << 11;
constexpr uint16_t kVersionPlain = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kMadeByUnix = 3u << 8;
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTimestamp = 0x5455;  // seconds since the epoch, UTC
constexpr uint32_t kRegularFileMode = 0100644;
constexpr size_t kTimestampExtraBytes = 9;

void Put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

void Put32(std::string& out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value & 0xffff));
    Put16(out, static_cast<uint16_t>(value >> 16));
}

void Put64(std::string& out, uint64_t value) {
    Put32(out, static_cast<uint32_t>(value & kMax32));
    Put32(out, static_cast<uint32_t>(value >> 32));
}

// MS-DOS time and date in local time, as unzip shows them; held to the
// years the format holds, 1980 to 2107: a later year does not fit its seven
// bits and would wrap round to an earlier one.
void DosTime(int64_t mtime, uint16_t& time, uint16_t& date) {
    constexpr int kLastDosYear = 80 + 127;  // 2107, as years since 1900
    std::time_t when = static_cast<std::time_t>(mtime);
    std::tm local{};
    localtime_r(&when, &local);
    if (local.tm_year < 80) {
        time = 0;
        date = (1u << 5) | 1u;
        return;
    }
    if (local.tm_year > kLastDosYear) {
        time = static_cast<uint16_t>((23u << 11) | (59u << 5) | 29u);
        date = static_cast<uint16_t>((127u << 9) | (12u << 5) | 31u);
        return;
    }
    time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

void PutTimestampExtra(std::string& out, int64_t mtime) {
    Put16(out, kExtraTimestamp);
    Put16(out, 5);
    out += static_cast<char>(1);  // modification time present
    Put32(out, static_cast<uint32_t>(mtime < 0 ? 0 : mtime > kMax32 ? kMax32 : mtime));
}

bool EntryNeedsZip64(int64_t size, bool force) {
    return force || static_cast<uint64_t>(size) >= kMax32;
}

bool OffsetNeedsZip64(int64_t offset, bool force) {
    return force || static_cast<uint64_t>(offset) >= kMax32;
}

// Reads the first size bytes of fd for their CRC-32; false if the file
// holds fewer.
bool Crc32Of(int fd, int64_t size, uint32_t& crc) {
    std::vector<unsigned char> buffer(static_cast<size_t>(size < (1 << 20) ? size : (1 << 20)));
    uLong value = crc32_z(0, Z_NULL, 0);
    int64_t done = 0;
    while (done < size) {
        const int64_t want = size - done < static_cast<int64_t>(buffer.size()) ? size - done : buffer.size();
        ssize_t got = pread(fd, buffer.data(), static_cast<size_t>(want), static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        value = crc32_z(value, buffer.data(), static_cast<z_size_t>(got));
        done += got;
    }
    crc = static_cast<uint32_t>(value);
    return true;
}

// A file's name as an archive entry's: "/" is the only separator a ZIP
// has, so a backslash, which some extractors take for one (and so for a
// way out of the folder they extract to), and control characters, which
// their listings print as they stand, become "_".
std::string EntryName(std::string_view name) {
    std::string entry(name);
    for (char& c : entry) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || byte < 0x20 || byte == 0x7f) {
            c = '_';
        }
    }
    return entry;
}

}  // namespace

bool ZipWriter::Emit(std::string_view bytes) {
    if (!m_sink.Write(bytes)) {
        return false;
    }
    m_offset += static_cast<int64_t>(bytes.size());
    return true;
}

ZipWriter::Added ZipWriter::AddFile(std::string_view fileName, int fd, int64_t size, int64_t mtime) {
    const std::string name = EntryName(fileName);
    uint32_t crc = 0;
    if (size < 0 || name.size() > kMax16 || !Crc32Of(fd, size, crc)) {
        return Added::Skipped;
    }
    const int64_t offset = m_offset;
    const bool zip64Size = EntryNeedsZip64(size, m_forceZip64);
    const bool zip64Offset = OffsetNeedsZip64(offset, m_forceZip64);
    const uint16_t version = zip64Size || zip64Offset ? kVersionZip64 : kVersionPlain;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    DosTime(mtime, dosTime, dosDate);
    const uint32_t size32 = zip64Size ? kMax32 : static_cast<uint32_t>(size);

    std::string local;
    Put32(local, 0x04034b50);
    Put16(local, version);
    Put16(local, kFlagUtf8);
    Put16(local, 0);  // stored
    Put16(local, dosTime);
    Put16(local, dosDate);
    Put32(local, crc);
    Put32(local, size32);  // compressed
    Put32(local, size32);  // uncompressed
    Put16(local, static_cast<uint16_t>(name.size()));
    Put16(local, static_cast<uint16_t>(kTimestampExtraBytes + (zip64Size ? 20 : 0)));
    local += name;
    if (zip64Size) {
        Put16(local, kExtraZip64);
        Put16(local, 16);
        Put64(local, static_cast<uint64_t>(size));
        Put64(local, static_cast<uint64_t>(size));
    }
    PutTimestampExtra(local, mtime);
    if (!Emit(local) || !m_sink.CopyFrom(fd, 0, size)) {
        return Added::Failed;
    }
    m_offset += size;

    std::string zip64;
    if (zip64Size) {
        Put64(zip64, static_cast<uint64_t>(size));
        Put64(zip64, static_cast<uint64_t>(size));
    }
    if (zip64Offset) {
        Put64(zip64, static_cast<uint64_t>(offset));
    }
    Put32(m_central, 0x02014b50);
    Put16(m_central, kMadeByUnix | version);
    Put16(m_central, version);
    Put16(m_central, kFlagUtf8);
    Put16(m_central, 0);
    Put16(m_central, dosTime);
    Put16(m_central, dosDate);
    Put32(m_central, crc);
    Put32(m_central, size32);
    Put32(m_central, size32);
    Put16(m_central, static_cast<uint16_t>(name.size()));
    Put16(m_central, static_cast<uint16_t>(kTimestampExtraBytes + (zip64.empty() ? 0 : 4 + zip64.size())));
    Put16(m_central, 0);  // comment
    Put16(m_central, 0);  // disk
    Put16(m_central, 0);  // internal attributes
    Put32(m_central, kRegularFileMode << 16);
    Put32(m_central, zip64Offset ? kMax32 : static_cast<uint32_t>(offset));
    m_central += name;
    if (!zip64.empty()) {
        Put16(m_central, kExtraZip64);
        Put16(m_central, static_cast<uint16_t>(zip64.size()));
        m_central += zip64;
    }
    PutTimestampExtra(m_central, mtime);
    ++m_entries;
    return Added::Yes;
}

bool ZipWriter::Finish() {
    const int64_t centralOffset = m_offset;
    const int64_t centralSize = static_cast<int64_t>(m_central.size());
    if (!Emit(m_central)) {
        return false;
    }
    m_central.clear();
    const bool zip64 = m_forceZip64 || m_entries >= kMax16 || OffsetNeedsZip64(centralOffset, false) ||
                       static_cast<uint64_t>(centralSize) >= kMax32;
    std::string end;
    if (zip64) {
        const int64_t zip64End = m_offset;
        Put32(end, 0x06064b50);
        Put64(end, 44);  // the record's size after this field
        Put16(end, kMadeByUnix | kVersionZip64);
        Put16(end, kVersionZip64);
        Put32(end, 0);  // this disk
        Put32(end, 0);  // disk of the central directory
        Put64(end, m_entries);
        Put64(end, m_entries);
        Put64(end, static_cast<uint64_t>(centralSize));
        Put64(end, static_cast<uint64_t>(centralOffset));
        Put32(end, 0x07064b50);
        Put32(end, 0);
        Put64(end, static_cast<uint64_t>(zip64End));
        Put32(end, 1);  // disks
    }
    const uint16_t entries16 = zip64 || m_entries >= kMax16 ? kMax16 : static_cast<uint16_t>(m_entries);
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, entries16);
    Put16(end, entries16);
    Put32(end, zip64 ? kMax32 : static_cast<uint32_t>(centralSize));
    Put32(end, zip64 ? kMax32 : static_cast<uint32_t>(centralOffset));
    Put16(end, 0);  // comment
    return Emit(end);
}

}  // namespace dl

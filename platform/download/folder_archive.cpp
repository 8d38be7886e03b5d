// A folder as one ZIP archive, written while it is read: nothing is staged
// in a temporary file, and memory holds only the central directory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>

#include "host/file_download.h"
#include "output_sink.h"
#include "platform/config/config.h"
#include "platform/webfm/folder_walk.h"
#include "platform/webfm/wfm_error.h"
#include "reply_headers.h"
#include "zip_writer.h"

namespace dl {
namespace {

// Deeper and wider than any real photo collection; depth shallow enough
// for the stack.
constexpr wfm::WalkBounds kWalkBounds{32, 100000};

struct Tally {
    int64_t files = 0;
    int64_t bytes = 0;
    int64_t nameBytes = 0;
};

// What the archive of tally takes at most: the files' bytes, and per entry
// a local and a central header with their name, timestamp and ZIP64
// fields; then the end records.
int64_t MostArchiveBytes(const Tally& tally) {
    constexpr int64_t kPerEntry = 30 + 9 + 20 + 46 + 9 + 28;
    return tally.bytes + 2 * tally.nameBytes + tally.files * kPerEntry + 98 + 4096;
}

// A host that keeps the whole reply in a file before sending it can take
// no more than the process's file size limit: an archive that would pass
// it is refused at once rather than failing once written. The limit bounds
// where a write ends, so what counts is the reply's offset, not the file's
// size: a host may reuse the file, an older reply's bytes beyond the offset.
int64_t OutputRoom() {
    constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
    struct stat out {};
    rlimit limit{};
    if (fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode) || getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(kUnbounded)) {
        return kUnbounded;
    }
    off_t written = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (written < 0) {
        written = out.st_size;
    }
    return static_cast<int64_t>(limit.rlim_cur) - static_cast<int64_t>(written);
}

bool Within(const Tally& tally, const cfg::DownloadSettings& bounds) {
    return (bounds.zipMaxFiles == 0 || tally.files <= bounds.zipMaxFiles) &&
           (bounds.zipMaxBytes == 0 || tally.bytes <= bounds.zipMaxBytes);
}

Tally With(const Tally& tally, const wfm::WalkedFile& file) {
    return {tally.files + 1, tally.bytes + file.info.st_size,
            tally.nameBytes + static_cast<int64_t>(file.relativePath.size())};
}

// Where the reply begins in its output. A host that keeps the reply in a
// file and reads it back up to the offset (as serve and cgi do) lets an
// archive that could not be written whole be taken back and a refusal put
// in its place; into a pipe or a socket the bytes are gone, and the
// visitor's unzip finds the fault.
class ReplyStart {
public:
    ReplyStart() : m_at(Rewindable() ? lseek(STDOUT_FILENO, 0, SEEK_CUR) : -1) {}

    // Empties the output back to where the reply began.
    bool TakeBack() const {
        return m_at >= 0 && ftruncate(STDOUT_FILENO, m_at) == 0 && lseek(STDOUT_FILENO, m_at, SEEK_SET) == m_at;
    }

private:
    static bool Rewindable() {
        struct stat out {};
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        return fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && flags >= 0 && (flags & O_APPEND) == 0;
    }

    off_t m_at;
};

// The archive's length is not stated: a file may change between the count
// and the copy, and the host frames the reply.
std::string ArchiveHeader(const std::string& archiveName) {
    return "Content-Type: application/zip\r\n"
           "Cache-Control: private, no-store\r\n"
           "Content-Disposition: " +
           ContentDisposition(archiveName) +
           "\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "\r\n";
}

bool WriteRefusal(DescriptorSink& out, const std::string& status, const std::string& text) {
    return out.Write("Status: " + status +
                     "\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n"
                     "Cache-Control: no-store\r\n"
                     "X-Content-Type-Options: nosniff\r\n"
                     "Content-Length: " +
                     std::to_string(text.size()) + "\r\n\r\n" + text);
}

bool WriteTooLarge(DescriptorSink& out) {
    return WriteRefusal(out, "413 Content Too Large", "This folder is too large to download as one archive.\n");
}

bool WriteChanged(DescriptorSink& out) {
    return WriteRefusal(out, "503 Service Unavailable",
                        "This folder changed while its archive was being made. Try again.\n");
}

enum class Written { Whole, PastTheBounds, Broken };

// The second walk, writing what the first one counted. A folder that grew
// past the bounds (or the output's room) since is stopped at the first file
// past them; a file cut short while it is copied breaks the archive.
Written WriteArchive(const std::string& folderPath, const std::string& userName, const cfg::DownloadSettings& bounds,
                     int64_t room, DescriptorSink& out) {
    ZipWriter zip(out);
    Tally written;
    Written outcome = Written::Whole;
    int code = wfm::WalkFolder(folderPath, userName, kWalkBounds, [&](const wfm::WalkedFile& file) {
        const Tally next = With(written, file);
        if (!Within(next, bounds) || MostArchiveBytes(next) > room) {
            outcome = Written::PastTheBounds;
            return false;
        }
        switch (zip.AddFile(file.relativePath, file.fd, file.info.st_size, file.info.st_mtim.tv_sec)) {
            case ZipWriter::Added::Yes:
                written = next;
                return true;
            case ZipWriter::Added::Skipped:
                return true;  // it shrank since it was opened: left out, as a file that went away
            case ZipWriter::Added::Failed:
                break;
        }
        outcome = Written::Broken;
        return false;
    });
    if (outcome == Written::Whole && code == wfm::kErrTooManyFiles) {
        outcome = Written::PastTheBounds;
    } else if (outcome == Written::Whole && (code != wfm::kOk || !zip.Finish())) {
        outcome = Written::Broken;
    }
    return outcome;
}

}  // namespace
}  // namespace dl

bool OutputFolderArchive(const std::string& folderPath, const std::string& userName, const std::string& archiveName) {
    using namespace dl;
    const cfg::DownloadSettings& bounds = cfg::CurrentConfig().download;
    Tally counted;
    int code = wfm::WalkFolder(folderPath, userName, kWalkBounds, [&](const wfm::WalkedFile& file) {
        counted = With(counted, file);
        return Within(counted, bounds);
    });
    if (code != wfm::kOk && code != wfm::kErrTooManyFiles) {
        return false;
    }
    std::fflush(stdout);
    DescriptorSink out(STDOUT_FILENO);
    const int64_t room = OutputRoom();
    if (code == wfm::kErrTooManyFiles || !Within(counted, bounds) || MostArchiveBytes(counted) > room) {
        return WriteTooLarge(out);
    }
    const ReplyStart start;
    if (!out.Write(ArchiveHeader(archiveName))) {
        return false;
    }
    const Written outcome = WriteArchive(folderPath, userName, bounds, room, out);
    if (outcome == Written::Whole) {
        return true;
    }
    const bool grew = outcome == Written::PastTheBounds;
    if (grew) {
        syslog(LOG_WARNING, "download: %s grew past the archive's bounds while it was written", folderPath.c_str());
    } else {
        syslog(LOG_ERR, "download: the archive of %s could not be written whole", folderPath.c_str());
    }
    if (!start.TakeBack()) {
        // The header is out: a refused write fails the host's reply, a
        // file cut short leaves a CRC error the visitor's unzip reports.
        return true;
    }
    return grew ? WriteTooLarge(out) : WriteChanged(out);
}

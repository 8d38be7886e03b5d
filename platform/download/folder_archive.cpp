// A folder as one ZIP archive, written while it is read: nothing is staged
// in a temporary file, and memory holds only the central directory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/file_download.h"
#include "output_sink.h"
#include "platform/config/config.h"
#include "platform/webfm/folder_walk.h"
#include "reply_headers.h"
#include "zip_writer.h"

namespace dl {
namespace {

// Deeper than any real photo collection, shallow enough for the stack.
constexpr int kMaxDepth = 32;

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
bool FitsTheOutput(const Tally& tally) {
    struct stat out {};
    rlimit limit{};
    if (fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode) || getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    off_t written = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (written < 0) {
        written = out.st_size;
    }
    return static_cast<uint64_t>(written) + static_cast<uint64_t>(MostArchiveBytes(tally)) <= limit.rlim_cur;
}

bool Within(const Tally& tally, const cfg::DownloadSettings& bounds) {
    return (bounds.zipMaxFiles == 0 || tally.files <= bounds.zipMaxFiles) &&
           (bounds.zipMaxBytes == 0 || tally.bytes <= bounds.zipMaxBytes);
}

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

constexpr const char kTooLarge[] = "This folder is too large to download as one archive.\n";

bool WriteTooLarge(DescriptorSink& out) {
    return out.Write(std::string("Status: 413 Content Too Large\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Cache-Control: no-store\r\n"
                                 "X-Content-Type-Options: nosniff\r\n"
                                 "Content-Length: ") +
                     std::to_string(sizeof(kTooLarge) - 1) + "\r\n\r\n" + kTooLarge);
}

}  // namespace
}  // namespace dl

bool OutputFolderArchive(const std::string& folderPath, const std::string& userName, const std::string& archiveName) {
    using namespace dl;
    const cfg::DownloadSettings& bounds = cfg::CurrentConfig().download;
    Tally counted;
    int code = wfm::WalkFolder(folderPath, userName, kMaxDepth, [&](const wfm::WalkedFile& file) {
        ++counted.files;
        counted.bytes += file.info.st_size;
        counted.nameBytes += static_cast<int64_t>(file.relativePath.size());
        return Within(counted, bounds);
    });
    if (code != 0) {
        return false;
    }
    std::fflush(stdout);
    DescriptorSink out(STDOUT_FILENO);
    if (!Within(counted, bounds) || !FitsTheOutput(counted)) {
        return WriteTooLarge(out);
    }
    if (!out.Write(ArchiveHeader(archiveName))) {
        return false;
    }
    ZipWriter zip(out);
    Tally written;
    bool complete = true;
    code = wfm::WalkFolder(folderPath, userName, kMaxDepth, [&](const wfm::WalkedFile& file) {
        Tally next{written.files + 1, written.bytes + file.info.st_size, 0};
        if (!Within(next, bounds)) {
            syslog(LOG_WARNING, "download: %s grew past the archive's bounds while it was written",
                   folderPath.c_str());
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
        complete = false;
        return false;
    });
    if (code != 0 || !complete || !zip.Finish()) {
        // The header is out and cannot be taken back; a refused write also
        // fails the host's reply, a file cut short under us leaves a CRC
        // error the visitor's unzip reports.
        syslog(LOG_ERR, "download: the archive of %s could not be written whole", folderPath.c_str());
    }
    return true;
}

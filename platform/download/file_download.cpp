// One original, whole or one byte range of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "byte_range.h"
#include "host/file_download.h"
#include "output_sink.h"
#include "platform/common/http_date.h"
#include "platform/common/reply_body_file.h"
#include "platform/webfm/descriptor_path.h"
#include "reply_headers.h"

namespace dl {
namespace {

// Downloads depend on the visitor's session, so they are never for shared
// caches; a browser asks again after a short while, with the tag.
constexpr const char* kCacheControl = "private, max-age=600";

std::string HeaderBlock(const RangeChoice& choice, const struct stat& info, const std::string& fileName,
                        const std::string& etag, const std::string& lastModified) {
    const std::string size = std::to_string(info.st_size);
    std::string head;
    switch (choice.answer) {
        case RangeChoice::Answer::Whole:
            head += "Content-Length: " + size + "\r\n";
            break;
        case RangeChoice::Answer::Part:
            head += "Status: 206 Partial Content\r\n";
            head += "Content-Length: " + std::to_string(choice.length) + "\r\n";
            head += "Content-Range: bytes " + std::to_string(choice.first) + "-" +
                    std::to_string(choice.first + choice.length - 1) + "/" + size + "\r\n";
            break;
        case RangeChoice::Answer::Unsatisfiable:
            head += "Status: 416 Range Not Satisfiable\r\n";
            head += "Content-Length: 0\r\n";
            head += "Content-Range: bytes */" + size + "\r\n";
            break;
    }
    head += std::string("Content-Type: ") + DownloadContentType(fileName) + "\r\n";
    head += "Accept-Ranges: bytes\r\n";
    head += "ETag: " + etag + "\r\n";
    head += "Last-Modified: " + lastModified + "\r\n";
    head += std::string("Cache-Control: ") + kCacheControl + "\r\n";
    head += "Vary: Cookie\r\n";
    head += "Content-Disposition: " + ContentDisposition(fileName) + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    head += "\r\n";
    return head;
}

// Where the server sends bodies from files itself (sendfile), the original's
// bytes go from its own descriptor to the visitor: none pass through this
// process, its reply capture or the channel, whatever the file's size.
bool OfferedAsBodyFile(int fd, int64_t offset, int64_t length) {
    if (!common::BodyFilesAccepted()) {
        return false;
    }
    common::UniqueFd body(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!body.Valid()) {
        return false;
    }
    common::OfferReplyBodyFile(std::move(body), static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
    return true;
}

}  // namespace
}  // namespace dl

bool OutputFileDownload(const std::string& filePath, const std::string& fileName, const char* range,
                        const char* ifRange) {
    using namespace dl;
    std::optional<int> fd = wfm::ParseDescriptorPath(filePath);
    struct stat info {};
    if (!fd || fstat(*fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const std::string etag = FileEntityTag(info);
    const std::string lastModified = common::LastModifiedDate(info.st_mtim.tv_sec);
    RangeChoice choice;
    if (range != nullptr && (ifRange == nullptr || IfRangeHolds(ifRange, etag, lastModified))) {
        choice = ChooseRange(range, info.st_size);
    }
    const int64_t first = choice.answer == RangeChoice::Answer::Part ? choice.first : 0;
    const int64_t length = choice.answer == RangeChoice::Answer::Part    ? choice.length
                           : choice.answer == RangeChoice::Answer::Whole ? info.st_size
                                                                         : 0;
    // Anything stdio holds goes first: the body is written to the
    // descriptor directly.
    std::fflush(stdout);
    DescriptorSink out(STDOUT_FILENO);
    if (!out.Write(HeaderBlock(choice, info, fileName, etag, lastModified))) {
        return false;
    }
    if (length > 0 && OfferedAsBodyFile(*fd, first, length)) {
        return true;
    }
    if (!out.CopyFrom(*fd, first, length)) {
        // The header promised more than the file held: the host refuses a
        // reply whose body is shorter than its Content-Length.
        syslog(LOG_WARNING, "download: %s was cut short while it was sent", fileName.c_str());
    }
    return true;
}

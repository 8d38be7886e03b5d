#include "routed_request.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace srv {
namespace {

constexpr std::string_view kSignature = "zeda-routed-request 2\n";
// A folder grants to a few users; a bound on what a malformed file can make
// the reader allocate.
constexpr int64_t kMaxGrants = 100000;

// Each field as "<length>:<bytes>", so that every byte of a text (a cookie
// may hold anything) comes back as it went.
void Put(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

void Put(std::string& out, int64_t number) {
    Put(out, std::to_string(number));
}

class Fields {
public:
    explicit Fields(std::string_view text) : m_text(text) {}

    std::optional<std::string> Text() {
        size_t colon = m_text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 19) {
            return std::nullopt;
        }
        size_t length = 0;
        for (char c : m_text.substr(0, colon)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            length = length * 10 + static_cast<size_t>(c - '0');
        }
        if (length > m_text.size() - colon - 1) {
            return std::nullopt;
        }
        std::string field(m_text.substr(colon + 1, length));
        m_text.remove_prefix(colon + 1 + length);
        return field;
    }

    std::optional<int64_t> Number() {
        std::optional<std::string> text = Text();
        if (!text || text->empty() || text->size() > 19) {
            return std::nullopt;
        }
        char* end = nullptr;
        errno = 0;
        long long value = std::strtoll(text->c_str(), &end, 10);
        if (errno != 0 || *end != '\0') {
            return std::nullopt;
        }
        return value;
    }

    bool AtEnd() const { return m_text.empty(); }

private:
    std::string_view m_text;
};

void PutFolder(std::string& out, const cfg::SharedFolder& folder) {
    Put(out, folder.name);
    Put(out, folder.directory);
    Put(out, static_cast<int64_t>(folder.users.size()));
    for (const auto& [user, access] : folder.users) {
        Put(out, user);
        Put(out, cfg::AccessName(access));
    }
}

bool ReadFolder(Fields& fields, cfg::SharedFolder& folder) {
    std::optional<std::string> name = fields.Text();
    std::optional<std::string> directory = fields.Text();
    std::optional<int64_t> grants = fields.Number();
    if (!name || !directory || !grants || *grants < 0 || *grants > kMaxGrants) {
        return false;
    }
    folder = cfg::SharedFolder{std::move(*name), std::move(*directory), {}};
    for (int64_t i = 0; i < *grants; ++i) {
        std::optional<std::string> user = fields.Text();
        std::optional<std::string> level = fields.Text();
        std::optional<cfg::Access> access = level ? cfg::ParseAccess(*level) : std::nullopt;
        if (!user || !access) {
            return false;
        }
        folder.users[std::move(*user)] = *access;
    }
    return true;
}

}  // namespace

fw::UniqueFd WriteRoutedRequest(const RoutedRequest& request, std::string& error) {
    std::string content(kSignature);
    Put(content, request.linkId);
    Put(content, request.sessionId);
    Put(content, request.link.GetId());
    Put(content, request.link.GetOwner());
    Put(content, request.link.GetFilePath());
    Put(content, request.link.GetCreatedAt());
    Put(content, request.link.GetExpiresAt());
    Put(content, request.link.HasPassword() ? 1 : 0);
    Put(content, request.link.IsRevoked() ? 1 : 0);
    Put(content, request.link.AllowsDownload() ? 1 : 0);
    PutFolder(content, request.folder);
    Put(content, request.bytes);
    fw::UniqueFd file(memfd_create("zeda-routed-request", MFD_CLOEXEC));
    if (!file.Valid()) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return file;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t written = write(file.Get(), content.data() + done, content.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            error = std::string("writing the routed request: ") + std::strerror(written < 0 ? errno : EIO);
            return fw::UniqueFd();
        }
        done += static_cast<size_t>(written);
    }
    return file;
}

bool ReadRoutedRequest(int fd, size_t maxBytes, RoutedRequest& request, std::string& error) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_size < 0 || static_cast<size_t>(status.st_size) > maxBytes) {
        error = "routed request: no file, or one too large";
        return false;
    }
    std::string content(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
        ssize_t got = pread(fd, &content[done], content.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error = "routed request: short read";
            return false;
        }
        done += static_cast<size_t>(got);
    }
    if (content.compare(0, kSignature.size(), kSignature) != 0) {
        error = "routed request: not one";
        return false;
    }
    Fields fields(std::string_view(content).substr(kSignature.size()));
    std::optional<std::string> linkId = fields.Text();
    std::optional<std::string> sessionId = fields.Text();
    std::optional<std::string> id = fields.Text();
    std::optional<std::string> owner = fields.Text();
    std::optional<std::string> path = fields.Text();
    std::optional<int64_t> created = fields.Number();
    std::optional<int64_t> expires = fields.Number();
    std::optional<int64_t> password = fields.Number();
    std::optional<int64_t> revoked = fields.Number();
    std::optional<int64_t> download = fields.Number();
    bool folder = ReadFolder(fields, request.folder);
    std::optional<std::string> bytes = fields.Text();
    if (!linkId || !sessionId || !id || !owner || !path || !created || !expires || !password || !revoked ||
        !download || !folder || !bytes || !fields.AtEnd()) {
        error = "routed request: malformed";
        return false;
    }
    request.linkId = std::move(*linkId);
    request.sessionId = std::move(*sessionId);
    request.link = ZEDA::LinkInfo();
    request.link.SetId(std::move(*id));
    request.link.SetOwner(std::move(*owner));
    request.link.SetFilePath(std::move(*path));
    request.link.SetCreatedAt(*created);
    request.link.SetExpiresAt(*expires);
    request.link.SetHasPassword(*password != 0);
    request.link.SetRevoked(*revoked != 0);
    request.link.SetAllowsDownload(*download != 0);
    request.bytes = std::move(*bytes);
    return true;
}

}  // namespace srv

#include "share_page.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/sharing/secrets.h"

namespace srv {
namespace {

constexpr const char* kDocument = "index.html";
constexpr const char* kAssetsPrefix = "/s/assets/";

// The page's files: nothing else under the page's folder is ever served.
struct PageFileType {
    const char* name;
    const char* contentType;
};
constexpr PageFileType kPageFiles[] = {
    {"index.html", "text/html; charset=utf-8"},
    {"share.css", "text/css; charset=utf-8"},
    {"share.js", "text/javascript; charset=utf-8"},
    {"icon.svg", "image/svg+xml"},
};

// The page loads nothing from elsewhere and is never framed; thumbnails and
// the web API are on this origin.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'";

std::string ContentTag(const std::string& body) {
    // FNV-1a: the tag only has to change when the bytes do.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : body) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    char text[24];
    std::snprintf(text, sizeof(text), "\"%016" PRIx64 "\"", hash);
    return text;
}

bool ReadWhole(const std::string& path, std::string& body) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    body = text.str();
    return !in.bad();
}

void AddPageHeaders(fw::Reply& reply) {
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
    // The URL holds the link id; it goes nowhere else.
    reply.headers.emplace_back("Referrer-Policy", "no-referrer");
}

// Text as an HTML attribute value holds it.
std::string AttributeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string PreviewTags(const LinkPreview& preview) {
    const std::string title = AttributeText(preview.title);
    const std::string image = AttributeText(preview.imageUrl);
    return "<meta property=\"og:type\" content=\"website\">\n"
           "<meta property=\"og:title\" content=\"" + title + "\">\n"
           "<meta property=\"og:image\" content=\"" + image + "\">\n"
           "<meta name=\"twitter:card\" content=\"summary_large_image\">\n"
           "<meta name=\"twitter:title\" content=\"" + title + "\">\n"
           "<meta name=\"twitter:image\" content=\"" + image + "\">\n";
}

// Letters, digits, ".", "-", ":" and the brackets of an IPv6 address: a
// Host that could break out of the URL it goes into gets no preview.
bool IsPlainHost(const std::string& host) {
    if (host.empty() || host.size() > 255) {
        return false;
    }
    for (char c : host) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == ':' || c == '[' || c == ']';
        if (!plain) {
            return false;
        }
    }
    return true;
}

std::string DocumentLinkId(const std::string& path) {
    if (path.compare(0, 3, "/s/") == 0 && sharing::IsWellFormedLinkId(path.substr(3))) {
        return path.substr(3);
    }
    return std::string();
}

}  // namespace

std::optional<LinkPreview> PreviewOf(const std::string& path, const std::map<std::string, std::string>& headers,
                                     bool secure, const std::string& publicUrl, sharing::LinkAdmission& admission,
                                     int64_t now) {
    const std::string id = DocumentLinkId(path);
    ZEDA::LinkInfo link;
    if (id.empty() || !admission.Admit(id, "", now, link) || link.HasPassword()) {
        return std::nullopt;
    }
    std::string base = publicUrl;
    if (base.empty()) {
        auto host = headers.find("host");
        if (host == headers.end() || !IsPlainHost(host->second)) {
            return std::nullopt;
        }
        base = std::string(secure ? "https://" : "http://") + host->second;
    }
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    const std::string folder = link.GetFilePath();
    std::string title = folder.substr(folder.rfind('/') + 1);
    LinkPreview preview;
    preview.title = title.empty() ? "Shared folder" : title;
    preview.imageUrl = base + "/webapi?api=ZEDA.FolderSharing.List&version=1&method=cover&_sharing_id=" + id;
    return preview;
}

bool IsSharePagePath(const std::string& path) {
    std::string prefix = kSharePagePath;
    return path == prefix || path.compare(0, prefix.size() + 1, prefix + "/") == 0;
}

std::string DefaultSharePageDir() {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string executable = length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string("./x");
    return executable.substr(0, executable.find_last_of('/')) + "/../" ZEDA_SHARE_PAGE_SUBDIR;
}

common::Status SharePage::Load(const std::string& dir) {
    std::map<std::string, File> files;
    for (const PageFileType& type : kPageFiles) {
        File file;
        if (!ReadWhole(dir + "/" + type.name, file.body)) {
            return common::Status::Failed("share page: cannot read " + dir + "/" + type.name);
        }
        file.contentType = type.contentType;
        file.etag = ContentTag(file.body);
        files.emplace(type.name, std::move(file));
    }
    m_files = std::move(files);
    return {};
}

const SharePage::File* SharePage::Find(const std::string& path) const {
    std::string name;
    if (path.compare(0, std::string(kAssetsPrefix).size(), kAssetsPrefix) == 0) {
        name = path.substr(std::string(kAssetsPrefix).size());
        if (name == kDocument) {
            return nullptr;
        }
    } else if (!DocumentLinkId(path).empty()) {
        name = kDocument;
    } else {
        return nullptr;
    }
    auto found = m_files.find(name);
    return found == m_files.end() ? nullptr : &found->second;
}

fw::Reply SharePage::Serve(const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& headers, const LinkPreview* preview) const {
    if (method != "GET" && method != "HEAD") {
        fw::Reply reply = fw::StatusReply(405);
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return reply;
    }
    const File* file = Find(path);
    if (file == nullptr) {
        fw::Reply reply = fw::StatusReply(404);
        reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return reply;
    }
    fw::Reply reply;
    reply.status = 200;
    reply.reason = fw::ReasonPhrase(200);
    reply.body = file->body;
    std::string etag = file->etag;
    const size_t headEnd = reply.body.find("</head>");
    if (preview != nullptr && !DocumentLinkId(path).empty() && headEnd != std::string::npos) {
        reply.body.insert(headEnd, PreviewTags(*preview));
        etag = ContentTag(reply.body);
    }
    reply.headers.emplace_back("Content-Type", file->contentType);
    reply.headers.emplace_back("ETag", etag);
    reply.headers.emplace_back("Cache-Control", "no-cache");
    AddPageHeaders(reply);
    auto ifNoneMatch = headers.find("if-none-match");
    if (ifNoneMatch != headers.end()) {
        fw::ApplyIfNoneMatch(reply, ifNoneMatch->second);
    }
    return reply;
}

}  // namespace srv

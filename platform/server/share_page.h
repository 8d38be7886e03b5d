// The share page: what a visitor's browser gets for the URL of a link,
// "/s/<link id>". The document is the same for every link (its script asks
// the web API for the folder), so serving it tells nothing of whether a link
// exists; only a malformed id is refused. Its files sit beside the program
// and are read once, at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/common/status.h"
#include "platform/framework/host_reply.h"
#include "platform/sharing/admission.h"

namespace srv {

// The page answers at this path and below it: the document at
// "/s/<link id>", its files at "/s/assets/<name>".
constexpr const char* kSharePagePath = "/s";

bool IsSharePagePath(const std::string& path);

// <executable's folder>/../<data dir>/zeda-webapi/share-page: where the page's
// files are installed, and where the build tree keeps them.
std::string DefaultSharePageDir();

// What a chat or a social site shows beside a pasted link, from the page's
// Open Graph and Twitter card tags.
struct LinkPreview {
    std::string title;     // the shared folder's name
    std::string imageUrl;  // absolute URL of the folder's cover thumbnail
};

// The preview of the document at path: only for a link that admits a
// visitor without a password, with the folder name as title and the List
// API's cover as image, at publicUrl or else at the request's own Host.
// nullopt for anything else (a password link, one that does not work, a
// Host that is not a plain host name), whose document stays the one every
// link gets.
std::optional<LinkPreview> PreviewOf(const std::string& path, const std::map<std::string, std::string>& headers,
                                     bool secure, const std::string& publicUrl, sharing::LinkAdmission& admission,
                                     int64_t now);

class SharePage {
public:
    // Reads the page's files from dir. A failure names the file that cannot
    // be read; the page then answers 404 throughout.
    common::Status Load(const std::string& dir);

    // GET and HEAD only (405 otherwise); 404 for a path that is not the
    // document of a well-formed link id or one of the page's files. Each
    // file with its type, a strong ETag (304 for a matching If-None-Match),
    // revalidated on every use, not sniffed, and under a policy that allows
    // nothing from elsewhere.
    // With a preview, the document carries its tags.
    fw::Reply Serve(const std::string& method, const std::string& path,
                    const std::map<std::string, std::string>& headers, const LinkPreview* preview = nullptr) const;

private:
    struct File {
        std::string body;
        std::string contentType;
        std::string etag;
    };

    const File* Find(const std::string& path) const;

    std::map<std::string, File> m_files;  // by name; the document is "index.html"
};

}  // namespace srv

// The share page: what a visitor's browser gets for the URL of a link,
// "/s/<link id>". The document is the same for every link (its script asks
// the web API for the folder), so serving it tells nothing of whether a link
// exists; only a malformed id is refused. Its files sit beside the program
// and are read once, at start-up.
#pragma once

#include <map>
#include <string>

#include "platform/framework/host_reply.h"

namespace srv {

// The page answers at this path and below it: the document at
// "/s/<link id>", its files at "/s/assets/<name>".
constexpr const char* kSharePagePath = "/s";

bool IsSharePagePath(const std::string& path);

// <executable's folder>/../<data dir>/zeda-webapi/share-page: where the page's
// files are installed, and where the build tree keeps them.
std::string DefaultSharePageDir();

class SharePage {
public:
    // Reads the page's files from dir. False with one line in error when one
    // cannot be read; the page then answers 404 throughout.
    bool Load(const std::string& dir, std::string& error);

    // GET and HEAD only (405 otherwise); 404 for a path that is not the
    // document of a well-formed link id or one of the page's files. Each
    // file with its type, a strong ETag (304 for a matching If-None-Match),
    // revalidated on every use, not sniffed, and under a policy that allows
    // nothing from elsewhere.
    fw::Reply Serve(const std::string& method, const std::string& path,
                    const std::map<std::string, std::string>& headers) const;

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

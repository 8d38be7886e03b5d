// The file-manager library (libwebfm.so).
#include <cerrno>

#include "host/webfm.h"
#include "tests/fakes/fake_host.h"
#include "tests/fakes/fake_text.h"

unsigned int WfmLibUmask() {
    fake::Record("WfmLibUmask");
    return fake::Script().umask;
}

void WfmLibRestoreUmask(unsigned int mask) {
    fake::Record("WfmLibRestoreUmask", {fake::Text(mask)});
}

int WfmLibUGIDSet(int mode, const char* userName) {
    fake::Record("WfmLibUGIDSet", {fake::Text(mode), fake::Text(userName)});
    std::deque<int>& results = fake::Script().ugidResults;
    if (results.empty()) {
        return 0;
    }
    const int result = results.front();
    results.pop_front();
    if (result < 0) {
        errno = fake::Script().ugidErrno;
    }
    return result;
}

int WfmLibGetErr() {
    fake::Record("WfmLibGetErr");
    // A real lookup may make calls of its own that leave errno changed: a
    // caller that logs %m afterwards must have saved it.
    errno = fake::Script().ugidErrno == ENOENT ? ESRCH : ENOENT;
    return fake::Script().lastError;
}

int WfmParseErrnoToError(int err, const char* path, const char* operation) {
    fake::Record("WfmParseErrnoToError", {fake::Text(err), fake::Text(path), fake::Text(operation)});
    return fake::Script().parseErrnoResult;
}

int WfmFullPathGet(const char* path, std::string& realPath, std::string& shareDir, std::string& sharePath,
                   std::string& resolvedPath, const std::string& userName, const char* charset) {
    fake::Record("WfmFullPathGet", {fake::Text(path), userName, fake::Text(charset)});
    const fake::Answers& answers = fake::Script();
    if (answers.fullPathResult != 0) {
        realPath = answers.realPath;
        shareDir = answers.shareDir;
        sharePath = answers.sharePath;
        resolvedPath = answers.resolvedPath;
    }
    return answers.fullPathResult;
}

int WfmLibGetPrivilege(const char* path, const char* userName, int flags, uint32_t& rights, uint32_t& deny) {
    fake::Record("WfmLibGetPrivilege", {fake::Text(path), fake::Text(userName), fake::Text(flags),
                                        fake::Text(static_cast<unsigned int>(rights)),
                                        fake::Text(static_cast<unsigned int>(deny))});
    const fake::Answers& answers = fake::Script();
    rights = answers.rights;
    deny = answers.deny;
    return answers.privilegeResult;
}

bool IsDirUserHome(const std::string& dir, const char* userName) {
    fake::Record("IsDirUserHome", {dir, fake::Text(userName)});
    return fake::Script().dirIsUserHome;
}

bool isSupportVideo(const char* baseName) {
    fake::Record("isSupportVideo", {fake::Text(baseName)});
    return fake::Script().videoType;
}

bool isSupportImage(const char* baseName) {
    fake::Record("isSupportImage", {fake::Text(baseName)});
    return fake::Script().imageType;
}

Json::Value StringExplodeEx(const Json::Value& value, const char* sep, int limit, bool jsonText) {
    fake::Record("StringExplodeEx", {fake::Text(value), fake::Text(sep), fake::Text(limit), fake::Text(jsonText)});
    const fake::Answers& answers = fake::Script();
    if (answers.explodeResult) {
        return *answers.explodeResult;
    }
    if (!value.isString()) {
        return value;
    }
    Json::Value parts(Json::arrayValue);
    const std::string text = value.asString();
    const std::string separator = sep;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + separator.size()) {
        parts.append(text.substr(start, end - start));
    }
    parts.append(text.substr(start));
    return parts;
}

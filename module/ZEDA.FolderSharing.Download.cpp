// The module file: constants, the parameter check, the handler, the entry
// function and the two tables the host reads.
#include "module/ZEDA.FolderSharing.Download.h"

#include <json/value.h>
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/api_parameter.h"
#include "host/file_download.h"
#include "host/webfm.h"
#include "host/webfm_list.h"
#include "module/hidden_names.h"
#include "module/module_replies.h"

namespace {

using module_replies::RefuseIfInvalid;
using module_replies::WriteNotFound;

constexpr char kSourceName[] = "ZEDA.FolderSharing.Download";
constexpr char kAPIName[] = "ZEDA.FolderSharing.Download";
constexpr char kMethodName[] = "get";
// Privilege output 2: may not read (0x1), may not view (0x4).
constexpr uint32_t kDenyMask = 0x1 | 0x4;
// The archive of a folder whose path names no folder (the shared folder's
// own root) is called this.
constexpr char kDefaultArchiveName[] = "folder";

// "path" is optional and defaults to the link's own path.
bool CheckParamV1(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    ZEDA::APIParameter<std::string> path;
    Json::Value detail;
    path = request->GetAndCheckString("path", PARAM_OPTIONAL, nullptr);
    return !RefuseIfInvalid("path", path, detail, response);
}

std::string LastComponent(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return std::string();
    }
    const size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

}  // namespace

FolderSharingDownloadHandler::FolderSharingDownloadHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response)
    : Velmora::FolderSharingWebAPI(request, response) {}

FolderSharingDownloadHandler::~FolderSharingDownloadHandler() = default;

// As the other share modules: the link's own switch, then confinement before
// any file-manager call, then resolution, privilege and type. A path that
// does not resolve to a file is tried as a folder.
void FolderSharingDownloadHandler::Process() {
    const std::string path = m_request->GetParam("path", Json::Value(m_linkPath)).asString();
    m_response->SetEnableOutput(false);
    if (!m_linkInfo.AllowsDownload() || !IsSubPath(m_linkPath, path) ||
        module_paths::NamesHiddenBelow(m_linkPath, path)) {
        WriteNotFound();
        return;
    }
    std::string realPath;
    std::string shareDir;
    std::string sharePath;
    std::string resolvedPath;
    if (WfmFullPathGet(path.c_str(), realPath, shareDir, sharePath, resolvedPath, m_owner, "UTF-8") != 0) {
        if (MayRead(path, shareDir)) {
            SendFile(path, realPath);
        } else {
            WriteNotFound();
        }
        return;
    }
    SendFolder(path);
}

bool FolderSharingDownloadHandler::MayRead(const std::string& path, const std::string& shareDir) const {
    if (IsDirUserHome(shareDir, nullptr)) {
        return true;
    }
    uint32_t rights = 0;
    uint32_t deny = 0;
    if (WfmLibGetPrivilege(path.c_str(), m_owner.c_str(), 0, rights, deny) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get privilege of %s at %s", kSourceName, __LINE__, m_owner.c_str(),
               path.c_str());
        return false;
    }
    return rights != 0 && (deny & kDenyMask) == 0;
}

// Only what the listing shows is handed out: images and videos.
void FolderSharingDownloadHandler::SendFile(const std::string& path, const std::string& realPath) {
    const std::string name = LastComponent(path);
    if (!isSupportImage(name.c_str()) && !isSupportVideo(name.c_str())) {
        WriteNotFound();
        return;
    }
    if (!OutputFileDownload(realPath, name, std::getenv("HTTP_RANGE"), std::getenv("HTTP_IF_RANGE"))) {
        WriteNotFound();
    }
}

void FolderSharingDownloadHandler::SendFolder(const std::string& path) {
    std::vector<WfmFolderEntry> entries;
    std::string shareDir;
    if (WfmListFolder(path.c_str(), entries, shareDir, m_owner, "UTF-8") == 0 || !MayRead(path, shareDir)) {
        WriteNotFound();
        return;
    }
    std::string name = LastComponent(path);
    if (name.empty()) {
        name = kDefaultArchiveName;
    }
    if (!OutputFolderArchive(path, m_owner, name + ".zip")) {
        WriteNotFound();
    }
}

void RunAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    FolderSharingDownloadHandler handler(request, response);
    handler.Velmora::FolderSharingWebAPI::Run();
}

extern "C" {

const APITableEntry gTable[2] = {
    // apiName, version, methodName, handler
    {kAPIName, 1, kMethodName, RunAPI},
    {nullptr, 0, nullptr, nullptr},
};

const APICheckTableEntry gCheckTable[2] = {
    // apiName, version, methodName, check, reserved1, reserved2
    {kAPIName, 1, kMethodName, CheckParamV1, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const APITableEntry* GetAPITable() {
    return gTable;
}

const APICheckTableEntry* GetAPICheckTable() {
    return gCheckTable;
}

}  // extern "C"

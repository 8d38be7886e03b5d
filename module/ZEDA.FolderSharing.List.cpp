// The module file: constants, the parameter check, the handler, the entry
// function and the two tables the host reads.
#include "module/ZEDA.FolderSharing.List.h"

#include <json/value.h>
#include <syslog.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "host/api_parameter.h"
#include "host/thumb_manager.h"
#include "host/webfm.h"
#include "host/webfm_list.h"
#include "module/hidden_names.h"
#include "module/module_replies.h"

namespace {

using module_replies::RefuseIfInvalid;
using module_replies::RefuseParam;
using module_replies::WriteNotFound;

constexpr char kSourceName[] = "ZEDA.FolderSharing.List";
constexpr char kAPIName[] = "ZEDA.FolderSharing.List";
constexpr char kMethodName[] = "list";
constexpr char kCoverMethodName[] = "cover";
// What a chat shows of a link: a thumbnail, not the original.
constexpr char kCoverSize[] = "medium";
// The cover is looked for among this many entries of the folder, so that a
// folder of sub-folders first costs one page, not the whole folder.
constexpr uint64_t kCoverSearch = 1000;
// A picture that does not decode gives way to the next, up to this many:
// each costs a decode the first time, then the failure it left behind.
constexpr size_t kCoverTries = 8;
// Privilege output 2: may not read (0x1), may not view (0x4).
constexpr uint32_t kDenyMask = 0x1 | 0x4;
// A page is bounded so that one reply stays small whatever the folder holds.
constexpr int kDefaultLimit = 200;
constexpr int kMaxLimit = 1000;
constexpr char kSortByName[] = "name";
constexpr char kSortByDate[] = "date";

bool RefuseIfOutOfRange(const char* name, const ZEDA::APIParameter<int>& holder, int min, int max,
                        Json::Value& detail, ZEDA::APIResponse* response) {
    if (holder.Get() >= min && holder.Get() <= max) {
        return false;
    }
    RefuseParam(name, "range", detail, response);
    return true;
}

bool IsSortName(const std::string& text) {
    return text == kSortByName || text == kSortByDate;
}

// Every parameter is optional: "path" defaults to the link's own path. Types
// are judged first, in the order path, offset, limit, sort, token, then the
// bounds; a sort that is neither order is out of range.
bool CheckParamV1(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    ZEDA::APIParameter<std::string> path;
    ZEDA::APIParameter<int> offset;
    ZEDA::APIParameter<int> limit;
    ZEDA::APIParameter<std::string> sort;
    ZEDA::APIParameter<std::string> token;
    Json::Value detail;

    path = request->GetAndCheckString("path", PARAM_OPTIONAL, nullptr);
    offset = request->GetAndCheckInt("offset", PARAM_OPTIONAL, nullptr);
    offset.SetDefault(0);
    limit = request->GetAndCheckInt("limit", PARAM_OPTIONAL, nullptr);
    limit.SetDefault(kDefaultLimit);
    sort = request->GetAndCheckString("sort", PARAM_OPTIONAL, nullptr);
    sort.SetDefault(kSortByName);
    token = request->GetAndCheckString("token", PARAM_OPTIONAL, nullptr);

    if (RefuseIfInvalid("path", path, detail, response) || RefuseIfInvalid("offset", offset, detail, response) ||
        RefuseIfInvalid("limit", limit, detail, response) || RefuseIfInvalid("sort", sort, detail, response) ||
        RefuseIfInvalid("token", token, detail, response) ||
        RefuseIfOutOfRange("offset", offset, 0, INT_MAX, detail, response) ||
        RefuseIfOutOfRange("limit", limit, 1, kMaxLimit, detail, response)) {
        return false;
    }
    if (!IsSortName(sort.Get())) {
        RefuseParam("sort", "range", detail, response);
        return false;
    }
    return true;
}

const char* KindName(WfmEntryKind kind) {
    switch (kind) {
        case WFM_ENTRY_FOLDER:
            return "folder";
        case WFM_ENTRY_IMAGE:
            return "image";
        case WFM_ENTRY_VIDEO:
            return "video";
    }
    return "folder";
}

// An entry's request path: "/photos/" and "/photos" name the same folder.
std::string ChildPath(const std::string& folder, const std::string& name) {
    const size_t last = folder.find_last_not_of('/');
    return (last == std::string::npos ? std::string() : folder.substr(0, last + 1)) + "/" + name;
}

Json::Value EntryValue(const std::string& folder, const WfmFolderEntry& entry) {
    Json::Value value(Json::objectValue);
    value["name"] = entry.name;
    value["path"] = ChildPath(folder, entry.name);
    value["kind"] = KindName(entry.kind);
    value["size"] = static_cast<Json::Int64>(entry.size);
    value["mtime"] = static_cast<Json::Int64>(entry.mtime);
    return value;
}

bool CheckCoverV1(ZEDA::APIRequest*, ZEDA::APIResponse*) {
    return true;
}

// The owner's privilege allows reading path (always within the owner's home).
bool MayRead(const std::string& path, const std::string& shareDir, const std::string& owner) {
    if (IsDirUserHome(shareDir, nullptr)) {
        return true;
    }
    uint32_t rights = 0;
    uint32_t deny = 0;
    if (WfmLibGetPrivilege(path.c_str(), owner.c_str(), 0, rights, deny) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get privilege of %s at %s", kSourceName, __LINE__, owner.c_str(),
               path.c_str());
        return false;
    }
    return rights != 0 && (deny & kDenyMask) == 0;
}

}  // namespace

FolderSharingListHandler::FolderSharingListHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response)
    : Velmora::FolderSharingWebAPI(request, response) {}

FolderSharingListHandler::~FolderSharingListHandler() = default;

// As the thumbnail handler: confinement before any file-manager call, then
// resolution, then the privilege on the folder.
void FolderSharingListHandler::Process() {
    const std::string path = m_request->GetParam("path", Json::Value(m_linkPath)).asString();
    const int offset = m_request->GetParam("offset", Json::Value(0)).asInt();
    const int limit = m_request->GetParam("limit", Json::Value(kDefaultLimit)).asInt();
    const std::string sort = m_request->GetParam("sort", Json::Value(kSortByName)).asString();
    const std::string token = m_request->GetParam("token", Json::Value("")).asString();

    if (!IsSubPath(m_linkPath, path) || module_paths::NamesHiddenBelow(m_linkPath, path)) {
        WriteNotFound();
        return;
    }

    WfmFolderPage page;
    std::string shareDir;
    const WfmSortOrder order = sort == kSortByDate ? WFM_SORT_DATE : WFM_SORT_NAME;
    if (WfmListFolderPage(path.c_str(), order, static_cast<uint64_t>(offset), static_cast<uint64_t>(limit), token,
                          page, shareDir, m_owner, "UTF-8") == 0) {
        syslog(LOG_ERR, "%s:%d Failed to list %s at %s", kSourceName, __LINE__, m_owner.c_str(), path.c_str());
        WriteNotFound();
        return;
    }

    if (!MayRead(path, shareDir, m_owner)) {
        WriteNotFound();
        return;
    }

    Json::Value entries(Json::arrayValue);
    for (const WfmFolderEntry& entry : page.entries) {
        entries.append(EntryValue(path, entry));
    }
    Json::Value result(Json::objectValue);
    result["root"] = m_linkPath;
    result["path"] = path;
    result["total"] = static_cast<Json::UInt64>(page.total);
    result["offset"] = offset;
    result["limit"] = limit;
    result["sort"] = sort;
    result["token"] = page.token;
    // Moved, not copied: a page holds up to a thousand entries.
    result["entries"] = std::move(entries);
    SetResponse(result);
}

void RunAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    FolderSharingListHandler handler(request, response);
    handler.Velmora::FolderSharingWebAPI::Run();
}

FolderSharingCoverHandler::FolderSharingCoverHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response)
    : Velmora::FolderSharingWebAPI(request, response) {}

FolderSharingCoverHandler::~FolderSharingCoverHandler() = default;

std::vector<std::string> FolderSharingCoverHandler::CoverCandidates() const {
    WfmFolderPage page;
    std::string shareDir;
    if (WfmListFolderPage(m_linkPath.c_str(), WFM_SORT_NAME, 0, kCoverSearch, "", page, shareDir, m_owner,
                          "UTF-8") == 0) {
        return {m_linkPath};  // a link to one file, or a folder that went away
    }
    if (!MayRead(m_linkPath, shareDir, m_owner)) {
        return {};
    }
    std::vector<std::string> paths;
    for (const WfmFolderEntry& entry : page.entries) {
        if (entry.kind != WFM_ENTRY_FOLDER && paths.size() < kCoverTries) {
            paths.push_back(ChildPath(m_linkPath, entry.name));
        }
    }
    return paths;
}

// The thumbnail module's steps, for a path the link itself chose.
bool FolderSharingCoverHandler::OutputCoverOf(const std::string& path) {
    std::string realPath;
    std::string shareDir;
    std::string sharePath;
    std::string resolvedPath;
    if (WfmFullPathGet(path.c_str(), realPath, shareDir, sharePath, resolvedPath, m_owner, "UTF-8") == 0 ||
        !MayRead(path, shareDir, m_owner)) {
        return false;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    const bool isVideo = isSupportVideo(name.c_str());
    if (!isVideo && !isSupportImage(name.c_str())) {
        return false;
    }
    ThumbManager producer(realPath, m_owner, 0, isVideo);
    return producer.outputThumbnail(kCoverSize);
}

void FolderSharingCoverHandler::Process() {
    m_response->SetEnableOutput(false);
    for (const std::string& path : CoverCandidates()) {
        if (OutputCoverOf(path)) {
            return;
        }
    }
    WriteNotFound();
}

void RunCoverAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    FolderSharingCoverHandler handler(request, response);
    handler.Velmora::FolderSharingWebAPI::Run();
}

extern "C" {

const APITableEntry gTable[3] = {
    // apiName, version, methodName, handler
    {kAPIName, 1, kMethodName, RunAPI},
    {kAPIName, 1, kCoverMethodName, RunCoverAPI},
    {nullptr, 0, nullptr, nullptr},
};

const APICheckTableEntry gCheckTable[3] = {
    // apiName, version, methodName, check, reserved1, reserved2
    {kAPIName, 1, kMethodName, CheckParamV1, 0, 0},
    {kAPIName, 1, kCoverMethodName, CheckCoverV1, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const APITableEntry* GetAPITable() {
    return gTable;
}

const APICheckTableEntry* GetAPICheckTable() {
    return gCheckTable;
}

}  // extern "C"

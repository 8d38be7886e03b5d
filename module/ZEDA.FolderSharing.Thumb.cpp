// The module file: constants, the parameter checks, the handler, the entry
// function and the two tables the host reads.
#include "module/ZEDA.FolderSharing.Thumb.h"

#include <json/value.h>
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/api_parameter.h"
#include "host/thumb_manager.h"
#include "host/webfm.h"
#include "module/module_replies.h"

namespace {

using module_replies::RefuseIfInvalid;
using module_replies::RefuseParam;
using module_replies::WriteNotFound;

constexpr char kSourceName[] = "ZEDA.FolderSharing.Thumb";
constexpr char kAPIName[] = "ZEDA.FolderSharing.Thumb";
constexpr char kMethodName[] = "get";
// Privilege output 2: may not read (0x1), may not view (0x4).
constexpr uint32_t kDenyMask = 0x1 | 0x4;

// The host reads the rows as these records: on the 32-bit host process they
// are packed words, elsewhere the fields keep their order.
static_assert(offsetof(APITableEntry, apiName) < offsetof(APITableEntry, version) &&
                  offsetof(APITableEntry, version) < offsetof(APITableEntry, methodName) &&
                  offsetof(APITableEntry, methodName) < offsetof(APITableEntry, handler),
              "API table row fields out of order");
static_assert(offsetof(APICheckTableEntry, apiName) < offsetof(APICheckTableEntry, version) &&
                  offsetof(APICheckTableEntry, version) < offsetof(APICheckTableEntry, methodName) &&
                  offsetof(APICheckTableEntry, methodName) < offsetof(APICheckTableEntry, check) &&
                  offsetof(APICheckTableEntry, check) < offsetof(APICheckTableEntry, reserved1) &&
                  offsetof(APICheckTableEntry, reserved1) < offsetof(APICheckTableEntry, reserved2),
              "check table row fields out of order");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(APITableEntry) == 16 && sizeof(APICheckTableEntry) == 24, "32-bit rows are 16 and 24 bytes");
#endif

// Presence and type only: any "size" text and any "rotate" integer pass.
// The handler reads the values again itself.
bool CheckParamV1(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    ZEDA::APIParameter<std::string> path;
    ZEDA::APIParameter<std::string> size;
    ZEDA::APIParameter<int> rotate;
    Json::Value detail;

    path = request->GetAndCheckString("path", PARAM_REQUIRED, nullptr);
    size = request->GetAndCheckString("size", PARAM_OPTIONAL, nullptr);
    size.SetDefault("small");
    rotate = request->GetAndCheckInt("rotate", PARAM_OPTIONAL, nullptr);
    rotate.SetDefault(0);

    return !(RefuseIfInvalid("path", path, detail, response) || RefuseIfInvalid("size", size, detail, response) ||
             RefuseIfInvalid("rotate", rotate, detail, response));
}

// As version 1, with "path" a list whose every element must be a string; the
// elements are judged only after all three parameters passed.
bool CheckParamV2(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    ZEDA::APIParameter<Json::Value> path;
    ZEDA::APIParameter<std::string> size;
    ZEDA::APIParameter<int> rotate;
    Json::Value detail;

    path = request->GetAndCheckUnitArray("path", PARAM_REQUIRED, nullptr);
    size = request->GetAndCheckString("size", PARAM_OPTIONAL, nullptr);
    size.SetDefault("small");
    rotate = request->GetAndCheckInt("rotate", PARAM_OPTIONAL, nullptr);
    rotate.SetDefault(0);

    if (RefuseIfInvalid("path", path, detail, response) || RefuseIfInvalid("size", size, detail, response) ||
        RefuseIfInvalid("rotate", rotate, detail, response)) {
        return false;
    }
    if (!path.IsSet()) {
        return true;
    }
    for (const Json::Value& element : path.Get()) {
        if (!element.isString()) {
            RefuseParam("path", "type", detail, response);
            return false;
        }
    }
    return true;
}

}  // namespace

FoderSharingThumbnailHandler::FoderSharingThumbnailHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response)
    : Velmora::FolderSharingWebAPI(request, response) {}

FoderSharingThumbnailHandler::~FoderSharingThumbnailHandler() = default;

// The order is the contract: confinement before any file-manager call, the
// type after the privilege, and nothing of the thumbnail (second identity
// switch, "rotate", producer, output switch) before every test has passed.
void FoderSharingThumbnailHandler::Process() {
    if (!m_request->HasParam("path")) {
        WriteNotFound();
        return;
    }
    const Json::Value pathParam = m_request->GetParam("path", Json::Value(""));
    const int version = m_request->GetAPIVersion();
    const Json::Value pathList = StringExplodeEx(pathParam, ",", 0, version != 0);
    if (!pathList.isArray() || pathList.size() == 0) {
        WriteNotFound();
        return;
    }
    // One thumbnail per request: further paths are ignored.
    const std::string path = pathList.get(Json::ArrayIndex{0}, Json::Value("")).asString();
    const std::string size = m_request->GetParam("size", Json::Value("small")).asString();

    if (!IsSubPath(m_linkPath, path)) {
        WriteNotFound();
        return;
    }

    std::string realPath;
    std::string shareDir;
    std::string sharePath;
    std::string resolvedPath;
    const std::string owner = m_owner;
    if (WfmFullPathGet(path.c_str(), realPath, shareDir, sharePath, resolvedPath, owner, "UTF-8") == 0) {
        syslog(LOG_ERR, "%s:%d Failed to get info of %s at %s", kSourceName, __LINE__, m_owner.c_str(), path.c_str());
        WriteNotFound();
        return;
    }

    if (!IsDirUserHome(shareDir, nullptr)) {
        uint32_t rights = 0;
        uint32_t deny = 0;
        if (WfmLibGetPrivilege(path.c_str(), m_owner.c_str(), 0, rights, deny) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to get privilege of %s at %s", kSourceName, __LINE__, m_owner.c_str(),
                   path.c_str());
            WriteNotFound();
            return;
        }
        if (rights == 0 || (deny & kDenyMask) != 0) {
            WriteNotFound();
            return;
        }
    }

    // The GNU basename of <cstring>: it never writes to the path.
    bool isVideo = false;
    if (isSupportVideo(basename(path.c_str()))) {
        isVideo = true;
    } else if (!isSupportImage(basename(path.c_str()))) {
        WriteNotFound();
        return;
    }

    if (WfmLibUGIDSet(0, m_owner.c_str()) < 0) {
        // %m is the C library's extension, accepted by its syslog.
        // The sid slot has no value of its own here; "-" marks it empty.
        __extension__ syslog(LOG_ERR, "%s:%d Failed to set UGID for user=%s, sid=%s, %m", kSourceName, __LINE__,
                             m_owner.c_str(), "-");
        WriteNotFound();
        return;
    }

    const int rotate = m_request->GetParam("rotate", Json::Value(0)).asInt();
    // Owned here alone, so that it goes on every way out, an exception included.
    const auto producer = std::make_unique<ThumbManager>(realPath, m_owner, rotate, isVideo);
    m_response->SetEnableOutput(false);
    if (!producer->outputThumbnail(size.c_str())) {
        WriteNotFound();
    }
}

void RunAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    FoderSharingThumbnailHandler handler(request, response);
    handler.Velmora::FolderSharingWebAPI::Run();
}

extern "C" {

const APITableEntry gTable[3] = {
    // apiName, version, methodName, handler
    {kAPIName, 1, kMethodName, RunAPI},
    {kAPIName, 2, kMethodName, RunAPI},
    {nullptr, 0, nullptr, nullptr},
};

const APICheckTableEntry gCheckTable[3] = {
    // apiName, version, methodName, check, reserved1, reserved2
    {kAPIName, 2, kMethodName, CheckParamV2, 0, 0},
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

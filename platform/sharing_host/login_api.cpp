#include "platform/sharing_host/login_api.h"

#include <syslog.h>

#include <chrono>
#include <vector>

#include "platform/common/server_counters.h"
#include "platform/config/config.h"
#include "platform/framework/cookie_header.h"
#include "platform/framework/request_impl.h"
#include "platform/sharing/link_standing.h"
#include "platform/sharing/link_store.h"

namespace sharing {
namespace {

constexpr const char* kApiName = "ZEDA.FolderSharing.Login";
constexpr const char* kMethod = "login";
constexpr const char* kStateMethod = "state";
constexpr int kCodeUnknown = 100;
constexpr int kCodeParameter = 120;
constexpr int kCodeRefused = 407;

// A link whose folder or grant is gone, or whose owner's name no longer
// stands for its account, serves nothing: its login is refused like that of
// an unusable link, before any password is tried or counted.
bool RecordStands(LinkStore& store, const LinkRecord& record, std::string& error) {
    std::vector<cfg::SharedFolder> folders;
    int64_t generation = 0;
    if (!store.ReadFolders(folders, generation, error)) {
        return false;
    }
    error.clear();
    return StandingOf(record.info, record.ownerUid, folders, CurrentUidOf(record.info.GetOwner())) ==
           Standing::Good;
}

bool LinkStillStands(LinkStore& store, const std::string& id, std::string& error) {
    LinkRecord record;
    if (Status found = store.Find(id, record); !found.Ok()) {
        error = found.Message();
        return found.Code() == StatusCode::kNotFound;  // an unknown link: the login refuses it itself
    }
    return RecordStands(store, record, error);
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool CheckLogin(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    // A password in a query string lands in proxy logs and browser history.
    if (request->GetImpl().httpMethod != "POST") {
        response->GetImpl().protocolStatus = 405;
        response->GetImpl().extraHeaders.emplace_back("Allow", "POST");
        return false;
    }
    for (const char* name : {"_sharing_id", "password"}) {
        if (request->GetImpl().params.count(name) == 0) {
            Json::Value detail;
            detail["name"] = name;
            detail["reason"] = "required";
            response->SetError(kCodeParameter, detail);
            return false;
        }
    }
    return true;
}

// A refusal leaves at a fixed time after the login began, whatever was
// checked: the host holds the reply until then (fw::Reply::notBefore).
void Refuse(ZEDA::APIResponse* response, std::chrono::steady_clock::time_point began, int64_t delayMs) {
    response->GetImpl().notBefore = began + std::chrono::milliseconds(delayMs);
    response->SetError(kCodeRefused, Json::Value());
}

void RunLogin(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    const auto began = std::chrono::steady_clock::now();
    const ZEDA::APIRequest::Impl& in = request->GetImpl();
    const cfg::Config& config = cfg::CurrentConfig();
    std::string error;
    std::unique_ptr<LinkStore> store = LinkStore::OpenConfigured(config, OpenMode::CreateIfMissing, error);
    if (!store) {
        syslog(LOG_ERR, "sharing: link store unavailable: %s", error.c_str());
        response->SetError(kCodeUnknown, Json::Value());
        return;
    }
    const std::string& id = in.params.at("_sharing_id");
    if (!LinkStillStands(*store, id, error)) {
        if (!error.empty()) {
            syslog(LOG_ERR, "sharing: login failed in the link store: %s", error.c_str());
            response->SetError(kCodeUnknown, Json::Value());
            return;
        }
        Refuse(response, began, config.sharing.loginFailureBaseDelayMs);
        return;
    }
    LoginResult result = store->Login(id, in.params.at("password"), in.remoteAddress, NowMs(), config.sharing);
    switch (result.outcome) {
        case LoginResult::Outcome::Success: {
            Json::Value data(Json::objectValue);
            if (!result.sessionId.empty()) {
                std::string cookie = fw::SharingSessionCookie(id) + "=" + result.sessionId +
                                     "; HttpOnly; SameSite=Lax; Path=/" + (in.secure ? "; Secure" : "");
                response->GetImpl().extraHeaders.emplace_back("Set-Cookie", cookie);
                data["expires_at"] = static_cast<Json::Int64>(result.sessionExpiresAt);
            }
            response->SetError(0, data);
            return;
        }
        case LoginResult::Outcome::Throttled:
            common::CountLoginThrottled();
            [[fallthrough]];
        case LoginResult::Outcome::Refused:
            Refuse(response, began, result.delayMs);
            return;
        case LoginResult::Outcome::Error:
            syslog(LOG_ERR, "sharing: login failed in the link store: %s", result.error.c_str());
            response->SetError(kCodeUnknown, Json::Value());
            return;
    }
}

bool CheckState(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    if (request->GetImpl().params.count("_sharing_id") == 0) {
        Json::Value detail;
        detail["name"] = "_sharing_id";
        detail["reason"] = "required";
        response->SetError(kCodeParameter, detail);
        return false;
    }
    return true;
}

const char* StateName(LinkState state) {
    switch (state) {
        case LinkState::Usable:
            return "open";
        case LinkState::NeedsPassword:
            return "password";
        case LinkState::Unavailable:
            break;
    }
    return "unavailable";
}

// What the share page shows before anything else. An unknown, a revoked and
// an expired id get the same answer, and so does a link whose folder or
// grant is gone or whose owner's name stands for another account now: the
// visitor learns nothing of why. What a usable link is (its folder, its
// expiry, whether it allows downloads) only once it admits the visitor.
void RunState(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    const ZEDA::APIRequest::Impl& in = request->GetImpl();
    const std::string& id = in.params.at("_sharing_id");
    std::string error;
    // A store that does not exist yet holds no link; it is not created here.
    std::unique_ptr<LinkStore> store = LinkStore::OpenConfigured(cfg::CurrentConfig(), OpenMode::ExistingOnly, error);
    LinkRecord record;
    LinkState state = LinkState::Unavailable;
    if (store) {
        state = store->Examine(id, request->GetSharingSID(), NowMs() / 1000, record);
        if (state != LinkState::Unavailable && !RecordStands(*store, record, error)) {
            if (!error.empty()) {
                syslog(LOG_ERR, "sharing: link state failed in the link store: %s", error.c_str());
                response->SetError(kCodeUnknown, Json::Value());
                return;
            }
            state = LinkState::Unavailable;
        }
    }
    Json::Value data(Json::objectValue);
    data["state"] = StateName(state);
    if (state == LinkState::Usable) {
        const ZEDA::LinkInfo& link = record.info;
        data["root"] = link.GetFilePath();
        data["expires_at"] =
            link.GetExpiresAt() == 0 ? Json::Value() : Json::Value(static_cast<Json::Int64>(link.GetExpiresAt()));
        data["download"] = link.AllowsDownload();
    }
    response->SetError(0, data);
}

constexpr APITableEntry kTable[] = {
    {kApiName, 1, kMethod, &RunLogin},
    {kApiName, 1, kStateMethod, &RunState},
    {nullptr, 0, nullptr, nullptr},
};

constexpr APICheckTableEntry kCheckTable[] = {
    {kApiName, 1, kMethod, &CheckLogin, 0, 0},
    {kApiName, 1, kStateMethod, &CheckState, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

}  // namespace

const APITableEntry* LoginAPITable() {
    return kTable;
}

const APICheckTableEntry* LoginAPICheckTable() {
    return kCheckTable;
}

}  // namespace sharing

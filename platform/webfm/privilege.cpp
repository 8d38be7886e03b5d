#include "privilege.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "folder_reading.h"
#include "host/webfm.h"
#include "path_resolver.h"
#include "resolved_descriptors.h"
#include "platform/common/path_names.h"
#include "platform/config/config.h"
#include "user_identity.h"
#include "wfm_error.h"

namespace wfm {
namespace {

int Fail(int code, int err) {
    SetLastError(code, err);
    return -1;
}

}  // namespace
}  // namespace wfm

int WfmLibGetPrivilege(const char* path, const char* userName, int flags, uint32_t& rights, uint32_t& deny) {
    using namespace wfm;
    rights = 0;
    deny = 0;
    if (path == nullptr || userName == nullptr || flags != 0) {
        return Fail(kErrInvalidArgument, EINVAL);
    }
    int err = 0;
    std::optional<UserRecord> user = LookupUser(userName, err);
    if (!user) {
        return Fail(err == ENOENT ? kErrNoSuchUser : CodeForErrno(err), err);
    }
    RequestPath parts;
    if (int code = SplitRequestPath(path, parts); code != kOk) {
        return Fail(code, errno);
    }
    const cfg::SharedFolder* folder = cfg::CurrentConfig().FindFolder(parts.folder);
    if (folder == nullptr) {
        return Fail(kErrNoSuchFolder, ENOENT);
    }
    switch (folder->AccessOf(user->name)) {
        case cfg::Access::None:
            deny = kDenyRead | kDenyWrite | kDenyView;
            SetLastError(kOk, 0);
            return 0;
        case cfg::Access::ReadOnly:
            rights = kRightRead;
            deny = kDenyWrite;
            break;
        case cfg::Access::ReadWrite:
            rights = kRightRead | kRightWrite;
            break;
    }
    // The kernel judges readability with the user's own credentials: file
    // mode, ACLs and search permission on every directory on the way. A path
    // this request opened as the user already was judged so.
    if (ResolvedInThisRequest(path, user->name)) {
        SetLastError(kOk, 0);
        return 0;
    }
    int code = kErrPermissionDenied;
    RunAsUser(
        *user,
        [&] {
            OpenedFile file;
            code = OpenBeneath(*folder, parts.rest, Want::FileOrDirectory, file);
            if (code != kOk) {
                // A link to a folder beneath is listed as a folder, so it
                // opens as a listing opens it.
                UniqueFd listed;
                code = OpenListedFolder(*folder, parts.rest, listed);
            }
        },
        err);
    if (code != kOk) {
        deny |= kDenyRead;
    }
    SetLastError(kOk, 0);
    return 0;
}

bool IsDirUserHome(const std::string& dir, const char* userName) {
    using namespace wfm;
    int err = 0;
    std::optional<UserRecord> user = userName != nullptr ? LookupUser(userName, err) : LookupUser(geteuid(), err);
    std::optional<std::string> homes = common::NormalisedPath(cfg::CurrentConfig().homesDir);
    std::optional<std::string> candidate = common::NormalisedPath(dir);
    if (!user || !homes || !candidate || user->name.empty() || user->name.find('/') != std::string::npos) {
        return false;
    }
    return *candidate == (*homes == "/" ? "" : *homes) + "/" + user->name;
}

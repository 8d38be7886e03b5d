#include "routed_request.h"

#include <optional>
#include <string_view>

#include "platform/common/full_io.h"
#include "platform/server/field_codec.h"

namespace srv {
namespace {

constexpr std::string_view kSignature = "zeda-routed-request 3\n";
// More header fields than any request within the header limit can hold.
constexpr int64_t kMaxHeaderFields = 100000;
// A folder grants to a few users; a bound on what a malformed file can make
// the reader allocate.
constexpr int64_t kMaxGrants = 100000;

void PutFolder(std::string& out, const cfg::SharedFolder& folder) {
    PutField(out, folder.name);
    PutField(out, folder.directory);
    PutField(out, static_cast<int64_t>(folder.users.size()));
    for (const auto& [user, access] : folder.users) {
        PutField(out, user);
        PutField(out, cfg::AccessName(access));
    }
}

void PutParams(std::string& out, const fw::RequestParams& params) {
    PutField(out, static_cast<int64_t>(params.values.size()));
    for (const auto& [name, value] : params.values) {
        PutField(out, name);
        PutField(out, value);
    }
    PutField(out, params.fault ? 1 : 0);
    if (params.fault) {
        PutField(out, params.fault->name);
        PutField(out, params.fault->reason);
    }
}

// What DecodeForm can make: a name that is not empty, and no NUL byte
// (modules take parameters as C strings). The worker does not take the
// front's word for it.
bool Decodable(const std::string& name, const std::string& value) {
    return !name.empty() && name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

// Each parameter takes bytes of the message: a count above its size is no
// count, whatever a malformed message says.
bool ReadParams(FieldReader& fields, size_t messageBytes, fw::RequestParams& params) {
    std::optional<int64_t> count = fields.Number();
    if (!count || *count < 0 || static_cast<uint64_t>(*count) > messageBytes) {
        return false;
    }
    params = fw::RequestParams();
    for (int64_t i = 0; i < *count; ++i) {
        std::optional<std::string> name = fields.Text();
        std::optional<std::string> value = fields.Text();
        if (!name || !value || !Decodable(*name, *value)) {
            return false;
        }
        params.values[std::move(*name)] = std::move(*value);
    }
    std::optional<int64_t> faulted = fields.Number();
    if (!faulted || (*faulted != 0 && *faulted != 1)) {
        return false;
    }
    if (*faulted == 1) {
        std::optional<std::string> name = fields.Text();
        std::optional<std::string> reason = fields.Text();
        if (!name || !reason) {
            return false;
        }
        params.fault = fw::FormFault{std::move(*name), std::move(*reason)};
    }
    return true;
}

bool ReadFolder(FieldReader& fields, cfg::SharedFolder& folder) {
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

std::string Serialize(const RoutedRequest& request) {
    const fw::RequestInput& input = request.input;
    std::string content(kSignature);
    PutField(content, input.httpMethod);
    PutField(content, input.query);
    PutField(content, input.contentType);
    PutField(content, input.remoteAddress);
    PutField(content, input.secure ? 1 : 0);
    PutField(content, request.version);
    PutField(content, request.keepAlive ? 1 : 0);
    PutField(content, static_cast<int64_t>(input.headers.size()));
    for (const auto& [name, value] : input.headers) {
        PutField(content, name);
        PutField(content, value);
    }
    PutField(content, request.linkId);
    PutField(content, request.sessionId);
    PutField(content, request.link.GetId());
    PutField(content, request.link.GetOwner());
    PutField(content, request.link.GetFilePath());
    PutField(content, request.link.GetCreatedAt());
    PutField(content, request.link.GetExpiresAt());
    PutField(content, request.link.HasPassword() ? 1 : 0);
    PutField(content, request.link.IsRevoked() ? 1 : 0);
    PutField(content, request.link.AllowsDownload() ? 1 : 0);
    PutFolder(content, request.folder);
    PutParams(content, request.params);
    PutField(content, input.body);
    return content;
}

bool Parse(std::string_view content, RoutedRequest& request) {
    if (content.substr(0, kSignature.size()) != kSignature) {
        return false;
    }
    FieldReader fields(content.substr(kSignature.size()));
    fw::RequestInput input;
    auto method = fields.Text();
    auto query = fields.Text();
    auto contentType = fields.Text();
    auto remote = fields.Text();
    auto secure = fields.Number();
    auto version = fields.Text();
    auto keepAlive = fields.Number();
    auto headerCount = fields.Number();
    if (!method || !query || !contentType || !remote || !secure || !version || !keepAlive || !headerCount ||
        *headerCount < 0 || *headerCount > kMaxHeaderFields) {
        return false;
    }
    for (int64_t i = 0; i < *headerCount; ++i) {
        auto name = fields.Text();
        auto value = fields.Text();
        if (!name || !value) {
            return false;
        }
        input.headers[std::move(*name)] = std::move(*value);
    }
    auto linkId = fields.Text();
    auto sessionId = fields.Text();
    auto id = fields.Text();
    auto owner = fields.Text();
    auto path = fields.Text();
    auto created = fields.Number();
    auto expires = fields.Number();
    auto password = fields.Number();
    auto revoked = fields.Number();
    auto download = fields.Number();
    bool folder = ReadFolder(fields, request.folder);
    bool params = folder && ReadParams(fields, content.size(), request.params);
    auto body = fields.Text();
    if (!linkId || !sessionId || !id || !owner || !path || !created || !expires || !password || !revoked ||
        !download || !folder || !params || !body || !fields.AtEnd()) {
        return false;
    }
    input.httpMethod = std::move(*method);
    input.query = std::move(*query);
    input.contentType = std::move(*contentType);
    input.remoteAddress = std::move(*remote);
    input.secure = *secure != 0;
    input.body = std::move(*body);
    request.input = std::move(input);
    request.version = std::move(*version);
    request.keepAlive = *keepAlive != 0;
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
    return true;
}

}  // namespace

std::string EncodeRoutedRequest(const RoutedRequest& request) {
    return Serialize(request);
}

bool DecodeRoutedRequest(std::string_view content, RoutedRequest& request) {
    return Parse(content, request);
}

}  // namespace srv

#include "serve_command.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

#include "platform/framework/form_decoding.h"
#include "platform/framework/host_log.h"
#include "platform/sharing/admission.h"
#include "platform/sharing/store_access.h"
#include "platform/server/client_address.h"
#include "platform/server/http_exchange.h"
#include "platform/server/listen_socket.h"
#include "platform/server/request_limits.h"
#include "platform/server/request_path.h"
#include "platform/server/request_route.h"
#include "platform/server/routed_request.h"
#include "platform/server/serve_duties.h"
#include "platform/server/share_page.h"
#include "platform/server/supervisor.h"
#include "platform/thumb/libraries.h"

namespace srv {
namespace {

struct ServeOptions {
    std::string listen;
    int maxChildren = 0;
};

bool ParseServeOptions(const std::vector<std::string>& args, ServeOptions& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        size_t equals = name.find('=');
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        } else if ((name == "--listen" || name == "--max-children") && i + 1 < args.size()) {
            value = args[++i];
        } else if (name == "--listen" || name == "--max-children") {
            error = "serve: " + name + " needs a value";
            return false;
        }
        if (name == "--listen") {
            ListenAddress parsed;
            if (!ParseListenAddress(value, parsed)) {
                error = "serve: --listen must be ADDRESS:PORT, not '" + value + "'";
                return false;
            }
            options.listen = value;
        } else if (name == "--max-children") {
            char* end = nullptr;
            long number = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || number < 1 || number > 4096) {
                error = "serve: --max-children must be a number from 1 to 4096, not '" + value + "'";
                return false;
            }
            options.maxChildren = static_cast<int>(number);
        } else {
            error = "serve: unknown option '" + args[i] + "'";
            return false;
        }
    }
    return true;
}

// The API a request names, for the access log before the module runs.
std::string NamedAPI(const fw::RequestInput& input) {
    std::map<std::string, std::string> params;
    fw::FormFault fault;
    if (!fw::DecodeForm(input.query, params, fault)) {
        return std::string();
    }
    if (input.httpMethod == "POST" && fw::IsFormContentType(input.contentType)) {
        fw::DecodeForm(input.body, params, fault);
    }
    auto api = params.find("api");
    return api == params.end() ? std::string() : api->second;
}

struct ServeState {
    const fw::APIRegistry* registry = nullptr;
    const SharePage* sharePage = nullptr;
    ServerIdentity identity;
    RequestLimits limits;
};

using Outcome = RequestHandler::Outcome;

// The largest routed request: the request within its limits, and its
// admission.
size_t MaxRoutedBytes(const RequestLimits& limits) {
    return static_cast<size_t>(limits.maxRequestLineBytes + limits.maxHeaderBytes + limits.maxBodyBytes) + 65536;
}

// Everything a request changes in the process is put back by the request
// path itself (umask, environment, standard output, descriptors of
// resolved paths); the identity a routed request took on stays, since the
// worker serves that owner alone.
class ServeHandler : public RequestHandler {
public:
    explicit ServeHandler(const ServeState& state) : m_state(state) {}

    Outcome ServeConnection(fw::UniqueFd connection, const std::string& peer, WorkerChannel& channel) override;
    Outcome ServeRouted(fw::UniqueFd connection, const std::string& peer, fw::UniqueFd payload,
                        WorkerChannel& channel) override;
    bool Exhausted() override { return CpuBudgetSpent(cfg::CurrentConfig().limits); }

private:
    bool Contain();
    fw::Reply ServeAPI(const ReceivedRequest& request);
    Outcome Answer(fw::UniqueFd connection, const fw::Reply& reply, bool head, WorkerChannel& channel);

    const ServeState& m_state;
    // Only in a worker that reads connections, which never changes identity.
    sharing::LinkAdmission m_admission;
    bool m_contained = false;
};

bool ServeHandler::Contain() {
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    if (!m_contained) {
        std::string error;
        if (!ApplyWorkerLimits(limits, error)) {
            fw::LogLine("cannot contain the request: " + error);
            return false;  // the parent answers for this worker
        }
        m_contained = true;
    }
    RenewCpuBudget(limits);
    return true;
}

fw::Reply ServeHandler::ServeAPI(const ReceivedRequest& request) {
    ServerIdentity identity = m_state.identity;
    identity.protocol = request.version;
    fw::RequestSummary summary;
    return ServeAPIRequest(*m_state.registry, request.input, identity, summary);
}

Outcome ServeHandler::Answer(fw::UniqueFd connection, const fw::Reply& reply, bool head, WorkerChannel& channel) {
    std::string bytes = SerializeHttpReply(reply, head);
    channel.Sending(reply.status);
    WriteAll(connection.Get(), bytes);
    Outcome outcome;
    outcome.kind = Outcome::Kind::Answered;
    outcome.bodyBytes = head || reply.status == 304 ? 0 : reply.body.size();
    outcome.connection = std::move(connection);
    return outcome;
}

Outcome ServeHandler::ServeConnection(fw::UniqueFd connection, const std::string& peer, WorkerChannel& channel) {
    if (!Contain()) {
        return Outcome();
    }
    const cfg::Config& config = cfg::CurrentConfig();
    ReceivedRequest request;
    fw::Reply reply;
    ReadOutcome read = ReadHttpRequest(connection.Get(), m_state.limits, request, reply);
    if (read == ReadOutcome::Gone) {
        Outcome gone;
        gone.kind = Outcome::Kind::Gone;
        return gone;
    }
    bool head = request.input.httpMethod == "HEAD";
    if (read == ReadOutcome::Complete) {
        ClientOrigin origin = ResolveClient(peer, false, request.input.headers, config.server.trustedProxies);
        request.input.remoteAddress = origin.address;
        request.input.secure = origin.secure;
        if (IsSharePagePath(request.path)) {
            channel.RequestParsed(origin.address, std::string(), head);
            std::optional<LinkPreview> preview =
                PreviewOf(request.path, request.input.headers, origin.secure, config.publicUrl, m_admission,
                          static_cast<int64_t>(std::time(nullptr)));
            reply = m_state.sharePage->Serve(request.input.httpMethod, request.path, request.input.headers,
                                             preview ? &*preview : nullptr);
        } else if (!IsAPIPath(request.path)) {
            channel.RequestParsed(origin.address, std::string(), head);
            reply = fw::StatusReply(404);
        } else {
            channel.RequestParsed(origin.address, NamedAPI(request.input), head);
            Route route = RouteOf(request.input, m_admission, static_cast<int64_t>(std::time(nullptr)));
            if (route.toOwner) {
                RoutedRequest routed{std::move(request.bytes), route.linkId, route.sessionId, route.link, route.folder};
                std::string error;
                Outcome handed;
                handed.payload = WriteRoutedRequest(routed, error);
                if (handed.payload.Valid()) {
                    handed.kind = Outcome::Kind::Routed;
                    handed.owner = route.link.GetOwner();
                    return handed;
                }
                fw::LogLine("cannot hand the request on: " + error);
                reply = fw::EnvelopeReply(fw::kCodeUnknownError);
            } else {
                // No link is admitted here: this process never takes on an
                // owner's identity.
                sharing::AdmissionScope none;
                reply = ServeAPI(request);
            }
        }
    }
    return Answer(std::move(connection), reply, head, channel);
}

Outcome ServeHandler::ServeRouted(fw::UniqueFd connection, const std::string& peer, fw::UniqueFd payload,
                                  WorkerChannel& channel) {
    if (!Contain()) {
        return Outcome();
    }
    const cfg::Config& config = cfg::CurrentConfig();
    RoutedRequest routed;
    ReceivedRequest request;
    fw::Reply reply;
    std::string error;
    if (!ReadRoutedRequest(payload.Get(), MaxRoutedBytes(m_state.limits), routed, error)) {
        fw::LogLine(error);
        return Answer(std::move(connection), fw::EnvelopeReply(fw::kCodeUnknownError), false, channel);
    }
    payload.Reset();
    if (ParseHttpRequest(routed.bytes, m_state.limits, request, reply) != ReadOutcome::Complete) {
        fw::LogLine("a routed request does not parse");
        return Answer(std::move(connection), fw::EnvelopeReply(fw::kCodeUnknownError), false, channel);
    }
    ClientOrigin origin = ResolveClient(peer, false, request.input.headers, config.server.trustedProxies);
    request.input.remoteAddress = origin.address;
    request.input.secure = origin.secure;
    {
        sharing::AdmissionScope admitted(routed.linkId, routed.sessionId, routed.link, routed.folder);
        reply = ServeAPI(request);
    }
    return Answer(std::move(connection), reply, request.input.httpMethod == "HEAD", channel);
}

// The first lookup in the user database loads its modules (a couple of
// shared libraries): made once here, with the server's own user, every
// worker starts with them loaded instead of loading them for its first
// request.
void LoadUserDatabaseModules() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        std::vector<gid_t> groups(64);
        int count = static_cast<int>(groups.size());
        getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
    }
}

fw::UniqueFd OpenAccessLog(const std::string& path, std::string& error) {
    if (path.empty()) {
        return fw::UniqueFd(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    }
    fw::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!fd.Valid()) {
        error = "access log " + path + ": " + std::strerror(errno);
    }
    return fd;
}

}  // namespace

int RunServeCommand(CommandContext& context) {
    ServeOptions options;
    std::string error;
    if (!ParseServeOptions(context.args, options, error)) {
        std::fprintf(stderr, "zeda-webapi: %s\n", error.c_str());
        return kExitUsage;
    }
    // Before anything listens: a store this program cannot use would refuse
    // every link.
    if (!sharing::CheckStoreAtStart(std::cerr, error)) {
        std::fprintf(stderr, "zeda-webapi: serve: %s\n", error.c_str());
        return kExitFailure;
    }
    const cfg::Config& config = cfg::CurrentConfig();
    ListenAddress address;
    const std::string& listen = options.listen.empty() ? config.server.listen : options.listen;
    if (!ParseListenAddress(listen, address)) {
        std::fprintf(stderr, "zeda-webapi: serve: cannot use listen address '%s'\n", listen.c_str());
        return kExitUsage;
    }
    // Once here, so that no request pays for it; no image work runs here.
    thumb::InitialiseLibraries();
    LoadUserDatabaseModules();
    fw::APIRegistry registry;
    if (!LoadAPIs(config.modulesDir, registry, error)) {
        std::fprintf(stderr, "zeda-webapi: %s\n", error.c_str());
        return kExitFailure;
    }
    fw::UniqueFd accessLog = OpenAccessLog(config.server.accessLog, error);
    if (!accessLog.Valid()) {
        std::fprintf(stderr, "zeda-webapi: %s\n", error.c_str());
        return kExitFailure;
    }
    fw::UniqueFd listener = OpenListenSocket(address, error);
    if (!listener.Valid()) {
        std::fprintf(stderr, "zeda-webapi: %s\n", error.c_str());
        return kExitFailure;
    }

    // Without its files the page answers 404; the web API serves on.
    SharePage sharePage;
    if (!sharePage.Load(DefaultSharePageDir(), error)) {
        fw::LogLine(error);
    }

    ServeState state;
    state.registry = &registry;
    state.sharePage = &sharePage;
    state.identity.name = address.host;
    state.identity.port = std::to_string(address.port);
    state.limits = {config.server.maxRequestLineBytes, config.server.maxHeaderBytes, config.server.maxBodyBytes};
    SupervisorSettings settings = SupervisorSettingsFrom(config, options.maxChildren, accessLog.Get());
    ServeDuties duties(context, options.maxChildren, state.limits);

    bool v6 = address.host.find(':') != std::string::npos;
    std::printf("zeda-webapi: listening on http://%s%s%s:%d\n", v6 ? "[" : "", address.host.c_str(), v6 ? "]" : "",
                address.port);
    std::fflush(stdout);
    ServeHandler handler(state);
    return RunSupervisor(std::move(listener), settings, handler, &duties);
}

}  // namespace srv

#include "serve_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/framework/form_decoding.h"
#include "platform/framework/host_log.h"
#include "platform/server/client_address.h"
#include "platform/server/http_exchange.h"
#include "platform/server/listen_socket.h"
#include "platform/server/request_limits.h"
#include "platform/server/request_path.h"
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

// After the reply, the client may still be sending (a refused body): read
// it for a moment so that closing does not reset the connection under the
// reply.
void CloseGently(fw::UniqueFd connection) {
    shutdown(connection.Get(), SHUT_WR);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    size_t drained = 0;
    while (drained < (1u << 20)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd wait{connection.Get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        ssize_t got = read(connection.Get(), sink, sizeof(sink));
        if (got <= 0) {
            break;
        }
        drained += static_cast<size_t>(got);
    }
}

struct ServeState {
    const fw::APIRegistry* registry = nullptr;
    const SharePage* sharePage = nullptr;
    ServerIdentity identity;
    RequestLimits limits;
};

void ServeConnection(const ServeState& state, fw::UniqueFd connection, const std::string& peer,
                     WorkerChannel& channel) {
    const cfg::Config& config = cfg::CurrentConfig();
    std::string error;
    if (!ApplyRequestLimits(config.limits, error)) {
        fw::LogLine("cannot contain the request: " + error);
        return;  // the parent answers for this child
    }
    ReceivedRequest request;
    fw::Reply reply;
    ReadOutcome outcome = ReadHttpRequest(connection.Get(), state.limits, request, reply);
    if (outcome == ReadOutcome::Gone) {
        channel.Gone();
        return;
    }
    bool head = request.input.httpMethod == "HEAD";
    if (outcome == ReadOutcome::Complete) {
        ClientOrigin origin =
            ResolveClient(peer, false, request.input.headers, config.server.trustedProxies);
        request.input.remoteAddress = origin.address;
        request.input.secure = origin.secure;
        if (IsSharePagePath(request.path)) {
            channel.RequestParsed(origin.address, std::string(), head);
            reply = state.sharePage->Serve(request.input.httpMethod, request.path, request.input.headers);
        } else if (!IsAPIPath(request.path)) {
            channel.RequestParsed(origin.address, std::string(), head);
            reply = fw::StatusReply(404);
        } else {
            channel.RequestParsed(origin.address, NamedAPI(request.input), head);
            ServerIdentity identity = state.identity;
            identity.protocol = request.version;
            fw::RequestSummary summary;
            reply = ServeAPIRequest(*state.registry, request.input, identity, summary);
        }
    }
    std::string bytes = SerializeHttpReply(reply, head);
    channel.Sending(reply.status);
    WriteAll(connection.Get(), bytes);
    channel.Done(head || reply.status == 304 ? 0 : reply.body.size());
    CloseGently(std::move(connection));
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
    const cfg::Config& config = cfg::CurrentConfig();
    ListenAddress address;
    const std::string& listen = options.listen.empty() ? config.server.listen : options.listen;
    if (!ParseListenAddress(listen, address)) {
        std::fprintf(stderr, "zeda-webapi: serve: cannot use listen address '%s'\n", listen.c_str());
        return kExitUsage;
    }
    // Once here, so that no request pays for it; no image work runs here.
    thumb::InitialiseLibraries();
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
    SupervisorSettings settings;
    settings.maxChildren = options.maxChildren > 0 ? options.maxChildren : config.server.maxChildren;
    settings.prefork = std::min(config.server.prefork, settings.maxChildren);
    settings.requestTimeoutSeconds = config.server.requestTimeoutSeconds;
    settings.accessLogFd = accessLog.Get();

    bool v6 = address.host.find(':') != std::string::npos;
    std::printf("zeda-webapi: listening on http://%s%s%s:%d\n", v6 ? "[" : "", address.host.c_str(), v6 ? "]" : "",
                address.port);
    std::fflush(stdout);
    ConnectionHandler handler = [&state](fw::UniqueFd connection, const std::string& peer, WorkerChannel& channel) {
        ServeConnection(state, std::move(connection), peer, channel);
    };
    return RunSupervisor(std::move(listener), settings, handler);
}

}  // namespace srv

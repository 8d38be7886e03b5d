#include "serve_command.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "platform/common/server_counters.h"
#include "platform/framework/request_params.h"
#include "platform/framework/host_log.h"
#include "platform/sharing/admission.h"
#include "platform/sharing/link_store.h"
#include "platform/sharing/store_access.h"
#include "platform/server/client_address.h"
#include "platform/server/front.h"
#include "platform/server/health.h"
#include "platform/server/http_exchange.h"
#include "platform/server/listen_socket.h"
#include "platform/server/request_path.h"
#include "platform/server/request_route.h"
#include "platform/server/routed_request.h"
#include "platform/server/sandbox.h"
#include "platform/server/serve_duties.h"
#include "platform/server/share_page.h"
#include "platform/server/supervisor.h"
#include "platform/server/worker_requests.h"
#include "platform/thumb/cache.h"
#include "platform/thumb/libraries.h"

namespace srv {
namespace {

// In a front: what becomes of each request it has read. Answered there:
// the share page, paths that are not the web API's. Every API request goes
// on to a worker: of the owner of the link it is admitted through, else one
// that never changes identity.
class ServeRouter : public FrontRouter {
public:
    explicit ServeRouter(const ServeState& state) : m_state(state) {}

    FrontDecision Route(ReceivedRequest& request, const std::string& peer, bool keepAlive) override;

private:
    const ServeState& m_state;
    // The owner's worker admits each request again, at once: here the
    // admission only chooses the worker, and a change to the store may
    // reach it a moment late.
    sharing::LinkAdmission m_admission{sharing::Database::Mode::ExistingOnly, std::chrono::milliseconds(100)};
    OperatorPaths m_operatorPaths;
};

FrontDecision ServeRouter::Route(ReceivedRequest& request, const std::string& peer, bool keepAlive) {
    const cfg::Config& config = cfg::CurrentConfig();
    FrontDecision decision;
    ClientOrigin origin = ResolveClient(peer, false, request.input.headers, config.server.trustedProxies);
    request.input.remoteAddress = origin.address;
    request.input.secure = origin.secure;
    decision.client = origin.address;
    if (IsSharePagePath(request.path)) {
        std::optional<LinkPreview> preview =
            PreviewOf(request.path, request.input.headers, origin.secure, config.publicUrl, m_admission,
                      static_cast<int64_t>(std::time(nullptr)));
        decision.reply = m_state.sharePage->Serve(request.input.httpMethod, request.path, request.input.headers,
                                                  preview ? &*preview : nullptr);
        return decision;
    }
    if (auto reply = m_operatorPaths.Answer(request.input.httpMethod, request.path, origin.address,
                                            config.server.metricsFrom)) {
        decision.reply = std::move(*reply);
        return decision;
    }
    if (!IsAPIPath(request.path)) {
        decision.reply = fw::StatusReply(404);
        return decision;
    }
    fw::RequestParams params = fw::DecodeRequestParams(request.input);
    // The access log names the API before the module runs.
    if (const std::string* api = params.Find("api")) {
        decision.api = *api;
    }
    srv::Route route = RouteOf(request.input, params, m_admission, static_cast<int64_t>(std::time(nullptr)));
    RoutedRequest routed;
    routed.input = std::move(request.input);
    routed.params = std::move(params);
    routed.version = request.version;
    routed.keepAlive = keepAlive;
    if (route.toOwner) {
        routed.linkId = route.linkId;
        routed.sessionId = route.sessionId;
        routed.link = route.link;
        routed.folder = route.folder;
        decision.owner = route.link.GetOwner();
        decision.linkId = route.linkId;
    }
    decision.routed = EncodeRoutedRequest(routed);
    decision.kind = FrontDecision::Kind::HandOff;
    return decision;
}

FrontSettings FrontSettingsOf(const cfg::ServerSettings& server, const RequestLimits& limits, int accessLogFd);

// Forks nothing itself: the supervisor starts each front with the listening
// socket and its channel.
class ServeFronts : public FrontStarter {
public:
    ServeFronts(const ServeState& state, const int& accessLogFd) : m_state(state), m_accessLogFd(accessLogFd) {}

    int RunFront(fw::UniqueFd listener, fw::UniqueFd control, fw::UniqueFd wake) override {
        if (common::Status confined = EnterSandbox(m_state.account, SandboxKind::Front); !confined.Ok()) {
            fw::LogLine("front: " + confined.Message());
            return 1;
        }
        // Taken here, in the new process: a front started after a reload
        // runs with the settings reloaded.
        FrontSettings settings = FrontSettingsOf(cfg::CurrentConfig().server, m_state.limits, m_accessLogFd);
        ServeRouter router(m_state);
        return srv::RunFront(std::move(listener), std::move(control), std::move(wake), settings, router);
    }

private:
    const ServeState& m_state;
    const int& m_accessLogFd;
};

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

// The store exists before the first request, so that it is the service
// account's from the start, whoever makes the first link later.
// A store on a database server is that server's to guard.
common::Status PrepareStore(const ServiceAccount& account, const cfg::Config& config) {
    if (!account.switchTo || !config.store.url.empty()) {
        return {};
    }
    std::string error;
    if (!sharing::LinkStore::Open(config.DatabasePath(), sharing::Database::Mode::CreateIfMissing, error)) {
        return common::Status::Failed(error);
    }
    return GiveStoreTo(account, config.dataDir, config.DatabasePath());
}

// Read in the supervisor, before it starts a worker of owner.
bool OwnerHasLiveLink(const std::string& owner) {
    std::string error;
    std::unique_ptr<sharing::LinkStore> store =
        sharing::LinkStore::OpenConfigured(cfg::CurrentConfig(), sharing::OpenMode::ReadOnly, error);
    std::vector<ZEDA::LinkInfo> links;
    if (!store || !store->List(links, error)) {
        fw::LogLine("link store: " + error);
        return false;
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    return std::any_of(links.begin(), links.end(), [&](const ZEDA::LinkInfo& link) {
        return link.GetOwner() == owner && !link.IsRevoked() && (link.GetExpiresAt() == 0 || now < link.GetExpiresAt());
    });
}

// In the supervisor, before a worker of owner starts: the owner's folder of
// the thumbnail cache (thumb::PrepareOwnerFolder).
void PrepareOwnerCache(const std::string& owner) {
    thumb::PrepareOwnerFolderOf(cfg::CurrentConfig().CacheDir(), owner);
}

FrontSettings FrontSettingsOf(const cfg::ServerSettings& server, const RequestLimits& limits, int accessLogFd) {
    FrontSettings front;
    front.limits = limits;
    front.headerTimeout = std::chrono::seconds(server.headerTimeoutSeconds);
    front.bodyTimeout = std::chrono::seconds(server.bodyTimeoutSeconds);
    front.idleTimeout = std::chrono::seconds(server.keepaliveTimeoutSeconds);
    front.writeTimeout = std::chrono::seconds(server.writeTimeoutSeconds);
    front.requestTimeout = std::chrono::seconds(server.requestTimeoutSeconds);
    front.workerIdleTimeout = std::chrono::seconds(server.workerIdleSeconds);
    front.idleWorkersPerOwner = server.idleWorkersPerOwner;
    front.idleWorkers = server.idleWorkers;
    front.maxConnections = server.maxConnections;
    front.maxConnectionsPerAddress = server.maxConnectionsPerAddress;
    for (const std::string& proxy : server.trustedProxies) {
        std::string canonical = CanonicalAddress(proxy);
        front.trustedProxies.push_back(canonical.empty() ? proxy : canonical);
    }
    front.accessLogFd = accessLogFd;
    return front;
}

// Each front holds up to max_connections connections beside its own
// descriptors, and each connection a reply's body file while it is sent (a
// download, a cache hit): the soft limit goes up to what that needs, within
// the hard limit (which root may raise).
void RaiseDescriptorLimit(int maxConnections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    rlim_t wanted = 2 * static_cast<rlim_t>(maxConnections) + 1024;
    if (wanted > limit.rlim_max && geteuid() == 0) {
        rlimit raised{wanted, wanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            return;
        }
    }
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

common::Status OpenAccessLog(const std::string& path, fw::UniqueFd& fd) {
    if (path.empty()) {
        fd = fw::UniqueFd(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    } else {
        fd = fw::UniqueFd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    }
    if (!fd.Valid()) {
        return common::Status::Failed("access log " + (path.empty() ? std::string("on standard error") : path) +
                                      ": " + std::strerror(errno));
    }
    return {};
}

// serve's own word on why it stops before it serves: on standard error,
// as the command line's refusals are (under systemd, the journal's too).
int StopServe(const common::Status& status, int exitCode) {
    std::fprintf(stderr, "zeda-webapi serve: %s\n", status.Message().c_str());
    return exitCode;
}

}  // namespace

int RunServeCommand(const ServeOptions& options) {
    std::string error;
    // Before anything listens: a store this program cannot use would refuse
    // every link.
    if (!sharing::CheckStoreAtStart(std::cerr, error)) {
        return StopServe(common::Status::Failed(error), kExitFailure);
    }
    const cfg::Config& config = cfg::CurrentConfig();
    ListenAddress address;
    const std::string& listen = options.listen.empty() ? config.server.listen : options.listen;
    if (!ParseListenAddress(listen, address)) {
        return StopServe(common::Status::Refused("cannot use listen address '" + listen + "'"), kExitUsage);
    }
    ServeState state;
    common::Status prepared = FindServiceAccount(config.server.user, state.account);
    if (prepared.Ok()) {
        prepared = PrepareStore(state.account, config);
    }
    if (!prepared.Ok()) {
        return StopServe(prepared, kExitFailure);
    }
    // Once here, so that no request pays for it; no image work runs here.
    thumb::InitialiseLibraries();
    LoadUserDatabaseModules();
    fw::APIRegistry registry;
    if (common::Status loaded = LoadAPIs(config.modulesDir, registry); !loaded.Ok()) {
        return StopServe(loaded, kExitFailure);
    }
    for (const std::string& line : registry.Describe()) {
        fw::LogLine("serving " + line, LOG_INFO);
    }
    if (!common::InstallServerCounters(registry.APINames(), error)) {
        fw::LogLine(error);
    }
    fw::UniqueFd accessLog;
    if (common::Status opened = OpenAccessLog(config.server.accessLog, accessLog); !opened.Ok()) {
        return StopServe(opened, kExitFailure);
    }
    fw::UniqueFd listener;
    if (common::Status listening = OpenListenSocket(address, listener); !listening.Ok()) {
        return StopServe(listening, kExitFailure);
    }

    // Without its files the page answers 404; the web API serves on.
    SharePage sharePage;
    if (common::Status loaded = sharePage.Load(DefaultSharePageDir()); !loaded.Ok()) {
        fw::LogLine(loaded.Message());
    }

    state.registry = &registry;
    state.sharePage = &sharePage;
    state.identity.name = address.host;
    state.identity.port = std::to_string(address.port);
    state.limits = {config.server.maxRequestLineBytes, config.server.maxHeaderBytes, config.server.maxBodyBytes};
    SupervisorSettings settings = SupervisorSettingsFrom(config, options.maxChildren, accessLog.Get());
    settings.ownerHasLiveLink = OwnerHasLiveLink;
    settings.prepareOwner = PrepareOwnerCache;
    ServeDuties duties(options.configPath, options.maxChildren, state.limits);
    RaiseDescriptorLimit(config.server.maxConnections);

    settings.ready = [&address] {
        bool v6 = address.host.find(':') != std::string::npos;
        std::printf("zeda-webapi: listening on http://%s%s%s:%d\n", v6 ? "[" : "", address.host.c_str(),
                    v6 ? "]" : "", address.port);
        std::fflush(stdout);
    };
    WorkerRequests handler(state);
    ServeFronts fronts(state, settings.accessLogFd);
    return RunSupervisor(std::move(listener), settings, handler, fronts, &duties);
}

}  // namespace srv

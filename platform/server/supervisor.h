// The parent process of serve. It starts the fronts, which own the client
// connections, and the workers that run API requests, bounded in number
// and in time. A front asks it for a worker of a kind (one link owner's, or
// one without a link); it starts one (for an owner only when a live link
// names that owner) and hands the front the worker's channel, on which the
// front and the worker then talk alone. It never sees a request. Workers
// live on across requests; a worker of an owner takes on that owner's
// identity for good.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/framework/host_reply.h"
#include "platform/framework/unique_fd.h"
#include "platform/server/parent_duties.h"

namespace srv {

// The name (comm) of front processes, which tells them from the workers.
constexpr const char* kFrontProcessName = "zeda-front";

struct SupervisorSettings {
    int fronts = 1;
    int maxChildren = 1;  // workers at once, idle ones included
    int prefork = 0;      // workers kept forked ahead of demand
    int requestTimeoutSeconds = 30;  // a front's wait for a worker, at most
    int workerRequests = 1000;  // requests one worker serves before it ends
    // A worker is given nothing more after this long, or once a file of
    // identitySources changes: an owner's worker holds that owner's record
    // and groups as they were when it took them on.
    int workerMaxAgeSeconds = 60;
    std::vector<std::string> identitySources = {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf"};
    // Asked before a worker is started for a link owner: a front can name
    // any owner, and only one that a live link names gets a worker. Null:
    // every owner does.
    std::function<bool(const std::string& owner)> ownerHasLiveLink;
    // Called once an owner is vouched for, before a worker of the owner
    // starts: what the owner's workers need made as root (the owner's
    // cache folder). Null: nothing.
    std::function<void(const std::string& owner)> prepareOwner;
    // Called once the supervisor takes its signals, before it starts a
    // front: where serve says that it listens, since a reload or a stop sent
    // on that word must find the handlers in place. Null: nothing.
    std::function<void()> ready;
    int accessLogFd = 2;
};

// What a worker does with the requests given to it, in the worker. The
// worker lives on after each, so everything a request changes in the
// process must be put back before it returns.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    struct Outcome {
        bool answered = false;  // false: the worker ends, and the front answers 500
        fw::Reply reply;
    };

    // A request a front parsed (routed: EncodeRoutedRequest's bytes).
    // owner: the link owner whose pool this worker is in; empty for a worker
    // without a link, whose identity must not change.
    virtual Outcome Serve(const std::string& routed, const std::string& owner) = 0;
    // Asked after each request: true when this worker must serve no other.
    virtual bool Exhausted() { return false; }
    // The largest routed request the worker takes.
    virtual size_t MaxRoutedBytes() const { return size_t{1} << 20; }
};

// What runs in a front process, forked from the supervisor with the
// listening socket and its control channel, and nothing else of the
// supervisor's.
class FrontStarter {
public:
    virtual ~FrontStarter() = default;
    // wake: the fronts' shared eventfd, by which a front tells the others to
    // look again at whether they take new connections (may be invalid).
    virtual int RunFront(fw::UniqueFd listener, fw::UniqueFd control, fw::UniqueFd wake) = 0;
};

// Runs the supervisor until SIGTERM or SIGINT (SIGHUP: duties' Reload,
// when given; the fronts and workers are then replaced), then stops the
// fronts (which stop accepting, close idle connections and finish the
// requests in progress, after which their workers end) and returns 0. A
// worker that a front gave up on past the request deadline is killed; a
// front that dies is replaced. Workers are retired (they finish their
// request, then tell their front they go) after worker_max_age_s, when
// their owner's record changes, or to make room at the bound.
int RunSupervisor(fw::UniqueFd listener, const SupervisorSettings& settings, RequestHandler& handler,
                  FrontStarter& fronts, ParentDuties* duties = nullptr);

}  // namespace srv

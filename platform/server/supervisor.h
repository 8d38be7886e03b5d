// The parent process of serve. It starts the fronts, which own the client
// connections, and the workers that run API requests, bounded in number
// and in time; it passes each request a front hands over to a worker of its
// kind (one link owner's, or one without a link) and passes the connection
// back after the reply. It never reads a visitor's byte: the request and
// the connection travel as descriptors. Workers live on across requests; a
// worker of an owner takes on that owner's identity for good.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/framework/unique_fd.h"
#include "platform/server/parent_duties.h"

namespace srv {

// The name (comm) of front processes, which tells them from the workers.
constexpr const char* kFrontProcessName = "zeda-front";

struct SupervisorSettings {
    int fronts = 1;
    int maxChildren = 1;  // workers at once, idle ones included
    int prefork = 0;      // workers kept forked ahead of demand
    int requestTimeoutSeconds = 30;
    int workerRequests = 1000;  // requests one worker serves before it ends
    int workerIdleSeconds = 30;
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
    // Idle workers kept beyond a second, per owner (those without one
    // counting as one owner) and in all.
    int idleWorkersPerOwner = 4;
    int idleWorkers = 1;
    int accessLogFd = 2;
};

// A worker's end of its control channel: what it tells the supervisor about
// the request it serves.
class WorkerChannel {
public:
    explicit WorkerChannel(int fd) : m_fd(fd) {}

    // Just before the first byte of the reply: from then on the supervisor
    // sends nothing of its own on the connection, even if the worker dies.
    void Sending(int status);
    // The worker's last word on a request; last: it serves no other.
    // connection: valid when the connection stays open for another request.
    void Done(uint64_t bodyBytes, bool last, fw::UniqueFd connection);

private:
    int m_fd;
};

// What a worker does with the requests given to it, in the worker. The
// worker lives on after each, so everything a request changes in the
// process must be put back before it returns.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    struct Outcome {
        bool answered = false;  // false: nothing was sent; the worker ends and the supervisor answers
        uint64_t bodyBytes = 0;
        // The connection when it stays open for the client's next request;
        // else closed by the worker once it has told the supervisor.
        fw::UniqueFd connection;
        bool keepOpen = false;
    };

    // A request a front parsed (payload: a routed request), to be answered
    // on connection. owner: the link owner whose pool this worker is in;
    // empty for a worker without a link, whose identity must not change.
    virtual Outcome Serve(fw::UniqueFd connection, fw::UniqueFd payload, const std::string& owner,
                          WorkerChannel& channel) = 0;
    // Asked after each request: true when this worker must serve no other.
    virtual bool Exhausted() { return false; }
};

// What runs in a front process, forked from the supervisor with the
// listening socket and its control channel, and nothing else of the
// supervisor's.
class FrontStarter {
public:
    virtual ~FrontStarter() = default;
    virtual int RunFront(fw::UniqueFd listener, fw::UniqueFd control) = 0;
};

// Runs the supervisor until SIGTERM or SIGINT (SIGHUP: duties' Reload,
// when given; the fronts and workers are then replaced), then stops the fronts (which
// stop accepting and close idle connections), lets the requests in
// progress finish (within their deadline), ends the idle workers and
// returns 0. A worker that dies or outlives its deadline before it began
// to reply is answered for (500, or 504 after the deadline, when the worker
// is killed) and never used again; a front that dies is replaced. One
// access-log line per request a worker ran (access_log.h; the fronts log the
// replies they write themselves).
int RunSupervisor(fw::UniqueFd listener, const SupervisorSettings& settings, RequestHandler& handler,
                  FrontStarter& fronts, ParentDuties* duties = nullptr);

}  // namespace srv

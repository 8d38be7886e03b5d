// The parent process of serve: accepts connections and hands each to a
// request process (a worker) forked from it, bounded in number and in time.
// Workers live on across requests. One that reads a connection never
// changes identity; a request it routes to a link's owner goes on to a
// worker of that owner alone, which takes on the owner's identity for good.
#pragma once

#include <cstdint>
#include <string>

#include "platform/framework/unique_fd.h"
#include "platform/server/parent_duties.h"

namespace srv {

struct SupervisorSettings {
    int maxChildren = 1;  // workers at once, idle ones included
    int prefork = 0;      // workers kept forked ahead of demand
    int requestTimeoutSeconds = 30;
    int workerRequests = 1000;  // requests one worker serves before it ends
    int workerIdleSeconds = 30;
    // Idle workers kept beyond a second, per owner (those without one
    // counting as one owner) and in all.
    int idleWorkersPerOwner = 4;
    int idleWorkers = 1;
    int accessLogFd = 2;
};

// A worker's end of its control channel: what it tells the parent about the
// request it serves, for the access log and for the parent's own replies.
class WorkerChannel {
public:
    explicit WorkerChannel(int fd) : m_fd(fd) {}

    // client: the address the request came from (behind a trusted proxy,
    // the proxy's client).
    void RequestParsed(const std::string& client, const std::string& api, bool head);
    // Just before the first byte of the reply: from then on the parent sends
    // nothing of its own on the connection, even if the worker dies.
    void Sending(int status);

    // The worker's last word on a request; last: it serves no other.
    void Done(uint64_t bodyBytes, bool last);
    void Gone(bool last);
    void Route(const std::string& owner, int payload, bool last);

private:
    void Send(const std::string& message, int descriptor = -1);

    int m_fd;
};

// What a worker does with the requests the parent gives it, in the worker.
// The worker lives on after each, so everything a request changes in the
// process must be put back before it returns.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    struct Outcome {
        enum class Kind {
            Answered,  // the reply was written (or the client was gone)
            Gone,      // the client went away before a request could be read
            Routed,    // to run as owner, from payload, in another worker
            Failed,    // nothing was sent: the worker ends and the parent answers
        };
        Kind kind = Kind::Failed;
        uint64_t bodyBytes = 0;
        std::string owner;
        fw::UniqueFd payload;
        // Answered: the connection, closed by the worker once it has told
        // the parent, so that the parent can count on the worker at once.
        fw::UniqueFd connection;
    };

    // A connection the parent accepted: read the request, answer it here or
    // route it. The worker's identity must not change here.
    virtual Outcome ServeConnection(fw::UniqueFd connection, const std::string& peer, WorkerChannel& channel) = 0;
    // A request that ServeConnection routed to this worker's owner.
    virtual Outcome ServeRouted(fw::UniqueFd connection, const std::string& peer, fw::UniqueFd payload,
                                WorkerChannel& channel) = 0;
    // Asked after each request: true when this worker must serve no other.
    virtual bool Exhausted() { return false; }
};

// Runs the parent until SIGTERM or SIGINT (SIGHUP: duties' Reload, when
// given), then stops accepting, lets the
// requests in progress finish (within their deadline), ends the idle
// workers and returns 0. The parent never runs a request. A worker that
// dies or outlives its deadline before it began to reply is answered for
// (500, or 504 after the deadline, when the worker is killed) and never
// used again. One access-log line per request: time, client, api, status,
// bytes, ms.
int RunSupervisor(fw::UniqueFd listener, const SupervisorSettings& settings, RequestHandler& handler,
                  ParentDuties* duties = nullptr);

}  // namespace srv

// The front: one event loop (epoll) that owns client connections, thousands
// at once, each costing a small record and no process. It reads each
// request once, completely, under the limits and timeouts, answers what it
// can itself (the share page, refusals) and sends every API request, parsed,
// straight to a worker of its kind on that worker's channel; the worker's
// reply comes back on the channel and the front writes it (a large body
// with sendfile, a login's refusal held by a timer until its time). The
// supervisor only starts the workers a front asks for. The front never runs
// a module, and no other process touches a client's connection.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/framework/host_reply.h"
#include "platform/framework/unique_fd.h"
#include "platform/server/http_exchange.h"

namespace srv {

struct FrontSettings {
    RequestLimits limits;
    // From the first byte of a request (or the connection's start) to the
    // end of its header fields; then to the end of its body.
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds bodyTimeout{10000};
    // An open connection between requests.
    std::chrono::milliseconds idleTimeout{15000};
    // A reply that the client takes nothing of for this long is given up.
    std::chrono::milliseconds writeTimeout{30000};
    // A request waiting for a worker, or with one, is answered 504 after
    // this (and the worker, given up, is ended by the supervisor).
    std::chrono::milliseconds requestTimeout{30000};
    // A worker's channel unused this long is closed (the worker ends);
    // beyond idleWorkersPerOwner idle ones of an owner (those without a
    // link counting as one owner), after a grace second.
    std::chrono::milliseconds workerIdleTimeout{30000};
    int idleWorkersPerOwner = 4;
    int idleWorkers = 0;  // idle ones in all; 0: no bound beyond the owners'

    int maxConnections = 8192;
    // Not for a trusted proxy, whose connections are many clients'.
    int maxConnectionsPerAddress = 64;
    std::vector<std::string> trustedProxies;
    int accessLogFd = 2;
};

// What becomes of one complete request.
struct FrontDecision {
    enum class Kind { Reply, HandOff };
    Kind kind = Kind::Reply;
    std::string client;  // the client's address as resolved, for the log
    std::string api;     // the API it names, for the log
    fw::Reply reply;     // Reply: the front writes it
    // HandOff: to a worker of owner (empty: a worker without a link), the
    // routed request (EncodeRoutedRequest) in routed.
    std::string owner;
    std::string linkId;
    std::string routed;
};

class FrontRouter {
public:
    virtual ~FrontRouter() = default;
    // keepAlive: the connection stays open after this request's reply.
    virtual FrontDecision Route(ReceivedRequest& request, const std::string& peer, bool keepAlive) = 0;
};

// Runs a front on listener (shared with the other fronts) until SIGTERM,
// then stops accepting, closes idle connections, finishes the replies in
// progress and waits for its requests with workers; or until the
// supervisor's end of control closes. control: where it asks the supervisor
// for workers and receives their channels; wake: the fronts' shared eventfd
// (see FrontStarter). Returns the process's exit status.
int RunFront(fw::UniqueFd listener, fw::UniqueFd control, fw::UniqueFd wake, const FrontSettings& settings,
             FrontRouter& router);

// The peer's address as the access log and the limits name it.
std::string PeerText(const sockaddr_storage& address);

}  // namespace srv

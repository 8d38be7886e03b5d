// The front: one event loop (epoll) that owns client connections, thousands
// at once, each costing a small record and no process. It reads each
// request once, completely, under the limits and timeouts, answers what it
// can itself (the share page, refusals) and hands every API request, parsed,
// to the supervisor for a worker, together with the connection; the
// connection comes back after the reply when it stays open (HTTP/1.1
// keep-alive). It never runs a module.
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
    // A request with a worker: the supervisor answers for it well before
    // this; past it, the front forgets the request.
    std::chrono::milliseconds handedTimeout{60000};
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
    // HandOff: to a worker of owner (empty: a worker without a link), with
    // the routed request in payload.
    std::string owner;
    std::string linkId;
    fw::UniqueFd payload;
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
// supervisor's end of control closes. Returns the process's exit status.
int RunFront(fw::UniqueFd listener, fw::UniqueFd control, const FrontSettings& settings, FrontRouter& router);

// The peer's address as the access log and the limits name it.
std::string PeerText(const sockaddr_storage& address);

}  // namespace srv

// The parent process of serve: accepts connections and hands each to a
// child process of its own, bounded in number and in time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/framework/unique_fd.h"

namespace srv {

struct SupervisorSettings {
    int maxChildren = 1;  // children at once, idle ones included
    int prefork = 0;      // idle children kept forked ahead of demand
    int requestTimeoutSeconds = 30;
    int accessLogFd = 2;
};

// A child's end of its control channel: what it tells the parent about the
// request it serves, for the access log and for the parent's own replies.
class WorkerChannel {
public:
    explicit WorkerChannel(int fd) : m_fd(fd) {}

    // client: the address the request came from (behind a trusted proxy,
    // the proxy's client).
    void RequestParsed(const std::string& client, const std::string& api, bool head);
    // Just before the first byte of the reply: from then on the parent sends
    // nothing of its own on the connection, even if the child dies.
    void Sending(int status);
    void Done(uint64_t bodyBytes);
    // The client went away before a request could be read.
    void Gone();

private:
    void Send(const std::string& message);

    int m_fd;
};

// What a child does with one connection, in the child; the child ends when
// it returns.
using ConnectionHandler =
    std::function<void(fw::UniqueFd connection, const std::string& peer, WorkerChannel& channel)>;

// Runs the parent until SIGTERM or SIGINT, then stops accepting, lets the
// running children finish (within their deadline) and returns 0. The parent
// never runs a request: each connection goes to a child forked from it,
// preferably one forked ahead of demand, never more than maxChildren at
// once. A child that dies or outlives its deadline before it began to reply
// is answered for: 500, or 504 after the deadline (the child is killed).
// One access-log line per request: time, client, api, status, bytes, ms.
int RunSupervisor(fw::UniqueFd listener, const SupervisorSettings& settings, const ConnectionHandler& handler);

}  // namespace srv

// /metrics: the server's counters (common::ServerCounters) in the text
// exposition format that Prometheus scrapes. Written by hand rather than
// with a client library: the figures live in a mapping shared by every
// process of serve, where a library's registry of in-process metric
// objects could not keep them, and the format is a few lines of text.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "platform/common/server_counters.h"
#include "platform/server/worker_pool.h"

namespace srv {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The exposition of counters; every family is there, at zero when nothing
// was counted.
std::string MetricsText(const common::ServerCounters& counters);

// The supervisor's pools, by role, idle and busy, into the counters.
void PublishWorkerPools(const std::map<pid_t, PoolWorker>& workers);

}  // namespace srv

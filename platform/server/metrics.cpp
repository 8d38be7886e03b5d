/*
 * Renders the shared server counters as Prometheus text and publishes the supervisor's share of
 * the worker gauges. MetricsText passes one string through a helper per subject, and each helper
 * writes a family's heading followed by its samples. Counters are read one by one without a lock
 * while other processes may be changing them, so the output is not a snapshot of a single moment.
 * Worker figures come from two sides, the supervisor's pool and the fronts' slots, and are added
 * up only here.
 */
#include "metrics.h"

#include <cinttypes>
#include <cstdio>

#include "platform/thumb/result.h"

namespace srv {
namespace {

// Refusals indexes decodeFailures up to and including Internal, so a refusal added without
// enlarging the array must stop the build rather than read past its end.
static_assert(static_cast<size_t>(thumb::Refusal::Internal) < common::kDecodeReasonSlots,
              "every refusal has its counter");

// Relaxed order is enough because no counter's value is used to decide whether another may be
// read; two counters in one scrape may therefore be slightly out of step.
uint64_t Read(const common::Counter& counter) {
    return counter.load(std::memory_order_relaxed);
}

// Must come once per family, before its samples: the format wants a family's lines together under
// one heading.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Labels arrive joined and already escaped, as in le="0.5", and only the braces are added here; an
// empty string leaves the braces out.
void Sample(std::string& out, const char* name, const std::string& labels, uint64_t value) {
    out += name;
    if (!labels.empty()) {
        out += "{" + labels + "}";
    }
    out += ' ' + std::to_string(value) + '\n';
}

// For gauges summed from several processes' figures, which are read at different moments and may
// briefly add up to less than zero; -1 is shown as 0. The cast also selects the unsigned overload,
// without which this would call itself.
void Sample(std::string& out, const char* name, const std::string& labels, int64_t value) {
    Sample(out, name, labels, static_cast<uint64_t>(value < 0 ? 0 : value));
}

// Integer arithmetic keeps each microsecond however large the sum grows. The remainder is padded
// to six digits: 2001050 gives 2 and 1050, hence "2.001050", where an unpadded remainder would
// read as 2.1050.
std::string Seconds(uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIu64 ".%06" PRIu64, micros / 1000000, micros % 1000000);
    return text;
}

// "0.001", "2.5", "10": a bucket's bound as the exposition usually shows it.
std::string Bound(uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(micros) / 1e6);
    return text;
}

// Label values are API names as loaded (alphanumerics and dots) and fixed
// words, but the format's escapes are kept all the same.
std::string LabelValue(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '"') {
            out += '\\';
            out += *c;
        } else if (*c == '\n') {
            // A raw newline would end the sample's line in the middle of its label, so it is
            // written as a backslash and an n.
            out += "\\n";
        } else {
            out += *c;
        }
    }
    return out;
}

void Requests(std::string& out, const common::ServerCounters& counters) {
    Family(out, "zeda_requests_total", "counter", "Requests answered, by the API they named and the HTTP status.");
    for (size_t api = 0; api < counters.apiCount; ++api) {
        for (int status = 0; status < common::kStatusSlots; ++status) {
            uint64_t count = Read(counters.requests[api][status]);
            // Combinations that never occurred are skipped, which keeps the API by status grid
            // from filling the scrape with zeros. The family's heading is written even so.
            if (count > 0) {
                Sample(out, "zeda_requests_total",
                       "api=\"" + LabelValue(counters.apiNames[api]) + "\",status=\"" + std::to_string(status) + "\"",
                       count);
            }
        }
    }
}

// The buckets are counted apart and added up here; the count is their sum,
// so that a scrape during a request still shows a consistent histogram.
void Latency(std::string& out, const common::ServerCounters& counters) {
    Family(out, "zeda_request_duration_seconds", "histogram",
           "Time from a request's first byte to the end of its reply.");
    uint64_t cumulative = 0;
    for (size_t bucket = 0; bucket < common::kLatencyBuckets; ++bucket) {
        // The format wants each bucket to include the smaller ones: slots holding 3, 2 and 1 are
        // written as 3, 5 and 6, and 6 is then the count too.
        cumulative += Read(counters.latency[bucket]);
        // The last slot takes what exceeds the highest bound. It has no entry to look up in
        // kLatencyBoundsMicros, so its label is the fixed "+Inf" that the format requires.
        std::string bound = bucket + 1 < common::kLatencyBuckets
                                ? Bound(common::kLatencyBoundsMicros[bucket])
                                : std::string("+Inf");
        Sample(out, "zeda_request_duration_seconds_bucket", "le=\"" + bound + "\"", cumulative);
    }
    // Written without Sample, which takes whole numbers only, while this value is a fraction of
    // seconds.
    out += "zeda_request_duration_seconds_sum " + Seconds(Read(counters.latencySumMicros)) + "\n";
    Sample(out, "zeda_request_duration_seconds_count", "", cumulative);
}

void Cache(std::string& out, const common::ServerCounters& counters) {
    Family(out, "zeda_cache_hits_total", "counter", "Thumbnails served from the cache.");
    Sample(out, "zeda_cache_hits_total", "", Read(counters.cacheHits));
    Family(out, "zeda_cache_misses_total", "counter", "Thumbnails not in the cache, made by the producer.");
    Sample(out, "zeda_cache_misses_total", "", Read(counters.cacheMisses));
    Family(out, "zeda_cache_hit_bytes_total", "counter", "Bytes of thumbnails served from the cache.");
    Sample(out, "zeda_cache_hit_bytes_total", "", Read(counters.cacheHitBytes));
    Family(out, "zeda_cache_stored_bytes_total", "counter", "Bytes of thumbnails written to the cache.");
    Sample(out, "zeda_cache_stored_bytes_total", "", Read(counters.cacheStoredBytes));
}

void Processes(std::string& out, const common::ServerCounters& counters) {
    // Indexed by the same number as counters.workers, so the names must stay in the order of
    // common::WorkerRole and a new role needs its name here.
    static const char* const kRoles[] = {"fresh", "no_link", "owner"};
    Family(out, "zeda_workers", "gauge", "Worker processes, by role (fresh: not yet given a request) and state.");
    for (size_t role = 0; role < common::kWorkerRoles; ++role) {
        for (size_t busy = 0; busy < 2; ++busy) {
            // Starts from the supervisor's own figure and adds those of the fronts. With 2 idle in
            // the supervisor's pool and 1 in each of two fronts, the gauge shows 4.
            int64_t count = counters.workers[role][busy].load(std::memory_order_relaxed);
            for (const auto& slot : counters.fronts) {
                // A slot whose pid is 0 is passed over, so figures still standing in it do not
                // count.
                if (slot.pid.load(std::memory_order_relaxed) != 0) {
                    count += slot.workers[role][busy].load(std::memory_order_relaxed);
                }
            }
            Sample(out, "zeda_workers",
                   std::string("role=\"") + kRoles[role] + "\",state=\"" + (busy ? "busy" : "idle") + "\"", count);
        }
    }
    Family(out, "zeda_worker_start_failures_total", "counter", "Workers that could not be started.");
    Sample(out, "zeda_worker_start_failures_total", "", Read(counters.workerStartFailures));
    int64_t open = 0;
    for (const auto& slot : counters.fronts) {
        if (slot.pid.load(std::memory_order_relaxed) != 0) {
            open += slot.open.load(std::memory_order_relaxed);
        }
    }
    Family(out, "zeda_connections_open", "gauge", "Client connections the fronts hold, with a worker's included.");
    Sample(out, "zeda_connections_open", "", open);
    Family(out, "zeda_connections_refused_total", "counter",
           "Connections refused at once: past max_connections or max_connections_per_address.");
    Sample(out, "zeda_connections_refused_total", "", Read(counters.connectionsRefused));
}

void Refusals(std::string& out, const common::ServerCounters& counters) {
    Family(out, "zeda_login_throttled_total", "counter",
           "Logins refused by the throttle without their password being checked.");
    Sample(out, "zeda_login_throttled_total", "", Read(counters.loginThrottled));
    Family(out, "zeda_decode_failures_total", "counter", "Thumbnails the producer could not make, by reason.");
    // Unlike the request statuses, each reason is written even at zero, so a series exists before
    // its first failure.
    for (size_t reason = 0; reason <= static_cast<size_t>(thumb::Refusal::Internal); ++reason) {
        Sample(out, "zeda_decode_failures_total",
               std::string("reason=\"") + LabelValue(thumb::RefusalName(static_cast<thumb::Refusal>(reason))) + "\"",
               Read(counters.decodeFailures[reason]));
    }
}

}  // namespace

std::string MetricsText(const common::ServerCounters& counters) {
    std::string out;
    Requests(out, counters);
    Latency(out, counters);
    Cache(out, counters);
    Processes(out, counters);
    Refusals(out, counters);
    return out;
}

// Counts afresh from zero and publishes each role, including those without workers, so a role
// whose last worker has gone drops to 0 instead of keeping its old figure.
void PublishWorkerPools(const std::map<pid_t, PoolWorker>& workers) {
    int64_t counts[common::kWorkerRoles][2] = {};
    for (const auto& [pid, worker] : workers) {
        // Processes adds the fronts' figures to these, so a worker counted here as well would
        // appear twice.
        if (worker.busy) {
            continue;  // given to a front, which counts it
        }
        // The pool's roles and the counters' roles are separate enums and are matched by name, not
        // by value. A role other than Fresh and Anonymous counts as Owner.
        size_t role = worker.role == Role::Fresh       ? static_cast<size_t>(common::WorkerRole::Fresh)
                      : worker.role == Role::Anonymous ? static_cast<size_t>(common::WorkerRole::NoLink)
                                                       : static_cast<size_t>(common::WorkerRole::Owner);
        ++counts[role][worker.busy ? 1 : 0];
    }
    for (size_t role = 0; role < common::kWorkerRoles; ++role) {
        common::PublishWorkers(static_cast<common::WorkerRole>(role), counts[role][0], counts[role][1]);
    }
}

}  // namespace srv

#include "request_dispatch.h"

#include <sys/stat.h>

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "platform/framework/cgi_reply.h"
#include "platform/framework/cookie_header.h"
#include "platform/framework/host_log.h"
#include "platform/framework/param_value.h"
#include "platform/framework/request_impl.h"
#include "platform/framework/stdout_capture.h"

namespace fw {
namespace {

Json::Value Detail(const std::string& name, const std::string& reason) {
    Json::Value detail(Json::objectValue);
    if (!name.empty()) {
        detail["name"] = name;
    }
    detail["reason"] = reason;
    return detail;
}

// Restores the umask a request's code may have left changed.
class UmaskGuard {
public:
    UmaskGuard() : m_mask(umask(022)) { umask(m_mask); }
    ~UmaskGuard() { umask(m_mask); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t m_mask;
};

struct ModuleRun {
    bool threw = false;
    bool captured = false;
    CapturedOutput output;
    std::optional<common::BodyFileRange> bodyFile;  // the body the producer left in a file
};

ModuleRun RunModule(const APIRow& row, ZEDA::APIRequest& request, ZEDA::APIResponse& response,
                    const std::string& api, bool takesBodyFiles) {
    ModuleRun run;
    std::optional<common::BodyFileScope> bodyFiles;
    if (takesBodyFiles) {
        bodyFiles.emplace();
    }
    StdoutCapture capture;
    std::string error;
    if (!capture.Start(error)) {
        LogLine("cannot capture standard output: " + error);
        return run;
    }
    {
        UmaskGuard umaskGuard;
        try {
            if (row.check(&request, &response)) {
                row.handler(&request, &response);
            }
        } catch (const std::exception& exception) {
            run.threw = true;
            LogLine("API " + LogSafe(api) + " (" + row.origin + ") threw: " + LogSafe(exception.what(), 512, true));
        } catch (...) {
            run.threw = true;
            LogLine("API " + LogSafe(api) + " (" + row.origin + ") threw something that is not a std::exception");
        }
    }
    if (bodyFiles) {
        run.bodyFile = bodyFiles->Take();
    }
    // Past the bound, only as much as a header block may take is read back;
    // with a body in the producer's file, the output is that header block.
    const bool sentFromCapture = takesBodyFiles && !run.bodyFile;
    run.captured = capture.Finish(run.output, error,
                                  sentFromCapture ? kReadBackReplyBytes : std::numeric_limits<size_t>::max(),
                                  kMaxCgiHeaderBytes + 1);
    if (!run.captured) {
        LogLine("API " + LogSafe(api) + ": " + error);
    }
    return run;
}

// A module's reply too large to read back: the header block from its start,
// the body sent from the capture's memory file.
Reply ReplyFromCapture(CapturedOutput& output, const std::string& api, RequestSummary& summary) {
    Reply reply;
    std::string error;
    uint64_t bodyOffset = 0;
    if (!ParseCgiReplyHead(output.bytes, output.size, reply, bodyOffset, error)) {
        LogLine("API " + LogSafe(api) + ": " + error);
        summary.code = kCodeUnknownError;
        return EnvelopeReply(kCodeUnknownError);
    }
    reply.bodyFile = std::make_shared<const common::BodyFileRange>(
        common::BodyFileRange{std::move(output.file), bodyOffset, output.size - bodyOffset});
    summary.code = -1;
    return reply;
}

Reply ReplyOfRun(ModuleRun& run, const ZEDA::APIResponse::Impl& outcome, const std::string& api,
                 RequestSummary& summary) {
    if (run.threw || !run.captured) {
        summary.code = kCodeUnknownError;
        return EnvelopeReply(kCodeUnknownError);
    }
    if (run.output.file.Valid()) {
        return ReplyFromCapture(run.output, api, summary);
    }
    if (!run.output.bytes.empty()) {
        Reply reply;
        std::string error;
        std::optional<uint64_t> bodyInFile;
        if (run.bodyFile) {
            bodyInFile = run.bodyFile->length;
        }
        if (!ParseCgiReply(run.output.bytes, reply, error, bodyInFile)) {
            LogLine("API " + LogSafe(api) + ": " + error);
            summary.code = kCodeUnknownError;
            return EnvelopeReply(kCodeUnknownError);
        }
        if (run.bodyFile) {
            reply.bodyFile = std::make_shared<const common::BodyFileRange>(std::move(*run.bodyFile));
        }
        summary.code = -1;
        return reply;
    }
    if (!outcome.outputEnabled) {
        LogLine("API " + LogSafe(api) + " switched the host's output off and wrote no reply");
        summary.code = kCodeUnknownError;
        return EnvelopeReply(kCodeUnknownError);
    }
    if (outcome.protocolStatus != 0) {
        summary.code = -1;
        Reply reply = StatusReply(outcome.protocolStatus);
        reply.headers.insert(reply.headers.end(), outcome.extraHeaders.begin(), outcome.extraHeaders.end());
        return reply;
    }
    if (!outcome.hasOutcome) {
        LogLine("API " + LogSafe(api) + " ended without an outcome");
        summary.code = kCodeUnknownError;
        return EnvelopeReply(kCodeUnknownError);
    }
    summary.code = outcome.code;
    Reply reply = EnvelopeReply(outcome.code, outcome.data);
    for (const auto& header : outcome.extraHeaders) {
        reply.headers.push_back(header);
    }
    reply.notBefore = outcome.notBefore;
    return reply;
}

Reply Refuse(int code, const Json::Value& detail, RequestSummary& summary) {
    summary.code = code;
    return EnvelopeReply(code, detail);
}

}  // namespace

Reply HandleAPIRequest(const APIRegistry& registry, const RequestInput& input, const RequestParams& params,
                       RequestSummary& summary) {
    summary = RequestSummary();
    if (params.fault) {
        return Refuse(kCodeBadRequest, Detail(params.fault->name, params.fault->reason), summary);
    }
    for (const auto& [name, value] : params.values) {
        if (ParamTooDeep(value)) {
            return Refuse(kCodeBadRequest, Detail(name, "nested too deep"), summary);
        }
    }
    auto impl = std::make_unique<ZEDA::APIRequest::Impl>();
    impl->params = params.values;

    auto text = [&impl](const char* name) -> const std::string* {
        auto found = impl->params.find(name);
        return found == impl->params.end() || found->second.empty() ? nullptr : &found->second;
    };
    const std::string* api = text("api");
    if (api != nullptr) {
        summary.api = *api;
    }
    for (const char* name : {"api", "version", "method"}) {
        if (text(name) == nullptr) {
            return Refuse(kCodeBadRequest, Detail(name, "required"), summary);
        }
    }
    std::optional<int> version = ParamAsInt(*text("version"));
    if (!version || *version < 1) {
        return Refuse(kCodeBadRequest, Detail("version", "type"), summary);
    }
    APILookup lookup = registry.Find(*api, *version, *text("method"));
    if (lookup.code != 0) {
        return Refuse(lookup.code, Json::Value(), summary);
    }

    impl->httpMethod = input.httpMethod;
    impl->api = *api;
    impl->version = *version;
    impl->method = *text("method");
    impl->headers = input.headers;
    if (auto cookie = input.headers.find("cookie"); cookie != input.headers.end()) {
        impl->cookies = ParseCookieHeader(cookie->second);
    }
    impl->remoteAddress = input.remoteAddress;
    impl->secure = input.secure;
    ZEDA::APIRequest request(std::move(impl));
    ZEDA::APIResponse response(std::make_unique<ZEDA::APIResponse::Impl>());

    ModuleRun run = RunModule(*lookup.row, request, response, summary.api, input.takesBodyFiles);
    Reply reply = ReplyOfRun(run, response.GetImpl(), summary.api, summary);
    if (input.httpMethod == "GET" || input.httpMethod == "HEAD") {
        if (auto condition = input.headers.find("if-none-match"); condition != input.headers.end()) {
            ApplyIfNoneMatch(reply, condition->second);
        }
    }
    if (!input.holdsReplies) {
        std::this_thread::sleep_until(reply.notBefore);
    }
    return reply;
}

}  // namespace fw

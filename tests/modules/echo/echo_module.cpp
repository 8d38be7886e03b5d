// ZEDA.Test.Echo: an API module for testing the host. Method "get",
// versions 1 and 2. Without "do" it answers with what the host handed it:
// the version, the login user, the sharing SID, HTTP_X_ZEDA_SHARING, the
// names in its environment, its process id and umask and, for each name
// listed in "names" (comma separated), the parameter as GetParam and the
// three typed fetches see it.
// "do" asks for a misbehaviour instead:
//   throw, throw_other     the handler throws a std::exception / an int
//   check_throw            the check throws
//   check_silent           the check refuses without an outcome
//   abort                  the process aborts
//   sleep                  sleeps "ms" milliseconds, then answers
//   cgi                    writes its own CGI reply (Status from "status",
//                          ETag from "etag"), output left enabled
//   stream                 switches output off, then writes a CGI reply
//   quiet                  switches output off and writes nothing
//   notfound               writes the bare not-found block, output enabled
//   garbage                writes text that is no CGI reply
//   twice                  sets a success, then an error
//   none                   returns without any outcome
//   error                  sets code "code" with a detail
//   big                    writes a CGI reply with a body of "bytes" bytes
//   pieces                 the same, written 64 KiB at a time, holding no
//                          more of it ("c" bytes)
//   dirty                  leaves the process as a careless module would:
//                          umask 0, a variable of its own in the environment,
//                          and its CGI reply unflushed in stdout's buffer
// A "fail" parameter makes the check refuse with 120.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/api_request.h"
#include "host/api_response.h"
#include "host/api_table.h"
#include "host/export.h"

extern char** environ;

namespace {

std::string Action(ZEDA::APIRequest* request) {
    return request->HasParam("do") ? request->GetParam("do", "").asString() : std::string();
}

template <typename T>
Json::Value Describe(const ZEDA::APIParameter<T>& parameter) {
    Json::Value out(Json::objectValue);
    out["set"] = parameter.IsSet();
    out["invalid"] = parameter.IsInvalid();
    out["value"] = Json::Value(parameter.Get());
    return out;
}

Json::Value DescribeParam(ZEDA::APIRequest* request, const std::string& name) {
    Json::Value out(Json::objectValue);
    out["has"] = request->HasParam(name);
    out["value"] = request->GetParam(name, Json::Value("<absent>"));
    out["string"] = Describe(request->GetAndCheckString(name, PARAM_REQUIRED, nullptr));
    out["int"] = Describe(request->GetAndCheckInt(name, PARAM_OPTIONAL, nullptr));
    out["array"] = Describe(request->GetAndCheckUnitArray(name, PARAM_REQUIRED, nullptr));
    return out;
}

Json::Value EchoData(ZEDA::APIRequest* request) {
    Json::Value data(Json::objectValue);
    data["version"] = request->GetAPIVersion();
    data["user"] = request->GetLoginUserName();
    data["sid"] = request->GetSharingSID();
    const char* sharing = std::getenv("HTTP_X_ZEDA_SHARING");
    data["sharing"] = sharing != nullptr ? Json::Value(sharing) : Json::Value();
    Json::Value& environment = data["environ"];
    environment = Json::Value(Json::objectValue);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        size_t equals = text.find('=');
        environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    data["pid"] = static_cast<Json::Int64>(getpid());
    mode_t mask = umask(0);
    umask(mask);
    data["umask"] = static_cast<Json::UInt>(mask);
    Json::Value& limits = data["limits"];
    const std::pair<const char*, int> resources[] = {
        {"core", RLIMIT_CORE}, {"cpu", RLIMIT_CPU}, {"fsize", RLIMIT_FSIZE}, {"as", RLIMIT_AS}};
    for (const auto& [name, resource] : resources) {
        rlimit limit{};
        getrlimit(resource, &limit);
        limits[name] = limit.rlim_cur == RLIM_INFINITY ? Json::Value("unlimited")
                                                        : Json::Value(static_cast<Json::UInt64>(limit.rlim_cur));
    }
    Json::Value& params = data["params"];
    params = Json::Value(Json::objectValue);
    std::string names = request->HasParam("names") ? request->GetParam("names", "").asString() : std::string();
    size_t start = 0;
    while (!names.empty() && start <= names.size()) {
        size_t end = names.find(',', start);
        end = end == std::string::npos ? names.size() : end;
        std::string name = names.substr(start, end - start);
        params[name] = DescribeParam(request, name);
        start = end + 1;
    }
    return data;
}

bool CheckEcho(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    std::string action = Action(request);
    if (action == "check_throw") {
        throw std::runtime_error("the check was asked to throw");
    }
    if (action == "check_silent") {
        return false;
    }
    if (request->HasParam("fail")) {
        Json::Value detail(Json::objectValue);
        detail["name"] = "fail";
        detail["reason"] = "type";
        response->SetError(120, detail);
        return false;
    }
    return true;
}

void RunEcho(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    std::string action = Action(request);
    if (action == "throw") {
        throw std::runtime_error("the handler was asked to throw");
    }
    if (action == "throw_other") {
        throw 42;
    }
    if (action == "abort") {
        std::abort();
    }
    if (action == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(request->GetParam("ms", 0).asInt()));
    }
    if (action == "cgi" || action == "stream") {
        if (action == "stream") {
            response->SetEnableOutput(false);
        }
        std::string status = request->GetParam("status", "200 OK").asString();
        std::printf("Status: %s\r\nContent-Type: text/plain\r\n", status.c_str());
        if (request->HasParam("etag")) {
            std::printf("ETag: \"%s\"\r\nCache-Control: max-age=60\r\n", request->GetParam("etag", "").asString().c_str());
        }
        std::printf("\r\nbody of %s\n", action.c_str());
        std::fflush(stdout);
        response->SetError(0, Json::Value());
        return;
    }
    if (action == "big") {
        std::string body(static_cast<size_t>(request->GetParam("bytes", 0).asInt()), 'b');
        std::printf("Content-Type: application/octet-stream\r\n\r\n");
        std::fwrite(body.data(), 1, body.size(), stdout);
        std::fflush(stdout);
        response->SetError(0, Json::Value());
        return;
    }
    if (action == "pieces") {
        const std::string piece(64 * 1024, 'c');
        std::printf("Content-Type: application/octet-stream\r\n\r\n");
        for (int left = request->GetParam("bytes", 0).asInt(); left > 0; left -= static_cast<int>(piece.size())) {
            std::fwrite(piece.data(), 1, std::min<size_t>(piece.size(), static_cast<size_t>(left)), stdout);
        }
        std::fflush(stdout);
        response->SetError(0, Json::Value());
        return;
    }
    if (action == "dirty") {
        umask(0);
        setenv("ZT_LEFT_BEHIND", "1", 1);
        std::printf("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\ndirty");
        response->SetError(0, Json::Value());
        return;
    }
    if (action == "quiet") {
        response->SetEnableOutput(false);
        response->SetError(0, Json::Value());
        return;
    }
    if (action == "notfound") {
        std::puts("Cache-control: no-store");
        std::puts("Status: 404 Not Found\r\n\r");
        std::fflush(stdout);
        response->SetError(0, Json::Value());
        return;
    }
    if (action == "garbage") {
        ssize_t written = write(STDOUT_FILENO, "hello\n", 6);
        (void)written;
        response->SetError(0, Json::Value());
        return;
    }
    if (action == "none") {
        return;
    }
    if (action == "error") {
        Json::Value detail(Json::objectValue);
        detail["why"] = "asked";
        response->SetError(request->GetParam("code", 1).asInt(), detail);
        return;
    }
    response->SetError(0, EchoData(request));
    if (action == "twice") {
        response->SetError(999, Json::Value());
    }
}

const APITableEntry gTable[] = {
    {"ZEDA.Test.Echo", 1, "get", RunEcho},
    {"ZEDA.Test.Echo", 2, "get", RunEcho},
    {nullptr, 0, nullptr, nullptr},
};

const APICheckTableEntry gCheckTable[] = {
    {"ZEDA.Test.Echo", 1, "get", CheckEcho, 0, 0},
    {"ZEDA.Test.Echo", 2, "get", CheckEcho, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

}  // namespace

extern "C" ZEDA_EXPORT const APITableEntry* GetAPITable() {
    return gTable;
}

extern "C" ZEDA_EXPORT const APICheckTableEntry* GetAPICheckTable() {
    return gCheckTable;
}

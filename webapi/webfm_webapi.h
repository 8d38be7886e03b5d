// The root of the file-manager web API handlers.
#pragma once

#include <json/value.h>

#include <cstdint>

#include "host/api_request.h"
#include "host/api_response.h"
#include "host/export.h"

namespace Velmora {

// One handler object serves one request. It borrows the host's request and
// response for its whole life (both must outlive it; neither is freed here),
// keeps one outcome (a code and a JSON value; the last setter wins) and hands
// it to the response once, from OutputResponse at the end of Run.
//
// The umask is saved at construction and restored at destruction, so a
// handler brackets the process-wide umask: handlers of one process are made
// and destroyed one at a time. The destructor is not virtual: a handler is
// destroyed through its concrete type, never through a pointer to a base.
class ZEDA_EXPORT FileWebAPI {
public:
    FileWebAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response);
    FileWebAPI(const FileWebAPI&) = delete;
    FileWebAPI& operator=(const FileWebAPI&) = delete;

    // Takes on the logged-in user's identity, then runs Process; reports the
    // outcome exactly once, also when the identity switch fails (Process is
    // then not run).
    virtual void Run();
    virtual void Process() = 0;

    void SetResponse(Json::Value& data);
    void SetError(int code, Json::Value& details);
    // The code with a null value.
    void SetError(int code);
    int GetError();
    void OutputResponse();

    int ParseErrnoToError(int err, const char* path, const char* operation);
    // Sets the members "code" and "path" of target (a null value or an
    // object), keeping its other members. path must not be null.
    void ParseFileError(const char* path, int code, Json::Value& target);
    // The outcome becomes errorCode with [ { "code": fileCode, "path": path } ].
    void SetFileError(int errorCode, const char* path, int fileCode);

protected:
    ~FileWebAPI();

    uint32_t m_umask;
    int32_t m_error;
    Json::Value m_result;
    ZEDA::APIRequest* m_request;
    ZEDA::APIResponse* m_response;
};

}  // namespace Velmora

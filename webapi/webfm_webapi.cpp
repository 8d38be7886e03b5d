#include "webapi/webfm_webapi.h"

#include <syslog.h>

#include <cerrno>
#include <string>

#include "host/webfm.h"

namespace Velmora {

namespace {
constexpr char kSourceName[] = "webfm_webapi";
}  // namespace

// The umask is taken last so that nothing built before it can fail after the
// process umask was changed.
FileWebAPI::FileWebAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response)
    : m_error(0), m_result(), m_request(request), m_response(response) {
    m_umask = WfmLibUmask();
}

FileWebAPI::~FileWebAPI() {
    WfmLibRestoreUmask(m_umask);
}

void FileWebAPI::Run() {
    if (WfmLibUGIDSet(0, m_request->GetLoginUserName().c_str()) < 0) {
        // The log shows the errno of the failed switch, not of what ran since.
        const int switchErrno = errno;
        SetError(WfmLibGetErr());
        errno = switchErrno;
        // %m is the C library's extension, accepted by its syslog.
        __extension__ syslog(LOG_ERR, "%s:%d Failed to set UGID, %m", kSourceName, __LINE__);
        OutputResponse();
        return;
    }
    Process();
    OutputResponse();
}

void FileWebAPI::SetResponse(Json::Value& data) {
    m_result = data;
    m_error = 0;
}

void FileWebAPI::SetError(int code, Json::Value& details) {
    m_result = details;
    m_error = code;
}

void FileWebAPI::SetError(int code) {
    Json::Value none;
    SetError(code, none);
}

int FileWebAPI::GetError() {
    return m_error;
}

void FileWebAPI::OutputResponse() {
    m_response->SetError(m_error, m_result);
}

int FileWebAPI::ParseErrnoToError(int err, const char* path, const char* operation) {
    return WfmParseErrnoToError(err, path, operation);
}

void FileWebAPI::ParseFileError(const char* path, int code, Json::Value& target) {
    target["code"] = code;
    target["path"] = path;
}

void FileWebAPI::SetFileError(int errorCode, const char* path, int fileCode) {
    Json::Value files(Json::arrayValue);
    Json::Value file;
    ParseFileError(path, fileCode, file);
    files.append(file);
    SetError(errorCode, files);
}

}  // namespace Velmora

// A scriptable, recording stand-in for everything in host/: the framework's
// request and response, the sharing service, the file-manager library and
// the thumbnail producer. A test sets what the calls answer (Script()),
// runs the code under test, then asks which calls were made, in which order,
// with which arguments (Calls()), and what went to syslog (SyslogLines()).
//
// State is process-wide, as the real host's is; Reset() between tests.
#pragma once

#include <json/value.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/api_request.h"
#include "host/api_response.h"
#include "host/link_info.h"
#include "host/thumb_manager.h"

namespace fake {

// One call into the host. Arguments are rendered as text: strings as they
// are (NUL bytes kept), C texts likewise or "(null)", numbers in decimal,
// bools as true/false, JSON values as compact JSON. Output arguments are
// not listed.
struct Call {
    std::string name;
    std::vector<std::string> args;

    bool operator==(const Call& other) const { return name == other.name && args == other.args; }
};
std::ostream& operator<<(std::ostream& out, const Call& call);

// What the host answers. The defaults let a request through every step.
struct Answers {
    // Sharing service: whether CheckAndGetLink accepts, and the record it
    // then hands back.
    bool linkAccepted = true;
    ZEDA::LinkInfo link;

    // File-manager library.
    unsigned int umask = 022;          // WfmLibUmask
    std::deque<int> ugidResults;       // WfmLibUGIDSet, one per call; 0 once used up
    int ugidErrno = EPERM;             // errno after a negative WfmLibUGIDSet
    int lastError = 0;                 // WfmLibGetErr, which also changes errno, as a library call may
    int parseErrnoResult = 0;          // WfmParseErrnoToError
    int fullPathResult = 1;            // WfmFullPathGet; its outputs below
    std::string realPath = "/proc/self/fd/9";
    std::string shareDir = "/volume1/photos";
    std::string sharePath = "/photos";
    std::string resolvedPath = "/volume1/photos/a.jpg";
    bool dirIsUserHome = false;        // IsDirUserHome
    int privilegeResult = 0;           // WfmLibGetPrivilege; its outputs below
    uint32_t rights = 1;
    uint32_t deny = 0;
    bool videoType = false;            // isSupportVideo
    bool imageType = true;             // isSupportImage
    // StringExplodeEx; when unset, an array is handed back as it is and a
    // string is split at the separator.
    std::optional<Json::Value> explodeResult;

    // Thumbnail producer.
    bool thumbnailWritten = true;      // outputThumbnail
    std::deque<bool> thumbnailResults; // outputThumbnail, one per call; thumbnailWritten once used up
    std::string thumbnailReply = "Content-Type: image/jpeg\r\n\r\nJPEG";  // written (and flushed) when it answers true
    bool producerThrows = false;       // outputThumbnail throws std::runtime_error
    std::function<void()> onProducerDestroyed;

    // Download service: whether OutputFileDownload and OutputFolderArchive
    // wrote a reply.
    bool downloadWritten = true;

    Answers();
};

struct SyslogLine {
    int priority;
    std::string format;
    std::string text;  // the formatted line, "%m" expanded

    bool operator==(const SyslogLine& other) const {
        return priority == other.priority && format == other.format && text == other.text;
    }
};
std::ostream& operator<<(std::ostream& out, const SyslogLine& line);

// "<source>:<line>", the head of every line the module and its bases log.
std::string LoggedAt(const char* source, int line);

Answers& Script();
void Reset();

// Appends a call to the log; the fakes use it, and so may a test's own
// handler to place its work among the host's calls.
void Record(std::string name, std::vector<std::string> args = {});
const std::vector<Call>& Calls();
std::vector<std::string> CallNames();
std::vector<Call> CallsTo(const std::string& name);
const std::vector<SyslogLine>& SyslogLines();

std::string Text(const Json::Value& value);
// The value of JSON text; a test's own literal, so a syntax error aborts.
Json::Value JsonOf(const std::string& text);

}  // namespace fake

// The request a test builds: parameters as JSON values (absent = not
// carried), the version and the identities it reports.
struct ZEDA::APIRequest::Impl {
    Json::Value params{Json::objectValue};
    int version = 2;
    std::string loginUser = "visitor";
    std::string sharingSid = "sid-1";
};

struct ZEDA::APIResponse::Impl {};

struct ThumbManager::Impl {};

namespace fake {

std::unique_ptr<ZEDA::APIRequest> MakeRequest(Json::Value params = Json::Value(Json::objectValue), int version = 2);
std::unique_ptr<ZEDA::APIResponse> MakeResponse();

}  // namespace fake

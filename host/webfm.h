// The file-manager services (libwebfm.so) that API modules call.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "export.h"

// Sets the request's umask and returns the one to hand back to
// WfmLibRestoreUmask when the request ends.
ZEDA_EXPORT unsigned int WfmLibUmask();
ZEDA_EXPORT void WfmLibRestoreUmask(unsigned int mask);

// Gives the process the user and group identity of userName. mode 0 is the
// only mode: the switch is for the rest of the process's life. Negative on
// failure, with errno set and WfmLibGetErr() telling the library's code.
ZEDA_EXPORT int WfmLibUGIDSet(int mode, const char* userName);

// The library's code of the last failure met on this thread.
ZEDA_EXPORT int WfmLibGetErr();

// The library's code for errno value err met on path during operation (both
// texts are for the log and may be null).
ZEDA_EXPORT int WfmParseErrnoToError(int err, const char* path, const char* operation);

// Resolves a request path "/<shared folder>/<rest>" to a regular file that
// userName may reach. Nonzero on success: realPath is the file the producer
// reads, shareDir the shared folder's directory; sharePath and resolvedPath
// are described by the implementation. 0 on failure, with WfmLibGetErr().
ZEDA_EXPORT int WfmFullPathGet(const char* path, std::string& realPath, std::string& shareDir, std::string& sharePath,
                   std::string& resolvedPath, const std::string& userName, const char* charset);

// The user's privilege on a request path. 0 on success with rights the
// granted bits and deny the denied ones (0x1 may not read, 0x4 may not view).
ZEDA_EXPORT int WfmLibGetPrivilege(const char* path, const char* userName, int flags, uint32_t& rights, uint32_t& deny);

// True when dir is the home folder of userName, or of the process's user
// when userName is null.
ZEDA_EXPORT bool IsDirUserHome(const std::string& dir, const char* userName);

// True when the producer makes thumbnails of this file name's type.
ZEDA_EXPORT bool isSupportVideo(const char* baseName);
ZEDA_EXPORT bool isSupportImage(const char* baseName);

// A list of path strings from a parameter value: an array is taken as it is;
// a text is split at sep, or read as JSON array text first when jsonText is
// set. limit caps the number of elements (0: no cap).
ZEDA_EXPORT Json::Value StringExplodeEx(const Json::Value& value, const char* sep, int limit, bool jsonText);

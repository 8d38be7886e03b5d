// The host's sender of originals (libzeda-download.so): one file, or a whole
// folder as a ZIP archive, each written to standard output as the whole CGI
// reply, as the thumbnail producer writes a thumbnail.
#pragma once

#include <string>

#include "export.h"

// Sends the file that WfmFullPathGet handed out as filePath (a descriptor
// text; nothing else is opened) under the name fileName, as an attachment
// with its type from the host's table of served types. range and ifRange are
// the request's Range and If-Range header texts, null when it has none: 200
// with the whole file, 206 with one byte range, 416 for a range that is
// malformed or lies beyond the file. True when the reply is on standard
// output; false when nothing was written.
ZEDA_EXPORT bool OutputFileDownload(const std::string& filePath, const std::string& fileName, const char* range,
                                    const char* ifRange);

// Sends a ZIP archive, named archiveName, of every file a visitor may see in
// the folder at the request path folderPath and below it (what the folder
// listing shows), read with the credentials of userName. A folder beyond the
// configured bounds gets a 413 reply rather than a shortened archive. True
// when a reply is on standard output; false when nothing was written (the
// folder cannot be opened).
ZEDA_EXPORT bool OutputFolderArchive(const std::string& folderPath, const std::string& userName,
                                     const std::string& archiveName);

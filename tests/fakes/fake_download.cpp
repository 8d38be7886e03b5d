// The download service (libzeda-download.so): it records what it was asked
// to send and answers as the script says.
#include "host/file_download.h"
#include "tests/fakes/fake_host.h"
#include "tests/fakes/fake_text.h"

bool OutputFileDownload(const std::string& filePath, const std::string& fileName, const char* range,
                        const char* ifRange) {
    fake::Record("OutputFileDownload", {filePath, fileName, fake::Text(range), fake::Text(ifRange)});
    return fake::Script().downloadWritten;
}

bool OutputFolderArchive(const std::string& folderPath, const std::string& userName, const std::string& archiveName) {
    fake::Record("OutputFolderArchive", {folderPath, userName, archiveName});
    return fake::Script().downloadWritten;
}

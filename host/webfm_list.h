// The folder listing of the file-manager services (libwebfm.so).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export.h"

// What a listed entry is: a folder, or a file of a type that the producer
// makes thumbnails of.
enum WfmEntryKind {
    WFM_ENTRY_FOLDER = 0,
    WFM_ENTRY_IMAGE = 1,
    WFM_ENTRY_VIDEO = 2,
};

struct WfmFolderEntry {
    std::string name;  // the entry's name in its folder, valid UTF-8
    WfmEntryKind kind = WFM_ENTRY_FOLDER;
    int64_t size = 0;   // bytes; 0 for a folder
    int64_t mtime = 0;  // last modification, seconds since the epoch
};

// Lists the folder at a request path "/<shared folder>[/<rest>]", opened
// beneath the shared folder's directory as WfmFullPathGet opens a file, with
// the credentials of userName (the process's own when empty). Nonzero on
// success: entries holds, in no particular order, the entries a visitor may
// see: sub-folders, and regular files that isSupportImage or isSupportVideo
// accepts and that resolution would hand out. Names beginning with ".",
// names that are not UTF-8, symbolic links to files and symbolic links that
// leave the listed folder are left out. shareDir is the shared folder's
// directory, as WfmFullPathGet gives it. 0 on failure (no such folder, not a
// directory, refused), with WfmLibGetErr(); entries is then empty.
ZEDA_EXPORT int WfmListFolder(const char* path, std::vector<WfmFolderEntry>& entries, std::string& shareDir,
                              const std::string& userName, const char* charset);

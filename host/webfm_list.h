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

// The orders a folder is shown in. Both put folders first.
enum WfmSortOrder {
    WFM_SORT_NAME = 0,  // by name as a person reads it: "img_9" before "img_10", case and accents after letters
    WFM_SORT_DATE = 1,  // oldest modification first, then by name
};

// Sorts entries into order: names are compared by the Unicode collation of
// the root locale with numbers ordered by value, ties broken by the bytes of
// the names, so that the order is total and every page of one listing comes
// from the same order.
ZEDA_EXPORT void WfmSortFolderEntries(std::vector<WfmFolderEntry>& entries, WfmSortOrder order);

struct WfmFolderPage {
    std::vector<WfmFolderEntry> entries;  // the page, in order
    uint64_t total = 0;                   // entries of the whole listing
    std::string token;                    // names the listing the page comes from
};

// The page [offset, offset + limit) of the folder at path, listed as
// WfmListFolder lists it and sorted as WfmSortFolderEntries sorts. The
// sorted listing is kept in the process, per folder, order and user, and
// made again once the folder's change time or the user's access to the
// shared folder differs; the folder itself is opened on every call, so a
// folder that is gone or refused is refused at once. token (empty for none)
// is what an earlier page gave: while the process keeps that listing, the
// page comes from it, whatever changed since, so that paging neither skips
// nor repeats an entry; an unknown token gets the current listing. Tokens
// are made from what the listing depends on, so two processes that list an
// unchanged folder give the same one. Nonzero on success, shareDir as
// WfmListFolder gives it; 0 on failure with WfmLibGetErr().
ZEDA_EXPORT int WfmListFolderPage(const char* path, WfmSortOrder order, uint64_t offset, uint64_t limit,
                                  const std::string& token, WfmFolderPage& page, std::string& shareDir,
                                  const std::string& userName, const char* charset);

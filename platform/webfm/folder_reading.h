// The steps of a listing, for the services built on it (the listing
// snapshots): opening a folder of a request path and reading what a visitor
// may see in it.
#pragma once

#include <string>
#include <vector>

#include "host/webfm_list.h"
#include "platform/config/config.h"
#include "unique_fd.h"

namespace wfm {

// Opens the folder rest of folder as a listing does (a symbolic link as the
// last component is followed, the walk stays beneath the folder's directory
// or the request's root). kOk or a code, with errno set.
int OpenListedFolder(const cfg::SharedFolder& folder, const std::string& rest, UniqueFd& out);

// The entries of the open folder a visitor may see, in directory order; the
// descriptor is consumed. kOk or a code.
int ReadListedFolder(UniqueFd folder, std::vector<WfmFolderEntry>& entries);

}  // namespace wfm

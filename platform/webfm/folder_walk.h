// Every file a visitor may see in a folder and below it, for the services
// that hand a whole folder out (the folder archive).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace wfm {

struct WalkedFile {
    std::string relativePath;  // below the walked folder, components joined by "/"
    int fd = -1;               // open read-only; valid only during the call
    struct stat info {};
};

// How far a walk goes. Folders reached through several links are walked
// once per way in, as the listings show them, so depth alone does not bound
// the work: a few links to the folder below, on every level, multiply it.
struct WalkBounds {
    int maxDepth = 32;
    int64_t maxFolders = 100000;
};

// Walks the folder at request path "/<shared folder>[/<rest>]" with the
// credentials of userName (the process's own when empty), as WfmListFolder
// lists it, level by level: the files of a folder in byte order of their
// names, then its sub-folders in the same order. A sub-folder is opened
// beneath the folder that holds it, so a symbolic link among them reaches
// only what the listing of that folder shows; a folder already on the way
// down (a link back up) is not entered again, nor one deeper than maxDepth.
// visit returns false to end the walk early. kOk; kErrTooManyFiles once the
// walk has entered maxFolders folders (it stops there); or the code of a
// folder that could not be opened (the walked one; a sub-folder that
// cannot be opened is left out).
int WalkFolder(const std::string& path, const std::string& userName, const WalkBounds& bounds,
               const std::function<bool(const WalkedFile&)>& visit);

}  // namespace wfm

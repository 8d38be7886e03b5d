// Start-up of the decoding libraries for the whole process.
#pragma once

#include "platform/formats/media_formats.h"

namespace thumb {

// Called once by the server's parent at start-up, before it forks any
// request child: initialises libvips (operation cache off, one worker
// thread, untrusted loaders and every loader but the served formats'
// blocked) and the FFmpeg libraries' logging, and creates the cache's root
// folder (when running as root: root's, searchable by others) in which root
// makes each owner's folder. Runs no
// image operation: a child forked from a parent that has run one can hang,
// its thread pool gone. Safe to call more than once.
void InitialiseLibraries();

// The same initialisation for a process that nobody prepared (a CGI run, a
// test), without the cache folder.
void EnsureLibrariesInitialised();

// The cache's root folder alone, as InitialiseLibraries makes it: for `cgi`,
// which as root makes the owner's folder in it before each request and
// starts the libraries only when it decodes.
void PrepareCacheRoot();

// Leaves the loader of format as the only image loader that can run in this
// process until the next call, so that nothing but the extension chooses
// the decoder. False when the format has no image loader.
bool AllowOnlyLoaderOf(media::Format format);

}  // namespace thumb

// Start-up of the decoding libraries for the whole process.
#pragma once

#include "platform/formats/media_formats.h"

namespace thumb {

// Called once by the server's parent at start-up, before it forks any
// request child: initialises libvips (operation cache off, one worker
// thread, untrusted loaders and every loader but the served formats'
// blocked) and the FFmpeg libraries' logging, and creates the cache's root
// folder (when running as root: writable by all, listable by none, sticky)
// so that each owner's request can make its own folder in it. Runs no
// image operation: a child forked from a parent that has run one can hang,
// its thread pool gone. Safe to call more than once.
void InitialiseLibraries();

// The same initialisation for a process that nobody prepared (a CGI run, a
// test), without the cache folder.
void EnsureLibrariesInitialised();

// Leaves the loader of format as the only image loader that can run in this
// process until the next call, so that nothing but the extension chooses
// the decoder. False when the format has no image loader.
bool AllowOnlyLoaderOf(media::Format format);

}  // namespace thumb

// What a fresh request worker does while it waits for its first request.
#pragma once

namespace srv {

// The first use of the libraries in a new process costs its first request
// several milliseconds (code paged in, symbols bound, libvips' worker thread
// and operation classes set up, the user database's modules loaded): this
// pays it ahead, with one user lookup and one thumbnail of a small image
// made here. Runs no visitor's input; leaves no state a request could see.
void WarmUpWorker();

}  // namespace srv

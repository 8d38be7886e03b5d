// Keeps what the process writes to standard output while a module runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/framework/unique_fd.h"

namespace fw {

// What a capture kept of the bytes written while it ran.
struct CapturedOutput {
    std::string bytes;  // all of them; only their start when file is valid
    // Valid for a capture larger than the caller reads back: the memory file
    // that holds every byte from offset 0, handed over for good (the next
    // capture writes to a new one).
    UniqueFd file;
    uint64_t size = 0;  // how many were written
};

// Between Start and Finish, descriptor 1 is an anonymous memory file, so
// that both stdio (puts, printf, std::cout) and plain write(1, ...) land in
// memory; Finish puts the previous descriptor 1 back. Nothing written before
// Start is lost: stdout is flushed to the previous descriptor first.
class StdoutCapture {
public:
    StdoutCapture() = default;
    ~StdoutCapture();  // puts descriptor 1 back if Finish was not called
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    bool Start(std::string& error);
    // The bytes written since Start. More than readBackBytes of them are not
    // read back: captured.bytes gets their first startBytes and
    // captured.file the memory file with all of them. False when they could
    // not all be kept (a failed write, such as one past the file size
    // limit): a reply that lost bytes must not be sent.
    bool Finish(CapturedOutput& captured, std::string& error,
                size_t readBackBytes = std::numeric_limits<size_t>::max(), size_t startBytes = 0);
    // All of the bytes, read back.
    bool Finish(std::string& captured, std::string& error);

private:
    void Restore();

    int m_memory = -1;  // the process's memory file, kept for the next capture
    UniqueFd m_saved;
    bool m_active = false;
    bool m_stdoutWasClosed = false;
};

}  // namespace fw

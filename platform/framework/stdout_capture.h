// Keeps what the process writes to standard output while a module runs.
#pragma once

#include <string>

#include "platform/framework/unique_fd.h"

namespace fw {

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
    // The bytes written since Start. False when they could not all be kept
    // (a failed write, such as one past the file size limit): a reply that
    // lost bytes must not be sent.
    bool Finish(std::string& captured, std::string& error);

private:
    void Restore();

    int m_memory = -1;  // the process's memory file, kept for the next capture
    UniqueFd m_saved;
    bool m_active = false;
    bool m_stdoutWasClosed = false;
};

}  // namespace fw

// The time a decode may take before it is given up.
#pragma once

#include <chrono>

#include <vips/vips.h>

namespace thumb {

class Deadline {
public:
    // seconds <= 0: no deadline.
    static Deadline After(int seconds);

    bool Passed() const;

    // Makes libvips stop computing image (and report an error) once the
    // deadline has passed; checked as each band of pixels is produced. The
    // deadline must outlive the computation.
    void Watch(VipsImage* image) const;

private:
    bool m_bounded = false;
    std::chrono::steady_clock::time_point m_end;
};

}  // namespace thumb

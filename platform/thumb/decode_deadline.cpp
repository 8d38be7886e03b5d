#include "decode_deadline.h"

#include <string>

#include "vips_handles.h"

namespace thumb {
namespace {

void OnEval(VipsImage* image, VipsProgress* /*progress*/, void* data) {
    if (static_cast<const Deadline*>(data)->Passed()) {
        vips_image_set_kill(image, TRUE);
    }
}

}  // namespace

std::string TakeVipsError() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

Deadline Deadline::After(int seconds) {
    Deadline deadline;
    if (seconds > 0) {
        deadline.m_bounded = true;
        deadline.m_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    return deadline;
}

bool Deadline::Passed() const {
    return m_bounded && std::chrono::steady_clock::now() >= m_end;
}

void Deadline::Watch(VipsImage* image) const {
    if (!m_bounded) {
        return;
    }
    vips_image_set_progress(image, TRUE);
    g_signal_connect(image, "eval", G_CALLBACK(OnEval), const_cast<Deadline*>(this));
}

}  // namespace thumb

#include "decoder_messages.h"

#include <glib.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace thumb {
namespace {

constexpr size_t kFirstMessageBytes = 256;

// The libraries' log handlers are process-wide, and libvips may call them
// from its own threads: so is what they gather.
std::mutex gMutex;
DecoderMessages gMessages;

void Keep(const char* text) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gMessages.count++ == 0 && text != nullptr) {
        gMessages.first.assign(text, 0, kFirstMessageBytes);
        while (!gMessages.first.empty() && (gMessages.first.back() == '\n' || gMessages.first.back() == ' ')) {
            gMessages.first.pop_back();
        }
    }
}

void KeepGLibMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // Debug and informational messages are off unless G_MESSAGES_DEBUG asks.
    if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0) {
        return;
    }
    std::string text = std::string(domain != nullptr ? domain : "glib") + ": " + (message != nullptr ? message : "");
    Keep(text.c_str());
}

void KeepFFmpegMessage(void*, int level, const char* format, va_list arguments) {
    if (level > av_log_get_level()) {
        return;
    }
    char text[kFirstMessageBytes];
    std::vsnprintf(text, sizeof(text), format, arguments);
    Keep((std::string("ffmpeg: ") + text).c_str());
}

}  // namespace

void CaptureDecoderMessages() {
    g_log_set_default_handler(KeepGLibMessage, nullptr);
    av_log_set_callback(KeepFFmpegMessage);
}

DecoderMessages TakeDecoderMessages() {
    std::lock_guard<std::mutex> lock(gMutex);
    DecoderMessages taken = std::move(gMessages);
    gMessages = DecoderMessages();
    return taken;
}

}  // namespace thumb

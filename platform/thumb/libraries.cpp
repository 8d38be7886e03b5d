#include "libraries.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <sodium.h>
#include <vips/vips.h>

extern "C" {
#include <libavutil/log.h>
}

#include "decoder_messages.h"
#include "platform/common/log.h"
#include "platform/config/config.h"

namespace thumb {
namespace {

constexpr const char* kLoaderBase = "VipsForeignLoad";

// The source loaders of the served image formats; the file and buffer
// variants stay blocked since the producer reads only through a source.
const char* SourceLoaderOf(media::Format format) {
    switch (format) {
        case media::Format::Jpeg:
            return "VipsForeignLoadJpegSource";
        case media::Format::Png:
            return "VipsForeignLoadPngSource";
        case media::Format::WebP:
            return "VipsForeignLoadWebpSource";
        case media::Format::Heif:
        case media::Format::Avif:
            return "VipsForeignLoadHeifSource";
        case media::Format::Gif:
            return "VipsForeignLoadNsgifSource";
        case media::Format::Tiff:
            return "VipsForeignLoadTiffSource";
        case media::Format::Mp4:
        case media::Format::Matroska:
        case media::Format::WebM:
            break;
    }
    return nullptr;
}

void AllowServedLoaders() {
    vips_operation_block_set(kLoaderBase, TRUE);
    for (const media::FormatInfo& info : media::kFormats) {
        if (const char* loader = SourceLoaderOf(info.format)) {
            vips_operation_block_set(loader, FALSE);
        }
    }
}

void InitialiseOnce() {
    if (VIPS_INIT("zeda-webapi") != 0) {
        common::Log(LOG_ERR, std::string("thumbnails: libvips failed to start: ") + vips_error_buffer());
        vips_error_clear();
        return;
    }
    // A request never reads a file twice, so an operation cache would only
    // hold descriptors and memory; one thread per thumbnail is the fastest,
    // since requests already run side by side in their own workers.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
    AllowServedLoaders();
    av_log_set_level(AV_LOG_ERROR);
    CaptureDecoderMessages();
    if (sodium_init() < 0) {
        common::Log(LOG_ERR, "thumbnails: libsodium failed to start");
    }
}

// Root makes each owner's folder in the cache's root before the owner's
// process starts (PrepareOwnerFolder), so the root is root's alone and only
// searchable by others: nobody else can fill it or make a folder in an
// owner's name first.
constexpr mode_t kCacheRootMode = S_IRWXU | S_IXGRP | S_IXOTH;

}  // namespace

void PrepareCacheRoot() {
    const cfg::Config& config = cfg::CurrentConfig();
    std::string root = config.CacheDir();
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        common::Log(LOG_ERR, "thumbnails: cannot create " + root + ": " + std::strerror(errno) +
                                 "; thumbnails are made without a cache");
        return;
    }
    struct stat status {};
    if (geteuid() != 0 || ::lstat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0) {
        return;
    }
    if ((status.st_mode & 07777) != kCacheRootMode) {
        ::chmod(root.c_str(), kCacheRootMode);
    }
    struct stat data {};
    if (::stat(config.dataDir.c_str(), &data) == 0 && (data.st_mode & S_IXOTH) == 0) {
        common::Log(LOG_ERR, "thumbnails: " + config.dataDir +
                                 " is not searchable by link owners; thumbnails are made without a cache");
    }
}

void EnsureLibrariesInitialised() {
    static std::once_flag once;
    std::call_once(once, InitialiseOnce);
}

void InitialiseLibraries() {
    EnsureLibrariesInitialised();
    PrepareCacheRoot();
}

bool AllowOnlyLoaderOf(media::Format format) {
    const char* loader = SourceLoaderOf(format);
    if (loader == nullptr) {
        return false;
    }
    vips_operation_block_set(kLoaderBase, TRUE);
    vips_operation_block_set(loader, FALSE);
    return true;
}

}  // namespace thumb

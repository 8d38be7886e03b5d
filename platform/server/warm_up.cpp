#include "warm_up.h"

#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <vips/vips.h>

#include "platform/config/config.h"
#include "platform/framework/unique_fd.h"
#include "platform/thumb/image_thumbnail.h"
#include "platform/thumb/input_file.h"

namespace srv {
namespace {

void LookUpOwnUser() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        gid_t groups[64];
        int count = 64;
        getgrouplist(found->pw_name, found->pw_gid, groups, &count);
    }
}

// A JPEG large enough to be shrunk on load, in a memory file.
fw::UniqueFd SmallJpeg() {
    VipsImage* black = nullptr;
    if (vips_black(&black, 1024, 768, "bands", 3, nullptr) != 0) {
        return fw::UniqueFd();
    }
    void* bytes = nullptr;
    size_t length = 0;
    int saved = vips_jpegsave_buffer(black, &bytes, &length, nullptr);
    g_object_unref(black);
    if (saved != 0) {
        return fw::UniqueFd();
    }
    fw::UniqueFd file(memfd_create("zeda-warm-up", MFD_CLOEXEC));
    bool written = file.Valid() && write(file.Get(), bytes, length) == static_cast<ssize_t>(length);
    g_free(bytes);
    return written ? std::move(file) : fw::UniqueFd();
}

void MakeOneThumbnail() {
    fw::UniqueFd jpeg = SmallJpeg();
    struct stat status {};
    if (!jpeg.Valid() || fstat(jpeg.Get(), &status) != 0) {
        vips_error_clear();
        return;
    }
    thumb::InputFile file;
    file.fd = jpeg.Get();
    file.identity.size = status.st_size;
    file.format = media::Format::Jpeg;
    file.name = "warm-up";
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    thumb::MakeImageThumbnail(file, 256, 0, limits, thumb::Deadline::After(limits.decodeTimeoutSeconds));
    vips_error_clear();
}

}  // namespace

void WarmUpWorker() {
    LookUpOwnUser();
    MakeOneThumbnail();
}

}  // namespace srv

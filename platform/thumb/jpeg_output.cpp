#include "jpeg_output.h"

#include <memory>
#include <utility>

#include "vips_handles.h"

namespace thumb {
namespace {

VipsAngle AngleOf(int rotation) {
    switch (rotation) {
        case 90:
            return VIPS_ANGLE_D90;
        case 180:
            return VIPS_ANGLE_D180;
        case 270:
            return VIPS_ANGLE_D270;
        default:
            return VIPS_ANGLE_D0;
    }
}

Failure VipsFailure(Refusal refusal) {
    return Refuse(refusal, TakeVipsError());
}

}  // namespace

Result<std::string> EncodeThumbnail(VipsImage* image, int rotation, const Deadline& deadline) {
    ImagePtr current(image);
    g_object_ref(image);
    VipsImage* next = nullptr;
    auto step = [&current, &next](int status) {
        if (status != 0) {
            return false;
        }
        current.reset(std::exchange(next, nullptr));
        return true;
    };
    if (rotation != 0) {
        // A turn reads its input out of order, which a sequential loader
        // cannot serve once the thumbnail is taller than its line cache; so
        // the thumbnail, at most a box of pixels, is made in memory first.
        deadline.Watch(current.get());
        ImagePtr made(vips_image_copy_memory(current.get()));
        if (!made) {
            if (deadline.Passed()) {
                vips_error_clear();
                return Refuse(Refusal::DeadlineExceeded);
            }
            return VipsFailure(Refusal::Undecodable);
        }
        current = std::move(made);
        if (!step(vips_rot(current.get(), &next, AngleOf(rotation), nullptr))) {
            return VipsFailure(Refusal::Internal);
        }
    }
    if (vips_image_get_interpretation(current.get()) != VIPS_INTERPRETATION_sRGB &&
        !step(vips_colourspace(current.get(), &next, VIPS_INTERPRETATION_sRGB, nullptr))) {
        return VipsFailure(Refusal::Undecodable);
    }
    if (vips_image_hasalpha(current.get())) {
        VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
        int status = vips_flatten(current.get(), &next, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (!step(status)) {
            return VipsFailure(Refusal::Undecodable);
        }
    }
    if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR &&
        !step(vips_cast_uchar(current.get(), &next, nullptr))) {
        return VipsFailure(Refusal::Undecodable);
    }
    deadline.Watch(current.get());
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_jpegsave_buffer(current.get(), &buffer, &length, "Q", kJpegQuality, "strip", TRUE, nullptr) != 0) {
        if (deadline.Passed()) {
            vips_error_clear();
            return Refuse(Refusal::DeadlineExceeded);
        }
        return VipsFailure(Refusal::Undecodable);
    }
    std::unique_ptr<void, GFree> owned(buffer);
    return std::string(static_cast<const char*>(buffer), length);
}

}  // namespace thumb

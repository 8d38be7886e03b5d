// Owners for the libvips and GLib objects the producer holds.
#pragma once

#include <memory>
#include <string>

#include <vips/vips.h>

namespace thumb {

struct GObjectUnref {
    void operator()(void* object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, GObjectUnref>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};

// The last libvips error as text, clearing it for the next operation.
std::string TakeVipsError();

}  // namespace thumb

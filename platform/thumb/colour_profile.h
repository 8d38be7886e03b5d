// What an embedded ICC profile says about the colours it describes.
#pragma once

#include <string_view>

namespace thumb {

// True for a well-formed RGB profile whose description ('desc' tag, ICC v2
// text or v4 multi-localised) names sRGB: its pixels are sRGB already, so
// converting them to sRGB would change nothing but the cost. False for any
// other profile and for bytes that are not a profile.
bool IsSrgbProfile(std::string_view profile);

}  // namespace thumb

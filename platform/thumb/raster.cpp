#include "raster.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace thumb {
namespace {

constexpr int kWeightBits = 14;
constexpr double kLanczosLobes = 3.0;

double Lanczos3(double x) {
    x = std::fabs(x);
    if (x < 1e-9) {
        return 1.0;
    }
    if (x >= kLanczosLobes) {
        return 0.0;
    }
    double pix = M_PI * x;
    return kLanczosLobes * std::sin(pix) * std::sin(pix / kLanczosLobes) / (pix * pix);
}

// For each output position, the run of input positions it reads and their
// weights in fixed point, summing to exactly 1 << kWeightBits.
struct Filter {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<int32_t> weights;  // count[i] weights from offset i * stride
    int stride = 0;
};

Filter MakeFilter(int inSize, int outSize) {
    double scale = static_cast<double>(inSize) / outSize;
    double widen = std::max(scale, 1.0);
    double support = kLanczosLobes * widen;
    Filter filter;
    filter.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
    filter.first.resize(static_cast<size_t>(outSize));
    filter.count.resize(static_cast<size_t>(outSize));
    filter.weights.assign(static_cast<size_t>(outSize) * filter.stride, 0);
    std::vector<double> real(static_cast<size_t>(filter.stride));
    for (int o = 0; o < outSize; ++o) {
        double centre = (o + 0.5) * scale;
        int begin = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
        int end = std::min(inSize, static_cast<int>(std::floor(centre + support + 0.5)));
        end = std::min(end, begin + filter.stride);
        double sum = 0;
        for (int i = begin; i < end; ++i) {
            real[i - begin] = Lanczos3((i + 0.5 - centre) / widen);
            sum += real[i - begin];
        }
        int32_t* weights = &filter.weights[static_cast<size_t>(o) * filter.stride];
        int32_t total = 0;
        int largest = 0;
        for (int i = 0; i < end - begin; ++i) {
            weights[i] = static_cast<int32_t>(std::lround(real[i] / sum * (1 << kWeightBits)));
            total += weights[i];
            if (weights[i] > weights[largest]) {
                largest = i;
            }
        }
        // Rounding leaves the sum a little off; the centre tap takes it, so
        // that a flat area stays exactly flat.
        weights[largest] += (1 << kWeightBits) - total;
        filter.first[o] = begin;
        filter.count[o] = end - begin;
    }
    return filter;
}

uint8_t Clamp(int32_t accumulated) {
    int32_t value = (accumulated + (1 << (kWeightBits - 1))) >> kWeightBits;
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// The two passes' loops, built a second time for AVX2, which the running
// processor picks when it has it: twice the lanes of the baseline's SSE2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZEDA_WIDER_LANES __attribute__((target_clones("avx2", "default")))
#else
#define ZEDA_WIDER_LANES
#endif

// Rows first: the inner loop runs along a whole row, which the compiler
// vectorises, and it leaves fewer rows for the columns' pass.
ZEDA_WIDER_LANES
void ResizeRowsInto(const Raster& source, const Filter& filter, Raster& out) {
    size_t samples = static_cast<size_t>(source.width) * source.bands;
    std::vector<int32_t> sums(samples);
    for (int y = 0; y < out.height; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        const int32_t* weights = &filter.weights[static_cast<size_t>(y) * filter.stride];
        for (int k = 0; k < filter.count[y]; ++k) {
            const uint8_t* row = source.Row(filter.first[y] + k);
            int32_t weight = weights[k];
            for (size_t i = 0; i < samples; ++i) {
                sums[i] += row[i] * weight;
            }
        }
        uint8_t* target = out.Row(y);
        for (size_t i = 0; i < samples; ++i) {
            target[i] = Clamp(sums[i]);
        }
    }
}

Raster ResizeRows(const Raster& source, int height) {
    Raster out{source.width, height, source.bands, {}};
    out.pixels.resize(static_cast<size_t>(out.width) * height * source.bands);
    ResizeRowsInto(source, MakeFilter(source.height, height), out);
    return out;
}

// Each output pixel's bands summed over its taps together.
template <int Bands>
ZEDA_WIDER_LANES void ResizeColumnsInto(const Raster& source, const Filter& filter, Raster& out) {
    for (int y = 0; y < source.height; ++y) {
        const uint8_t* row = source.Row(y);
        uint8_t* target = out.Row(y);
        for (int x = 0; x < out.width; ++x) {
            const int32_t* weights = &filter.weights[static_cast<size_t>(x) * filter.stride];
            const uint8_t* in = row + static_cast<size_t>(filter.first[x]) * Bands;
            int32_t sums[Bands] = {};
            for (int k = 0; k < filter.count[x]; ++k) {
                for (int b = 0; b < Bands; ++b) {
                    sums[b] += in[k * Bands + b] * weights[k];
                }
            }
            for (int b = 0; b < Bands; ++b) {
                target[x * Bands + b] = Clamp(sums[b]);
            }
        }
    }
}

void ResizeColumnsOfAnyBands(const Raster& source, const Filter& filter, Raster& out) {
    int bands = source.bands;
    for (int y = 0; y < source.height; ++y) {
        const uint8_t* row = source.Row(y);
        uint8_t* target = out.Row(y);
        for (int x = 0; x < out.width; ++x) {
            const int32_t* weights = &filter.weights[static_cast<size_t>(x) * filter.stride];
            const uint8_t* in = row + static_cast<size_t>(filter.first[x]) * bands;
            for (int b = 0; b < bands; ++b) {
                int32_t sum = 0;
                for (int k = 0; k < filter.count[x]; ++k) {
                    sum += in[k * bands + b] * weights[k];
                }
                target[x * bands + b] = Clamp(sum);
            }
        }
    }
}

Raster ResizeColumns(const Raster& source, int width) {
    Raster out{width, source.height, source.bands, {}};
    out.pixels.resize(static_cast<size_t>(width) * source.height * source.bands);
    Filter filter = MakeFilter(source.width, width);
    switch (source.bands) {
    case 1:
        ResizeColumnsInto<1>(source, filter, out);
        break;
    case 3:
        ResizeColumnsInto<3>(source, filter, out);
        break;
    default:
        ResizeColumnsOfAnyBands(source, filter, out);
        break;
    }
    return out;
}

// Where the pixel (x, y) of a width x height result comes from in the
// source, for a clockwise quarter turn count and an optional mirror first.
struct Mapping {
    bool mirror;  // left-right, applied before the turn
    int turns;    // clockwise quarter turns
};

Mapping MappingOf(int exifOrientation, int rotation) {
    // EXIF orientation as a mirror then a clockwise turn that rights it.
    static constexpr Mapping kUpright[9] = {{false, 0}, {false, 0}, {true, 0}, {false, 2}, {true, 2},
                                            {true, 3},  {false, 1}, {true, 1}, {false, 3}};
    Mapping upright = kUpright[exifOrientation >= 1 && exifOrientation <= 8 ? exifOrientation : 1];
    upright.turns = (upright.turns + rotation / 90) % 4;
    return upright;
}

// The 2 x 2 means of a grey plane: half of each side, rounded up; the last
// row or column of an odd side is taken alone.
Raster HalveByMean(const Raster& plane) {
    Raster out{(plane.width + 1) / 2, (plane.height + 1) / 2, 1, {}};
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* top = plane.Row(2 * y);
        const uint8_t* bottom = plane.Row(std::min(2 * y + 1, plane.height - 1));
        uint8_t* target = out.Row(y);
        for (int x = 0; x < out.width; ++x) {
            int left = 2 * x;
            int right = std::min(left + 1, plane.width - 1);
            target[x] = static_cast<uint8_t>((top[left] + top[right] + bottom[left] + bottom[right] + 2) >> 2);
        }
    }
    return out;
}

}  // namespace

Raster Resize(const Raster& source, int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (width == source.width && height == source.height) {
        return source;
    }
    return ResizeColumns(ResizeRows(source, height), width);
}

Raster Orient(const Raster& source, int exifOrientation, int rotation) {
    Mapping mapping = MappingOf(exifOrientation, rotation);
    if (!mapping.mirror && mapping.turns == 0) {
        return source;
    }
    bool swapped = mapping.turns % 2 == 1;
    Raster out{swapped ? source.height : source.width, swapped ? source.width : source.height, source.bands, {}};
    out.pixels.resize(source.pixels.size());
    int w = source.width;
    int h = source.height;
    for (int y = 0; y < out.height; ++y) {
        uint8_t* target = out.Row(y);
        for (int x = 0; x < out.width; ++x) {
            // Undo the turn, then the mirror, to find the source pixel.
            int sx = x;
            int sy = y;
            switch (mapping.turns) {
                case 1: sx = y; sy = h - 1 - x; break;
                case 2: sx = w - 1 - x; sy = h - 1 - y; break;
                case 3: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            if (mapping.mirror) {
                sx = w - 1 - sx;
            }
            const uint8_t* from = source.Row(sy) + static_cast<size_t>(sx) * source.bands;
            std::copy(from, from + source.bands, target + static_cast<size_t>(x) * source.bands);
        }
    }
    return out;
}

YcbcrPlanes ResizeTo420(const YcbcrPlanes& source, int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    int chromaWidth = (width + 1) / 2;
    int chromaHeight = (height + 1) / 2;
    YcbcrPlanes out{Resize(source.luma, width, height), {}, {}};
    for (auto [from, to] : {std::pair{&source.blue, &out.blue}, std::pair{&source.red, &out.red}}) {
        // libjpeg hands subsampled chroma over at the luma's size, scaled up
        // in its inverse DCT; where the reduction is twice or more, 2 x 2
        // means first bring it back towards its stored size (the box shrink
        // libvips makes of a reduction's integer part), which halves the
        // taps the filter reads for each sample.
        if (from->width >= 2 * chromaWidth && from->height >= 2 * chromaHeight) {
            *to = Resize(HalveByMean(*from), chromaWidth, chromaHeight);
        } else {
            *to = Resize(*from, chromaWidth, chromaHeight);
        }
    }
    return out;
}

YcbcrPlanes Orient(const YcbcrPlanes& source, int exifOrientation, int rotation) {
    return {Orient(source.luma, exifOrientation, rotation), Orient(source.blue, exifOrientation, rotation),
            Orient(source.red, exifOrientation, rotation)};
}

}  // namespace thumb

#include "png_rows.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "byte_order.h"

namespace thumb {
namespace {

constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kSignatureBytes = 8;
constexpr uint32_t kMaxChunkLength = 0x7fffffff;
constexpr size_t kCrcBytes = 4;

// What zlib itself accepts as a stream's header: deflate, a window of at
// most 32 KB, no preset dictionary, and the header's own check.
bool ZlibHeaderHolds(const unsigned char header[2]) {
    unsigned method = header[0] & 0x0f;
    unsigned windowBits = header[0] >> 4;
    bool dictionary = (header[1] & 0x20) != 0;
    return method == 8 && windowBits <= 7 && !dictionary && ((header[0] << 8) | header[1]) % 31 == 0;
}

unsigned char Paeth(int left, int up, int upLeft) {
    int estimate = left + up - upLeft;
    int toLeft = std::abs(estimate - left);
    int toUp = std::abs(estimate - up);
    int toUpLeft = std::abs(estimate - upLeft);
    if (toLeft <= toUp && toLeft <= toUpLeft) {
        return static_cast<unsigned char>(left);
    }
    return static_cast<unsigned char>(toUp <= toUpLeft ? up : upLeft);
}

}  // namespace

bool UnfilterRow(int type, unsigned char* row, const unsigned char* previous, size_t length, size_t bytesPerPixel) {
    size_t first = std::min(bytesPerPixel, length);
    switch (type) {
    case 0:
        return true;
    case 1:
        for (size_t i = bytesPerPixel; i < length; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + row[i - bytesPerPixel]);
        }
        return true;
    case 2:
        for (size_t i = 0; i < length; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + previous[i]);
        }
        return true;
    case 3:
        for (size_t i = 0; i < first; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + (previous[i] >> 1));
        }
        for (size_t i = bytesPerPixel; i < length; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + ((row[i - bytesPerPixel] + previous[i]) >> 1));
        }
        return true;
    case 4:
        for (size_t i = 0; i < first; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + previous[i]);
        }
        for (size_t i = bytesPerPixel; i < length; ++i) {
            row[i] = static_cast<unsigned char>(
                row[i] + Paeth(row[i - bytesPerPixel], previous[i], previous[i - bytesPerPixel]));
        }
        return true;
    default:
        return false;
    }
}

PngRows::PngRows(const InputFile& file, uint32_t width, int bytesPerPixel)
    : m_bytesPerPixel(static_cast<size_t>(bytesPerPixel)),
      m_rowBytes(static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel)),
      m_row(m_rowBytes + 1),
      m_previous(m_rowBytes + 1, 0),
      m_input(file, kReadChunk, kSignatureBytes) {}

PngRows::~PngRows() = default;

const unsigned char* PngRows::Next() {
    if (!m_started) {
        m_started = true;
        m_failed = !Start();
    }
    if (m_failed || !Inflate(m_row.data(), m_row.size()) ||
        !UnfilterRow(m_row[0], m_row.data() + 1, m_previous.data() + 1, m_rowBytes, m_bytesPerPixel)) {
        m_failed = true;
        return nullptr;
    }
    std::swap(m_row, m_previous);
    return m_previous.data() + 1;
}

bool PngRows::Start() {
    unsigned char header[2];
    if (!TakeCompressed(header, sizeof(header)) || !ZlibHeaderHolds(header)) {
        return false;
    }
    // Raw deflate from here: the stream's Adler-32 goes unchecked, as the
    // chunks' checksums do, so a wrong one over intact data decodes.
    m_inflater = std::make_unique<inflate_state>();
    isal_inflate_init(m_inflater.get());
    m_inflater->crc_flag = ISAL_DEFLATE;
    return true;
}

bool PngRows::Inflate(unsigned char* out, size_t length) {
    inflate_state& state = *m_inflater;
    state.next_out = out;
    state.avail_out = static_cast<uint32_t>(length);
    while (state.avail_out > 0) {
        if (state.block_state == ISAL_BLOCK_FINISH) {
            return false;  // the image's data ended before its last row
        }
        uint32_t inBefore = state.avail_in;
        uint32_t outBefore = state.avail_out;
        if (isal_inflate(&state) < 0) {
            return false;
        }
        size_t consumed = inBefore - state.avail_in;
        m_input.Consume(consumed);
        m_idatLeft -= consumed;
        bool progressed = consumed > 0 || state.avail_out < outBefore;
        // The inflater keeps output of its own past a short row: what is
        // buffered goes out before more input is fed.
        if (state.avail_out > 0 && state.avail_in == 0 && !FeedInflater() && !progressed) {
            return false;
        }
        if (!progressed && state.avail_in > 0 && inBefore > 0) {
            return false;
        }
    }
    return true;
}

// Points the inflater at what is buffered of the current IDAT chunk,
// entering the next chunk or reading on as needed.
bool PngRows::FeedInflater() {
    if (m_idatLeft == 0 && !EnterNextIdat()) {
        return false;
    }
    auto [data, size] = m_input.Buffered();
    if (size == 0) {
        return false;
    }
    m_inflater->next_in = const_cast<unsigned char*>(data);
    m_inflater->avail_in = static_cast<uint32_t>(std::min<uint64_t>(m_idatLeft, size));
    return true;
}

bool PngRows::TakeCompressed(unsigned char* out, size_t length) {
    while (length > 0) {
        if (m_idatLeft == 0 && !EnterNextIdat()) {
            return false;
        }
        auto [data, size] = m_input.Buffered();
        if (size == 0) {
            return false;
        }
        size_t taken = static_cast<size_t>(std::min<uint64_t>({length, m_idatLeft, size}));
        std::memcpy(out, data, taken);
        m_input.Consume(taken);
        m_idatLeft -= taken;
        out += taken;
        length -= taken;
    }
    return true;
}

// Past the checksum of the chunk just finished to the data of the next
// IDAT chunk with any; the chunks before the first IDAT are skipped unread.
bool PngRows::EnterNextIdat() {
    if (m_dataEnded) {
        return false;
    }
    m_dataEnded = true;  // until an IDAT chunk with data is found
    if (m_inIdat && !m_input.Skip(kCrcBytes)) {
        return false;
    }
    for (;;) {
        unsigned char head[8];
        if (!m_input.Read(head, sizeof(head))) {
            return false;
        }
        uint32_t length = BigEndian32(head);
        if (length > kMaxChunkLength) {
            return false;
        }
        if (std::memcmp(head + 4, "IDAT", 4) == 0) {
            m_inIdat = true;
            m_idatLeft = length;
            if (length > 0) {
                m_dataEnded = false;
                return true;
            }
            if (!m_input.Skip(kCrcBytes)) {
                return false;
            }
            continue;
        }
        if (m_inIdat || std::memcmp(head + 4, "IEND", 4) == 0 || !m_input.Skip(uint64_t{length} + kCrcBytes)) {
            return false;
        }
    }
}

}  // namespace thumb

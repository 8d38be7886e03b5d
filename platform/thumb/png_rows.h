// The rows of a plain PNG read straight from its IDAT chunks: inflated with
// ISA-L, whose inflate takes two thirds of zlib's time on a photograph, and
// unfiltered here. Plain: not interlaced, 8-bit truecolour with or without
// alpha, so that a row's bytes are already the pixels libspng would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "input_file.h"

struct inflate_state;

namespace thumb {

class PngRows {
public:
    // width pixels of bytesPerPixel (3 or 4) bytes a row; file's signature
    // and header already checked.
    PngRows(const InputFile& file, uint32_t width, int bytesPerPixel);
    ~PngRows();
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;

    // The next row's pixels, width * bytesPerPixel bytes, valid until the
    // next call; nullptr when the data is damaged or ends before the row.
    const unsigned char* Next();

private:
    bool Start();
    bool Inflate(unsigned char* out, size_t length);
    bool TakeCompressed(unsigned char* out, size_t length);
    bool FeedInflater();
    bool EnterNextIdat();

    size_t m_bytesPerPixel;
    size_t m_rowBytes;
    std::vector<unsigned char> m_row;       // the filter byte, then the row
    std::vector<unsigned char> m_previous;  // the row before, unfiltered
    BufferedFile m_input;
    uint64_t m_idatLeft = 0;   // bytes of the current IDAT chunk not yet taken
    bool m_inIdat = false;     // the IDAT chunks have begun
    bool m_dataEnded = false;  // no IDAT chunk follows
    bool m_started = false;
    bool m_failed = false;
    std::unique_ptr<inflate_state> m_inflater;
};

// The filter of one row undone in place (PNG's five types; previous all
// zeros for the first row); false for an unknown type.
bool UnfilterRow(int type, unsigned char* row, const unsigned char* previous, size_t length, size_t bytesPerPixel);

}  // namespace thumb

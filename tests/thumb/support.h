// What the producer's tests share: temporary folders, files handed over as
// descriptors, the producer run with its standard output captured, and
// pixel measurements of the thumbnails it writes.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <map>
#include <string>

#include "platform/config/config.h"
#include "platform/thumb/vips_handles.h"
#include "tests/support/scratch_dir.h"

namespace thumbtest {

// A file of the shared test corpus, by its path inside the corpus.
std::string CorpusPath(const std::string& relative);

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

using TempDir = test_support::ScratchDir;

// The configuration every test starts from: defaults, with the data
// directory (and so the cache) in dataDir; change then installs it.
void InstallTestConfig(const std::string& dataDir, const std::function<void(cfg::Config&)>& change = {});

// A file opened as path resolution would: the producer gets its
// "/proc/self/fd/N" text.
class OpenedFile {
public:
    explicit OpenedFile(const std::string& path);
    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    int Fd() const { return m_fd; }
    std::string DescriptorPath() const;

private:
    int m_fd;
};

struct Reply {
    bool returned = false;  // what outputThumbnail answered
    std::string raw;        // everything it wrote to standard output
    std::map<std::string, std::string> headers;
    std::string body;
};

// Runs ThumbManager on path (opened as a descriptor) and captures stdout.
Reply RunProducer(const std::string& path, int rotate, bool isVideo, const char* sizeName,
                  const std::string& owner = "owner");
// The same with the text given to ThumbManager as it is.
Reply RunProducerOnText(const std::string& filePath, int rotate, bool isVideo, const char* sizeName,
                        const std::string& owner = "owner");

// Checks what a delivered reply must hold: the headers, a Content-Length
// equal to the body's size, a body that is a JPEG. Empty when it holds, else
// what is wrong.
std::string ProblemsOfThumbnailReply(const Reply& reply);

// A JPEG decoded for measuring (null when it does not decode).
thumb::ImagePtr DecodeJpeg(const std::string& bytes);
// Mean of each of the first three bands over a rectangle given in fractions
// of the image's width and height.
std::array<double, 3> MeanColour(VipsImage* image, double left, double top, double width, double height);
// Mean absolute difference per sample, 0 to 255, of two images of one size.
double MeanDifference(VipsImage* a, VipsImage* b);

// An image of width x height: the left half one colour, the right half the
// other, saved as JPEG with EXIF orientation (0: none) or as PNG.
std::string TwoColourJpeg(int width, int height, std::array<int, 3> left, std::array<int, 3> right, int orientation,
                          bool progressive = false);
std::string TwoColourPng(int width, int height, std::array<int, 3> left, std::array<int, 3> right);
// A sequential (not progressive) JPEG of one grey level whose three
// components each come in a scan of their own: decoded, like a progressive
// one, whole in memory.
std::string ScanPerComponentJpeg(int width, int height);
// One PNG chunk: its length, type, data and checksum.
std::string PngChunk(const char* type, const std::string& data);

bool Near(const std::array<double, 3>& colour, std::array<int, 3> expected, double tolerance = 40);

}  // namespace thumbtest

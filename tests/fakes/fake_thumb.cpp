// The thumbnail producer (libzeda-thumb.so).
#include <cstdio>
#include <stdexcept>

#include "tests/fakes/fake_host.h"
#include "tests/fakes/fake_text.h"

ThumbManager::ThumbManager(const std::string& filePath, const std::string& userName, int rotate, bool isVideo)
    : m_impl(std::make_unique<Impl>()) {
    fake::Record("ThumbManager", {filePath, userName, fake::Text(rotate), fake::Text(isVideo)});
}

ThumbManager::~ThumbManager() {
    fake::Record("~ThumbManager");
    if (fake::Script().onProducerDestroyed) {
        fake::Script().onProducerDestroyed();
    }
}

bool ThumbManager::outputThumbnail(const char* sizeName) {
    fake::Record("outputThumbnail", {fake::Text(sizeName)});
    fake::Answers& answers = fake::Script();
    if (answers.producerThrows) {
        throw std::runtime_error("producer failed");
    }
    bool written = answers.thumbnailWritten;
    if (!answers.thumbnailResults.empty()) {
        written = answers.thumbnailResults.front();
        answers.thumbnailResults.pop_front();
    }
    if (!written) {
        return false;
    }
    fwrite(answers.thumbnailReply.data(), 1, answers.thumbnailReply.size(), stdout);
    fflush(stdout);
    return true;
}

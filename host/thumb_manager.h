// The host's thumbnail producer.
#pragma once

#include <memory>
#include <string>

#include "export.h"

// Makes the thumbnail of one file for one request and writes the whole reply
// to standard output. Created by the module after every check has passed.
class ZEDA_EXPORT ThumbManager {
public:
    // filePath is the file that the resolution handed out; userName is the
    // owner on whose behalf it is read; rotate is in degrees clockwise.
    ThumbManager(const std::string& filePath, const std::string& userName, int rotate, bool isVideo);
    ~ThumbManager();
    ThumbManager(const ThumbManager&) = delete;
    ThumbManager& operator=(const ThumbManager&) = delete;

    // True when the whole reply for the named size is on standard output;
    // false when nothing of it was written.
    bool outputThumbnail(const char* sizeName);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

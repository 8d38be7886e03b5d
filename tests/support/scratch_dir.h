// A directory of its own under TMPDIR for one test, removed with everything
// in it. Header-only: every test folder uses it, whatever it links.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {

class ScratchDir {
public:
    // 0755, so that the system users of a test can reach what it holds.
    ScratchDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/zeda-test.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
        chmod(m_path.c_str(), 0755);
    }
    ~ScratchDir() {
        nftw(
            m_path.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

    // The folders on the way are made as needed.
    std::string Write(const std::string& relative, const std::string& content, mode_t mode = 0644) const {
        std::string path = *this / relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    // A copy of the file source under the name relative.
    std::string Copy(const std::string& source, const std::string& relative) const {
        std::ifstream in(source, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return Write(relative, bytes.str());
    }
    std::string MakeDir(const std::string& relative, mode_t mode = 0755) const {
        std::string path = *this / relative;
        mkdir(path.c_str(), mode);
        chmod(path.c_str(), mode);
        return path;
    }

private:
    std::string m_path;
};

}  // namespace test_support

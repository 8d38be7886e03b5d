// Archives the ZIP writer makes, read back by Info-ZIP's unzip: the plain
// form, the ZIP64 records forced on small data, and a file that shrank.
#include "platform/download/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/common/unique_fd.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_dir.h"

namespace {

using common::UniqueFd;
using dl::ZipWriter;

struct File {
    std::string name;
    std::string bytes;
};

class ZipWriterTest : public ::testing::TestWithParam<bool> {
protected:
    std::string Archive(const std::vector<File>& files, bool forceZip64) {
        const std::string path = m_dir / "out.zip";
        UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        dl::DescriptorSink sink(out.Get());
        ZipWriter zip(sink, forceZip64);
        for (const File& file : files) {
            UniqueFd in(open(m_dir.Write("in", file.bytes).c_str(), O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(zip.AddFile(file.name, in.Get(), static_cast<int64_t>(file.bytes.size()), 1'700'000'000),
                      ZipWriter::Added::Yes);
        }
        EXPECT_TRUE(zip.Finish());
        EXPECT_EQ(zip.BytesWritten(), lseek(out.Get(), 0, SEEK_END));
        return path;
    }

    test_support::ScratchDir m_dir;
};

TEST_P(ZipWriterTest, UnzipReadsBackEveryEntryByteForByte) {
    std::string large(3 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7919 % 251);
    }
    const std::vector<File> files = {
        {"a.jpg", "first"}, {"empty.png", ""}, {"sub/Grüße.jpg", large}, {"sub/deeper/z.mp4", "zz"}};
    const std::string archive = Archive(files, GetParam());

    std::string tested;
    EXPECT_TRUE(test_support::CommandOutput(std::string(ZT_UNZIP) + " -tq " + archive + " 2>&1", tested)) << tested;
    std::string names;
    ASSERT_TRUE(test_support::CommandOutput(std::string(ZT_UNZIP) + " -Z1 " + archive, names));
    EXPECT_EQ(names, "a.jpg\nempty.png\nsub/Grüße.jpg\nsub/deeper/z.mp4\n");
    for (const File& file : files) {
        std::string bytes;
        const std::string command = std::string(ZT_UNZIP) + " -p " + archive + " '" + file.name + "'";
        ASSERT_TRUE(test_support::CommandOutput(command, bytes)) << file.name;
        EXPECT_TRUE(bytes == file.bytes) << file.name;
    }
    std::string verbose;
    ASSERT_TRUE(test_support::CommandOutput(std::string(ZT_UNZIP) + " -Zv " + archive, verbose));
    EXPECT_EQ(verbose.find("required to extract:   4.5") != std::string::npos, GetParam());
    EXPECT_NE(verbose.find("none (stored)"), std::string::npos);
    // The ZIP64 end record and its locator.
    std::string bytes;
    ASSERT_TRUE(test_support::CommandOutput("cat " + archive, bytes));
    EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)) != std::string::npos, GetParam());
    EXPECT_EQ(bytes.find(std::string("PK\x06\x07", 4)) != std::string::npos, GetParam());
}

INSTANTIATE_TEST_SUITE_P(PlainAndZip64, ZipWriterTest, ::testing::Bool());

// "/" separates an entry's folders; a backslash or a control character in a
// file's name is not carried into the archive as it stands.
TEST_F(ZipWriterTest, NamesCarryNoOtherSeparatorNorControlCharacters) {
    const std::string archive = Archive({{"a\\..\\..\\evil.png", "x"}, {std::string("new\nline\x7f.jpg"), "y"}}, false);
    std::string names;
    ASSERT_TRUE(test_support::CommandOutput(std::string(ZT_UNZIP) + " -Z1 " + archive, names));
    EXPECT_EQ(names, "a_.._.._evil.png\nnew_line_.jpg\n");
}

// A file that holds fewer bytes than its listed size adds nothing: the
// archive stays whole without it.
TEST(ZipWriter, AFileThatShrankIsLeftOut) {
    test_support::ScratchDir dir;
    const std::string path = dir / "out.zip";
    UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    dl::DescriptorSink sink(out.Get());
    ZipWriter zip(sink);
    UniqueFd kept(open(dir.Write("kept", "12345").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd shrank(open(dir.Write("shrank", "12").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(zip.AddFile("shrank.jpg", shrank.Get(), 10, 0), ZipWriter::Added::Skipped);
    EXPECT_EQ(zip.AddFile("kept.jpg", kept.Get(), 5, 0), ZipWriter::Added::Yes);
    ASSERT_TRUE(zip.Finish());
    std::string names;
    ASSERT_TRUE(test_support::CommandOutput(std::string(ZT_UNZIP) + " -Z1 " + path, names));
    EXPECT_EQ(names, "kept.jpg\n");
}

}  // namespace

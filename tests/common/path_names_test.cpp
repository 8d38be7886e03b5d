// The one textual reading of paths: its table, and the property that its
// written form reads back as itself.
#include "platform/common/path_names.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(NormalisedPath, OneWrittenFormOrARefusal) {
    struct Case {
        const char* path;
        std::optional<std::string> normal;
    };
    const Case cases[] = {
        {"/photos/trip", "/photos/trip"},
        {"/photos/trip/", "/photos/trip"},
        {"//photos///trip//", "/photos/trip"},
        {"/", "/"},
        {"///", "/"},
        {"/photos/trip.", "/photos/trip."},
        {"/photos/..trip", "/photos/..trip"},
        {"/photos/.../x", "/photos/.../x"},
        {"/photos/./trip", std::nullopt},
        {"/photos/trip/.", std::nullopt},
        {"/photos/x/../trip", std::nullopt},
        {"/..", std::nullopt},
        {"/.", std::nullopt},
        {"photos/trip", std::nullopt},
        {"./photos", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(common::NormalisedPath(c.path), c.normal);
    }
}

TEST(PathNames, DropEmptyNamesAndDotButKeepDotDot) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(common::PathNames("/a//b/./c/"), (Names{"a", "b", "c"}));
    EXPECT_EQ(common::PathNames("a/../b"), (Names{"a", "..", "b"}));
    EXPECT_EQ(common::PathNames("./"), Names{});
    EXPECT_EQ(common::PathNames(""), Names{});
}

// Paths drawn from the pieces that make normalisation hard: normalising
// the result again changes nothing, the result has no empty or dot name,
// and it names what the original named.
TEST(NormalisedPath, NormalisingTwiceGivesTheSameResult) {
    const char* const pieces[] = {"/", "//", "a", "b", ".", "..", "...", ".a", "a.", " ", "\xC3\xA4"};
    std::mt19937 random(18);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1), length(0, 8);
    size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string path;
        for (size_t n = length(random); n > 0; --n) {
            path += pieces[piece(random)];
        }
        SCOPED_TRACE(path);
        std::optional<std::string> once = common::NormalisedPath(path);
        if (!once) {
            continue;
        }
        ++accepted;
        EXPECT_EQ(common::NormalisedPath(*once), once);
        EXPECT_EQ(common::PathNames(*once), common::PathNames(path));
        EXPECT_EQ(once->find("//"), std::string::npos);
        EXPECT_TRUE(*once == "/" || once->back() != '/');
        EXPECT_EQ(common::AbsolutePathOf(common::PathNames(*once)), *once);
    }
    EXPECT_GT(accepted, 1000u);  // the draw must reach the accepted side too
}

}  // namespace

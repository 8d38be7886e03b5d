#include "platform/common/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string text;
    std::string shown;
};

TEST(LogText, ControlBytesAndBrokenUtf8AreShownAsHexAndUtf8IsKept) {
    const Case cases[] = {
        {"/photos/a.jpg", "/photos/a.jpg"},
        {"a\nb\rc", "a\\x0ab\\x0dc"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc3", "\\xc3"},                          // cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                  // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"quote \" back \\", "quote \" back \\"},
        // Controls and line ends beyond ASCII: NEL, CSI, OSC with its ST, the
        // first and last C1, the line and paragraph separators.
        {"a\xc2\x85" "b", "a\\xc2\\x85b"},
        {"\xc2\x9b" "31m \xc2\x9d" "0;t\xc2\x9c", "\\xc2\\x9b31m \\xc2\\x9d0;t\\xc2\\x9c"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
        // Their neighbours are text: no-break space, the dagger, narrow no-break space.
        {"\xc2\xa0\xe2\x80\xa0\xe2\x80\xaf", "\xc2\xa0\xe2\x80\xa0\xe2\x80\xaf"},
    };
    for (const Case& c : cases) {
        const std::string once = common::LogText(c.text);
        EXPECT_EQ(once, c.shown) << c.text;
        // What is shown is plain ASCII or UTF-8 with no control byte: showing it
        // again changes nothing but backslashes, which stay single bytes.
        EXPECT_EQ(once.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos);
    }
}

TEST(LogText, LongTextIsCutAtACharacterWithAMarker) {
    EXPECT_EQ(common::LogText(std::string(1500, 'a')), std::string(1024, 'a') + "...(476 more bytes)");
    common::LogTextOptions four;
    four.maxBytes = 4;
    // The euro sign (3 bytes) would end past the bound: it is left out whole.
    EXPECT_EQ(common::LogText("ab\xe2\x82\xac", four), "ab...(3 more bytes)");
    EXPECT_EQ(common::LogText("abcd", four), "abcd");
}

TEST(LogText, FieldOptionsEscapeSpacesAndQuotes) {
    common::LogTextOptions field;
    field.escapeSpaces = true;
    field.escapeQuotes = true;
    EXPECT_EQ(common::LogText("Odd Name\"\\", field), "Odd\\x20Name\\x22\\x5c");
}

}  // namespace

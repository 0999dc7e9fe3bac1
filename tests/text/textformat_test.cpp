#include "textformat.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace quorbel::text {
namespace {

struct JsonCase {
    const char* name;
    std::string_view text;
    const char* json;
};

void PrintTo(const JsonCase& param, std::ostream* os) { *os << param.name; }

class JsonStrings : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonStrings, AreQuotedAndEscaped) { EXPECT_EQ(jsonString(GetParam().text), GetParam().json); }

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(Texts, JsonStrings,
                         ::testing::Values(JsonCase{"Empty", "", R"("")"},
                                           JsonCase{"Plain", "FT2232H A", R"("FT2232H A")"},
                                           JsonCase{"QuoteAndBackslash", R"(a "b" c:\d)", R"("a \"b\" c:\\d")"},
                                           JsonCase{"ShortEscapes", "1\n2\r3\t4", R"("1\n2\r3\t4")"},
                                           JsonCase{"OtherControls", "\x01\x1f"sv, R"("\u0001\u001f")"},
                                           JsonCase{"NulInside", "a\0b"sv, R"("a\u0000b")"},
                                           // DEL and UTF-8 need no escape
                                           JsonCase{"DelAndUtf8Unchanged",
                                                    "\x7f"
                                                    "caf\xC3\xA9",
                                                    "\"\x7f"
                                                    "caf\xC3\xA9\""}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(NumbersAndSizes, GroupsAndUnits) {
    EXPECT_EQ(groupDigits(0), "0");
    EXPECT_EQ(groupDigits(999), "999");
    EXPECT_EQ(groupDigits(1000), "1,000");
    EXPECT_EQ(groupDigits(134217728), "134,217,728");
    EXPECT_EQ(formatByteSize(0), "0 bytes");
    EXPECT_EQ(formatByteSize(1), "1 byte");
    EXPECT_EQ(formatByteSize(1536), "1,536 bytes");
    EXPECT_EQ(formatByteSize(65536), "64 KiB");
    EXPECT_EQ(formatByteSize(1536 * 1024), "1,536 KiB");
    EXPECT_EQ(formatByteSize(16 * 1024 * 1024), "16 MiB");
}

}  // namespace
}  // namespace quorbel::text

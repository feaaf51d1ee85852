// Untrusted text on its way into the log: nothing but printable ASCII comes out, whatever went in.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/untrusted_text.hpp"

namespace {

using namespace std::string_view_literals;

// Runs tables of hostile and ordinary byte strings through the three text filters and compares the
// exact output. The first two filters take a byte limit and make the text fit to log, so their
// tables share one row type. The third has no limit and yields valid UTF-8 instead of escapes, so
// its table is plain pairs. The rows are the contract: a change to what is escaped, cut or
// replaced shows up as one named or printed row.
struct Row {
    const char* name;
    std::string_view text;
    // Counts input bytes, not output characters: with a limit of 4, "ab\xc3\xa9z" gives 2 + 8
    // escaped characters plus the "...", 13 in all.
    std::size_t max_bytes;
    std::string_view shown;
};

TEST(PrintableAscii, EscapesEveryByteOutsidePrintableAsciiAndCutsOnlyBetweenCharacters) {
    // A hex escape in a literal takes every hex digit that follows, so some literals are split:
    // "\x9b31m" in one piece would not be the byte 9b and then "31m". The sv suffix keeps the text
    // behind an embedded NUL, where a conversion from a plain char pointer would stop.
    const Row rows[] = {
        {"plain text passes", "going away", 256, "going away"},
        {"space and tilde are printable", " ~", 256, " ~"},
        {"empty", "", 256, ""},
        {"C0 controls and DEL", "a\x1b[2Jb\r\n\x7f", 256, "a\\x1b[2Jb\\x0d\\x0a\\x7f"},
        {"NUL inside", "a\0b"sv, 256, "a\\x00b"},
        {"C1 CSI as UTF-8",
         "\xc2\x9b"
         "31m",
         256, "\\xc2\\x9b31m"},
        {"C1 CSI as a bare byte",
         "\x9b"
         "31m",
         256, "\\x9b31m"},
        {"bidi override U+202E",
         "abc\xe2\x80\xae"
         "gpj.exe",
         256, "abc\\xe2\\x80\\xaegpj.exe"},
        {"backslash cannot forge an escape", "\\x1b", 256, "\\x5cx1b"},
        {"cut between ASCII bytes", "abcdef", 4, "abcd..."},
        {"cut exactly after a 2-byte sequence", "ab\xc3\xa9z", 4, "ab\\xc3\\xa9..."},
        {"a 2-byte sequence is not split", "abc\xc3\xa9", 4, "abc..."},
        {"a 3-byte sequence is not split (1 byte in)", "ab\xe2\x80\xae", 3, "ab..."},
        {"a 3-byte sequence is not split (2 bytes in)", "ab\xe2\x80\xae", 4, "ab..."},
        {"a 4-byte sequence is not split (3 bytes in)", "a\xf0\x9f\x98\x80", 4, "a..."},
        {"a whole 4-byte sequence fits", "a\xf0\x9f\x98\x80z", 5, "a\\xf0\\x9f\\x98\\x80..."},
        {"stray continuation bytes cut anywhere", "\x80\x80\x80\x80\x80\x80", 3, "\\x80\\x80\\x80..."},
        {"nothing fits", "abc", 0, "..."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto out = common::printable_ascii(row.text, row.max_bytes);
        EXPECT_EQ(out, row.shown);
        // Holds whether char is signed or not: a byte such as 0x9b is either negative and fails
        // the first half, or 155 and fails the second.
        for (const char c : out) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(static_cast<unsigned char>(c));
        }
    }
}

TEST(PrintableAscii, OutputStaysBoundedForAnyInput) {
    std::string every_byte;
    for (int i = 0; i < 256; ++i) {
        every_byte += static_cast<char>(i);
    }
    // Twice 256 bytes against a limit of 256 forces a cut, so the "..." has to appear.
    every_byte += every_byte;
    const auto out = common::printable_ascii(every_byte, 256);
    // The worst case: each of the 256 bytes taken becomes a four-character escape such as \x00,
    // and the "..." adds three.
    EXPECT_LE(out.size(), 4u * 256u + 3u);
    EXPECT_EQ(out.substr(out.size() - 3), "...");
}

TEST(LoggableName, KeepsReadableUtf8AndEscapesControlsBidiAndBrokenBytes) {
    // Valid UTF-8 stays as it is unless it is a control, a bidi character or a backslash;
    // malformed bytes are escaped one by one. The line is fine: U+200D passes while its neighbour
    // U+200E is escaped.
    const Row rows[] = {
        {"plain", "Built-in Audio", 256, "Built-in Audio"},
        {"accents and CJK pass", "Caf\xc3\xa9 \xe5\xa3\xb0", 256, "Caf\xc3\xa9 \xe5\xa3\xb0"},
        {"emoji passes", "\xf0\x9f\x8e\xa7", 256, "\xf0\x9f\x8e\xa7"},
        {"line feed cannot start a forged line", "Out\n[error] fake", 256, "Out\\x0a[error] fake"},
        {"escape sequence", "\x1b[31mred", 256, "\\x1b[31mred"},
        {"DEL and C1", "a\x7f\xc2\x85z", 256, "a\\x7f\\xc2\\x85z"},
        {"RLO U+202E",
         "abc\xe2\x80\xae"
         "gpj",
         256, "abc\\xe2\\x80\\xaegpj"},
        {"LRE U+202A and PDF U+202C",
         "\xe2\x80\xaa"
         "x"
         "\xe2\x80\xac",
         256, "\\xe2\\x80\\xaax\\xe2\\x80\\xac"},
        {"isolates U+2066 and U+2069",
         "\xe2\x81\xa6"
         "x"
         "\xe2\x81\xa9",
         256, "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
        {"marks U+200E U+200F U+061C", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", 256,
         "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
        {"zero width joiner is not a control",
         "a\xe2\x80\x8d"
         "b",
         256,
         "a\xe2\x80\x8d"
         "b"},
        {"backslash", "a\\x41", 256, "a\\x5cx41"},
        {"Latin-1 byte", "Caf\xe9", 256, "Caf\\xe9"},
        {"overlong slash", "\xc0\xaf", 256, "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", 256, "\\xed\\xa0\\x80"},
        {"truncated sequence at the end", "ab\xe2\x80", 256, "ab\\xe2\\x80"},
        {"cut between characters", "ab\xc3\xa9z", 3, "ab..."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(common::loggable_name(row.text, row.max_bytes), row.shown);
    }
}

TEST(ValidUtf8, ReplacesEachBadByteAndKeepsTheRest) {
    // The replacement is U+FFFD, bytes ef bf bd, once for each bad byte and not once for each
    // broken sequence: a lone "\xe2\x80" gives two. The output can therefore be three times as
    // long as the input. The row with f4 90 encodes a value above U+10FFFF, so all four bytes are
    // bad.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"Speakers", "Speakers"},
        {"Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"Caf\xe9", "Caf\xef\xbf\xbd"},
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a\xe2\x80"
         "b",
         "a\xef\xbf\xbd\xef\xbf\xbd"
         "b"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"nul\0inside"sv, "nul\0inside"sv},
    };
    for (const auto& [text, want] : rows) {
        const auto out = common::valid_utf8(text);
        EXPECT_EQ(out, want);
        EXPECT_EQ(common::valid_utf8(out), out) << "already valid text is left as it is";
    }
}

}  // namespace

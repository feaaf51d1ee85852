/*
 * Tests the settings record as JSON text, as a set of visited fields, and as a file saved to and
 * loaded from a temporary folder that stands for the user's configuration directory. The text
 * tests compare whole records and exact texts. In the file tests a FileState links the calls: a
 * load hands one to the next save to say whether an unreadable file must be kept aside, and saves
 * that share one log a lasting failure once. Some tests change the signal handling, file size
 * limit or environment of the whole process and put it back afterwards.
 */
#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "settings/fields.hpp"
#include "settings/settings.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using settings::Settings;

// Serves both as input and as wanted output, so reading and writing are held to the same spelling,
// with no newline after the closing brace.
const char* const default_text =
    "{\n  \"device_name\": null,\n  \"channel_mask\": 0,\n  \"tc_live_code\": \"\",\n  \"gain\": 1.0\n}";

// Fills Settings by position, so these four must stay its first members in this order; the members
// after them keep their defaults.
Settings with(std::optional<std::string> device, std::uint64_t mask, std::string code, float gain) {
    return Settings{std::move(device), mask, std::move(code), gain};
}

struct ReadRow {
    const char* name;
    const char* text;
    std::optional<Settings> want;  // nullopt: the text is refused
};

// Gives GoogleTest a short name to print for a failing row instead of its raw bytes.
void PrintTo(const ReadRow& row, std::ostream* os) { *os << row.name; }

class Reading : public ::testing::TestWithParam<ReadRow> {};

// An accepted text is compared as a whole record, so a field it does not name must hold its
// default.
TEST_P(Reading, ParsesOrRefuses) {
    const auto& row = GetParam();
    const auto parsed = settings::parse_settings(row.text);
    if (!row.want) {
        EXPECT_FALSE(parsed.ok()) << row.text;
        return;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error_text();
    EXPECT_EQ(*parsed, *row.want);
}

// An array gives device, mask, code and gain by position, and missing ones take their defaults.
// 18446744073709551615 is 2^64 - 1 and fits the mask; one more is refused. A gain beyond float is
// held at the end of the range, so -1e300 becomes the lowest float. A repeated gain refuses the
// text, but inside the value of an unknown key, which is skipped whole, a repeat does no harm.
INSTANTIATE_TEST_SUITE_P(
    Rows, Reading,
    ::testing::Values(
        ReadRow{"written_defaults", default_text, Settings{}}, ReadRow{"empty_object", "{}", Settings{}},
        ReadRow{"only_gain", R"({"gain": 0.25})", with(std::nullopt, 0, "", 0.25f)},
        ReadRow{"all_fields_any_order",
                R"( {"tc_live_code":"ab","gain":2,"device_name":"Out 1","channel_mask":18446744073709551615} )",
                with("Out 1", 18446744073709551615u, "ab", 2.0f)},
        ReadRow{"array_of_two", R"(["Speakers", 3])", with("Speakers", 3, "", 1.0f)},
        ReadRow{"array_of_four", R"([null, 1, "x", 0.5])", with(std::nullopt, 1, "x", 0.5f)},
        ReadRow{"empty_array", "[]", Settings{}},
        ReadRow{"unknown_key_skipped", R"({"gain": 0.5, "theme": {"gain": 1, "gain": 2}})",
                with(std::nullopt, 0, "", 0.5f)},
        ReadRow{"surrounding_whitespace", " \t\r\n{}\n\n", Settings{}},
        ReadRow{"gain_to_nearest_float", R"({"gain": 0.1})", with(std::nullopt, 0, "", 0.1f)},
        ReadRow{"gain_beyond_float_range_saturates", R"({"gain": -1e300})",
                with(std::nullopt, 0, "", std::numeric_limits<float>::lowest())},
        ReadRow{"duplicate_gain", R"({"gain": 0.5, "gain": 0.5})", std::nullopt},
        ReadRow{"five_elements", R"([null, 1, "", 1.0, 5])", std::nullopt},
        ReadRow{"negative_mask", R"({"channel_mask": -1})", std::nullopt},
        ReadRow{"fractional_mask", R"({"channel_mask": 1.5})", std::nullopt},
        ReadRow{"exponent_mask", R"({"channel_mask": 1e3})", std::nullopt},
        ReadRow{"mask_beyond_64_bits", R"({"channel_mask": 18446744073709551616})", std::nullopt},
        ReadRow{"trailing_text", "{} x", std::nullopt}, ReadRow{"two_values", "{}{}", std::nullopt},
        ReadRow{"device_as_number", R"({"device_name": 5})", std::nullopt},
        ReadRow{"gain_as_string", R"({"gain": "1.0"})", std::nullopt},
        ReadRow{"gain_as_null", R"({"gain": null})", std::nullopt},
        ReadRow{"code_as_null", R"({"tc_live_code": null})", std::nullopt},
        ReadRow{"top_level_number", "3", std::nullopt}, ReadRow{"empty_text", "", std::nullopt},
        ReadRow{"invalid_utf8", "{\"tc_live_code\": \"\xff\"}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Writing, DefaultsGiveTheSixLineText) {
    const auto text = settings::serialize_settings(Settings{});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, default_text);
}

TEST(Writing, EscapesAndShortestGain) {
    const auto text = settings::serialize_settings(with("Ca\u00f1al \"A\"\\B", 5, "q\"\n\t\b\f\r\x01\x1f", 0.1f));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\n  \"device_name\": \"Ca\u00f1al \\\"A\\\"\\\\B\",\n  \"channel_mask\": 5,\n"
              "  \"tc_live_code\": \"q\\\"\\n\\t\\b\\f\\r\\u0001\\u001f\",\n  \"gain\": 0.1\n}");
}

// JSON has no infinity or NaN, so these are written as null. A null gain is refused on reading, as
// a row above shows, and so the way back is tried with finite gains alone.
TEST(Writing, GainTextReadsBackAsTheSameFloat) {
    struct Row {
        float gain;
        const char* text;
    };
    const Row rows[] = {
        {1.0f, "1.0"},          {0.5f, "0.5"},   {0.1f, "0.1"},   {0.0f, "0.0"},
        {-0.2f, "-0.2"},        {1e-7f, "1e-7"}, {1e20f, "1e20"}, {std::numeric_limits<float>::infinity(), "null"},
        {std::nanf(""), "null"}};
    for (const auto& row : rows) {
        const auto text = settings::serialize_settings(with(std::nullopt, 0, "", row.gain));
        ASSERT_TRUE(text.ok());
        // The newline and brace in the pattern mark the end of the number, so 0.10000000149 would
        // not pass for 0.1.
        EXPECT_THAT(*text, ::testing::HasSubstr(std::string("\"gain\": ") + row.text + "\n}")) << row.gain;
        if (std::isfinite(row.gain)) {
            const auto back = settings::parse_settings(*text);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(back->gain, row.gain);
        }
    }
}

// The options after "gain": absent from a file of defaults, one member each otherwise, in a fixed order.
Settings with_options(double hold_over_s, bool auto_reconnect, double ltc_offset_ms, std::string artnet_target = {}) {
    // These are the values four_fields spells out, so the text wanted for such a record is
    // four_fields followed by a tail.
    Settings record = with("Out", 5, "abc", 0.5f);
    record.artnet_target = std::move(artnet_target);
    record.hold_over_s = hold_over_s;
    record.auto_reconnect = auto_reconnect;
    record.ltc_offset_ms = ltc_offset_ms;
    return record;
}

// Stops right after the gain, so a tail can either close the object or go on with a comma and more
// members.
const char* const four_fields =
    "{\n  \"device_name\": \"Out\",\n  \"channel_mask\": 5,\n  \"tc_live_code\": \"abc\",\n"
    "  \"gain\": 0.5";

TEST(Options, WrittenOnlyAwayFromTheirDefaultInAFixedOrderAndReadBack) {
    struct Row {
        Settings record;
        const char* tail;
    };
    // -0.0 compares equal to the default 0.0 and is left out like it. Whole numbers keep a
    // fraction, so 3 is written as 3.0. The rows with several options pin the order down:
    // hold_over_s, auto_reconnect and ltc_offset_ms come before artnet_target, whatever order the
    // record was filled in.
    const Row rows[] = {
        {with_options(0.0, false, 0.0), "\n}"},
        {with_options(0.0, false, -0.0), "\n}"},
        {with_options(3.0, false, 0.0), ",\n  \"hold_over_s\": 3.0\n}"},
        {with_options(86400.0, false, 0.0), ",\n  \"hold_over_s\": 86400.0\n}"},
        {with_options(0.1, false, 0.0), ",\n  \"hold_over_s\": 0.1\n}"},
        {with_options(0.0, true, 0.0), ",\n  \"auto_reconnect\": true\n}"},
        {with_options(0.0, false, -12.5), ",\n  \"ltc_offset_ms\": -12.5\n}"},
        {with_options(0.0, false, 1000.0), ",\n  \"ltc_offset_ms\": 1000.0\n}"},
        {with_options(0.0, false, 1e-7), ",\n  \"ltc_offset_ms\": 1e-7\n}"},
        {with_options(0.5, true, -1000.0),
         ",\n  \"hold_over_s\": 0.5,\n  \"auto_reconnect\": true,\n  \"ltc_offset_ms\": -1000.0\n}"},
        {with_options(0.0, false, 0.0, "2.255.255.255"), ",\n  \"artnet_target\": \"2.255.255.255\"\n}"},
        {[] {
             auto record = with_options(0.0, false, 0.0, "2.255.255.255");
             record.mtc_port = "system:midi_playback_1";
             return record;
         }(),
         ",\n  \"artnet_target\": \"2.255.255.255\",\n  \"mtc_port\": \"system:midi_playback_1\"\n}"},
        {[] {
             auto record = with_options(0.0, false, 0.0);
             record.status_listen = "[::1]:8750";
             record.status_token = "0123456789abcdef";
             return record;
         }(),
         ",\n  \"status_listen\": \"[::1]:8750\",\n  \"status_token\": \"0123456789abcdef\"\n}"},
        {[] {
             auto record = with_options(0.0, false, 0.0);
             record.user_bits = "date:+0100";
             return record;
         }(),
         ",\n  \"user_bits\": \"date:+0100\"\n}"},
        {[] {
             auto record = with_options(0.0, false, 0.0);
             record.user_bits = "text:\"Q\\1";
             return record;
         }(),
         ",\n  \"user_bits\": \"text:\\\"Q\\\\1\"\n}"},
        {[] {
             auto record = with_options(2.0, false, 0.0);
             record.stopped_output = settings::StoppedOutput::still;
             return record;
         }(),
         ",\n  \"hold_over_s\": 2.0,\n  \"stopped_output\": \"still\"\n}"},
        {[] {
             auto record = with_options(0.0, false, 0.0);
             record.drop_frame = settings::DropFrame::no;
             // The learnt codes are written on one line without blanks, unlike the indented
             // members around them.
             record.drop_frame_learnt = {{"127", true}, {"abc", false}};
             return record;
         }(),
         ",\n  \"drop_frame\": \"no\",\n  \"drop_frame_learnt\": {\"127\":true,\"abc\":false}\n}"},
        {[] {
             auto record = with_options(0.0, false, 0.0);
             record.verify_monitor = true;
             return record;
         }(),
         ",\n  \"verify_monitor\": true\n}"},
        {[] {
             auto record = with_options(0.0, true, 0.0, "2.255.255.255");
             record.compensate_network_delay = true;
             return record;
         }(),
         ",\n  \"auto_reconnect\": true,\n  \"artnet_target\": \"2.255.255.255\",\n  \"compensate_network_delay\": "
         "true\n}"},
        {with_options(0.5, false, 1.0, "127.0.0.1:6455"),
         ",\n  \"hold_over_s\": 0.5,\n  \"ltc_offset_ms\": 1.0,\n  \"artnet_target\": \"127.0.0.1:6455\"\n}"},
    };
    for (const auto& row : rows) {
        const auto text = settings::serialize_settings(row.record);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, std::string(four_fields) + row.tail);
        std::vector<std::string> ignored;
        // The list collects notes on refused options. A text written by serialize_settings must
        // give none, or the program would complain about its own file.
        const auto back = settings::parse_settings(*text, &ignored);
        ASSERT_TRUE(back.ok()) << *text;
        EXPECT_EQ(*back, row.record) << *text;
        EXPECT_THAT(ignored, ::testing::IsEmpty());
    }
    // Options set to their default by hand must leave no trace: the text equals that of a record
    // whose options were not touched.
    EXPECT_EQ(settings::serialize_settings(with_options(0.0, false, 0.0)).value(),
              settings::serialize_settings(with("Out", 5, "abc", 0.5f)).value());
}

// A record with every field away from its default.
Settings away_from_the_defaults() {
    Settings record = with("Out", 0b101, "abc", 0.5f);
    record.hold_over_s = 2.0;
    record.auto_reconnect = true;
    record.ltc_offset_ms = -1.5;
    record.artnet_target = "2.255.255.255";
    record.mtc_port = "daw:midi_in";
    record.status_listen = "127.0.0.1:8750";
    record.status_token = "token";
    record.user_bits = "date";
    record.stopped_output = settings::StoppedOutput::still;
    record.drop_frame = settings::DropFrame::yes;
    record.drop_frame_learnt = {{"abc", true}};
    record.verify_monitor = true;
    record.compensate_network_delay = true;
    return record;
}

// The field visitor names each member once, under its key in the settings file, and moves it alone.
TEST(Fields, EachMemberOnceUnderItsFileKey) {
    const Settings away = away_from_the_defaults();
    const auto keys = settings::changed_fields(Settings{}, away);
    // A visited field that the helper above does not set makes this count fall short of
    // field_count, which is the sign to add it there.
    ASSERT_EQ(keys.size(), settings::field_count) << "the record above sets every field";
    const std::string text = settings::serialize_settings(away).value();
    for (const std::string_view key : keys) {
        EXPECT_NE(text.find("\"" + std::string(key) + "\": "), std::string::npos) << key;
    }
    Settings copied;
    settings::for_each_field([&](const auto& field) {
        Settings one;
        field.of(one) = field.of(away);
        // The record differs from the defaults in this one field, so exactly one key must come
        // back. Two fields that pointed at the same member would report two.
        EXPECT_EQ(settings::changed_fields(Settings{}, one), std::vector<std::string_view>{field.key});
        EXPECT_EQ(settings::field_key(field.member), field.key);
        field.of(copied) = field.of(away);
    });
    // Copying through the visitor rebuilds the record. A member the visitor left out would still
    // have its default in the copy and break the equality.
    EXPECT_EQ(copied, away);
}

// The choices' words, as the settings file and the command line spell them.
TEST(Fields, ChoiceWordsReadBackAndNothingElseReads) {
    for (const auto choice : {settings::StoppedOutput::silence, settings::StoppedOutput::still}) {
        EXPECT_EQ(settings::stopped_output_from_text(settings::stopped_output_text(choice)), choice);
    }
    for (const auto choice : {settings::DropFrame::automatic, settings::DropFrame::yes, settings::DropFrame::no}) {
        EXPECT_EQ(settings::drop_frame_from_text(settings::drop_frame_text(choice)), choice);
    }
    // The default exists twice, as a value in the record and as a word in defaults; this keeps the
    // two in step.
    EXPECT_EQ(settings::drop_frame_text(Settings{}.drop_frame), settings::defaults::drop_frame);
    // Words are matched exactly: "Still" fails on its capital and "auto " on its trailing blank.
    for (const std::string_view other : {"", "Still", "auto ", "true", "off"}) {
        EXPECT_FALSE(settings::stopped_output_from_text(other)) << other;
        EXPECT_FALSE(settings::drop_frame_from_text(other)) << other;
    }
}

TEST(Options, AValueThatCannotBeKeptIsNotWritten) {
    // Out of range or not finite: the option is as good as off, and the file stays readable.
    for (const double bad : {-1.0, 86400.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(settings::serialize_settings(with_options(bad, false, 0.0)).value(), std::string(four_fields) + "\n}")
            << bad;
        // The factor is needed because -1.0 is a valid offset; times 2000 it is -2000, below the
        // lower end of -1000. 86400.5 becomes 172801000, and NaN and infinity stay what they are.
        EXPECT_EQ(settings::serialize_settings(with_options(0.0, false, bad * 2000.0)).value(),
                  std::string(four_fields) + "\n}")
            << bad;
    }
}

struct OptionRow {
    const char* name;
    const char* members;  // appended to the four fields
    Settings want;
    // The notes wanted, in the order the parser gives them; empty where the options are accepted.
    std::vector<std::string> ignored;
};

void PrintTo(const OptionRow& row, std::ostream* os) { *os << row.name; }

class OptionReading : public ::testing::TestWithParam<OptionRow> {};

// The four leading fields decide whether a text is refused; an option is judged by itself. A bad
// one still lets the text parse and costs a note and its own value, nothing else.
TEST_P(OptionReading, ABadOptionTakesItsDefaultAndLeavesTheFourFields) {
    const auto& row = GetParam();
    const std::string text = std::string(four_fields) + row.members + "\n}";
    std::vector<std::string> ignored;
    const auto parsed = settings::parse_settings(text, &ignored);
    ASSERT_TRUE(parsed.ok()) << parsed.error_text() << "\n" << text;
    EXPECT_EQ(*parsed, row.want) << text;
    EXPECT_EQ(ignored, row.ignored) << text;
    EXPECT_EQ(settings::parse_settings(text).value(), row.want) << "the notes are optional";
}

const std::string hold_note = "ignoring hold_over_s: expected a number from 0 to 86400";
const std::string reconnect_note = "ignoring auto_reconnect: expected true or false";
const std::string offset_note = "ignoring ltc_offset_ms: expected a number from -1000 to 1000";
const std::string artnet_note = "ignoring artnet_target: expected a text of up to 64 characters";

// Notes follow the fixed order of the options, not that of the text: "all_three_bad" names the
// offset first, yet its note comes last. An option given twice falls back to its default even if
// both values agree, whereas a repeated gain refuses the whole text. The target that is too long
// has 66 characters, three times 18, three blanks and nine more, against a limit of 64.
INSTANTIATE_TEST_SUITE_P(
    Rows, OptionReading,
    ::testing::Values(
        OptionRow{"integers_and_fractions",
                  R"(, "hold_over_s": 90, "ltc_offset_ms": -0.25)",
                  with_options(90, false, -0.25),
                  {}},
        OptionRow{"any_order", R"(, "auto_reconnect": true, "hold_over_s": 1e3)", with_options(1000, true, 0), {}},
        OptionRow{"hold_over_as_string",
                  R"(, "hold_over_s": "5", "auto_reconnect": true)",
                  with_options(0, true, 0),
                  {hold_note}},
        OptionRow{"hold_over_negative", R"(, "hold_over_s": -1)", with_options(0, false, 0), {hold_note}},
        OptionRow{"hold_over_beyond_a_day", R"(, "hold_over_s": 86400.001)", with_options(0, false, 0), {hold_note}},
        OptionRow{"hold_over_huge", R"(, "hold_over_s": 1e308)", with_options(0, false, 0), {hold_note}},
        OptionRow{"hold_over_null", R"(, "hold_over_s": null)", with_options(0, false, 0), {hold_note}},
        OptionRow{"reconnect_as_number", R"(, "auto_reconnect": 1)", with_options(0, false, 0), {reconnect_note}},
        OptionRow{"reconnect_as_string", R"(, "auto_reconnect": "true")", with_options(0, false, 0), {reconnect_note}},
        OptionRow{"compensation_as_number",
                  R"(, "compensate_network_delay": 1)",
                  with_options(0, false, 0),
                  {"ignoring compensate_network_delay: expected true or false"}},
        OptionRow{"offset_below_range", R"(, "ltc_offset_ms": -1000.5)", with_options(0, false, 0), {offset_note}},
        OptionRow{"offset_huge", R"(, "ltc_offset_ms": -1.7e308)", with_options(0, false, 0), {offset_note}},
        OptionRow{"offset_as_object", R"(, "ltc_offset_ms": {"ms": 3})", with_options(0, false, 0), {offset_note}},
        OptionRow{"all_three_bad",
                  R"(, "ltc_offset_ms": [], "auto_reconnect": null, "hold_over_s": false)",
                  with_options(0, false, 0),
                  {hold_note, reconnect_note, offset_note}},
        OptionRow{"artnet_target_kept_as_written",
                  R"(, "artnet_target": "desk.local")",
                  with_options(0, false, 0, "desk.local"),
                  {}},
        OptionRow{"verify_monitor_as_string",
                  R"(, "verify_monitor": "yes")",
                  with_options(0, false, 0),
                  {"ignoring verify_monitor: expected true or false"}},
        OptionRow{"artnet_target_as_number", R"(, "artnet_target": 2)", with_options(0, false, 0), {artnet_note}},
        OptionRow{"artnet_target_too_long",
                  R"(, "artnet_target": ")"
                  "2.255.255.255:6454 2.255.255.255:6454 2.255.255.255:6454 2.255.255"
                  R"(")",
                  with_options(0, false, 0),
                  {artnet_note}},
        OptionRow{"user_bits_in_their_written_form",
                  R"(, "user_bits": "hex:0000abcd")",
                  [] {
                      auto record = with_options(0, false, 0);
                      // Reading puts the setting into its canonical form, so lower-case digits in
                      // the file come back in upper case and the next save writes them that way.
                      record.user_bits = "hex:0000ABCD";
                      return record;
                  }(),
                  {}},
        OptionRow{"user_bits_naming_no_form",
                  R"(, "user_bits": "date:+0545", "hold_over_s": 2)",
                  with_options(2, false, 0),
                  {"ignoring user_bits: expected off, hex:XXXXXXXX, date, date:+HHMM or text:ABCD"}},
        OptionRow{"user_bits_as_number",
                  R"(, "user_bits": 7)",
                  with_options(0, false, 0),
                  {"ignoring user_bits: expected off, hex:XXXXXXXX, date, date:+HHMM or text:ABCD"}},
        OptionRow{"stopped_output_silence", R"(, "stopped_output": "silence")", with_options(0, false, 0), {}},
        OptionRow{"stopped_output_unknown",
                  R"(, "stopped_output": "freeze")",
                  with_options(0, false, 0),
                  {"ignoring stopped_output: expected \"silence\" or \"still\""}},
        OptionRow{"drop_frame_unknown",
                  R"(, "drop_frame": "maybe")",
                  with_options(0, false, 0),
                  {"ignoring drop_frame: expected \"auto\", \"yes\" or \"no\""}},
        OptionRow{"drop_frame_learnt_not_a_flag",
                  R"(, "drop_frame_learnt": {"127": "yes"})",
                  with_options(0, false, 0),
                  {"ignoring drop_frame_learnt: expected an object of up to 64 live codes, each true or false"}},
        OptionRow{"given_twice",
                  R"(, "auto_reconnect": true, "auto_reconnect": true, "ltc_offset_ms": 2)",
                  with_options(0, false, 2),
                  {"ignoring auto_reconnect: given twice"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A fifth element is refused even where it would suit an option, such as 3.0 for hold_over_s or
// true for auto_reconnect. Options are known by name and need the object form.
TEST(Options, TheArrayFormKeepsItsFourElements) {
    EXPECT_FALSE(settings::parse_settings(R"(["Out", 5, "abc", 0.5, 3.0])").ok());
    EXPECT_FALSE(settings::parse_settings(R"(["Out", 5, "abc", 0.5, true])").ok());
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test runs side by side out of each other's
        // folder.
        config = fs::temp_directory_path() / ("settings_test_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended without TearDown may have left under the same name.
        fs::remove_all(config);
    }
    void TearDown() override { fs::remove_all(config); }

    std::string file_text() const { return text_of(settings::settings_file(config)); }

    // Reads the bytes as they are. A file that cannot be opened gives an empty text, so a test
    // that must tell missing from empty has to look at the file itself.
    static std::string text_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static void write_text_file(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // The iterator gives entries in no set order, so they are sorted before they are compared.
    // Comparing the full list is how the tests notice temporary files left behind.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(config / "TessalineConnector")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Passed to load_from and save_to in place of the user's configuration directory; the settings
    // file lies in the program's own folder below it.
    fs::path config;
    // What the program's save port keeps between saves.
    settings::FileState file_state;
};

TEST_F(SettingsFile, SaveCreatesTheFolderAndLoadReadsItBack) {
    EXPECT_EQ(settings::load_from(config).settings, Settings{}) << "no file gives the defaults";
    // The quotes and the newline make the values depend on JSON escaping both ways.
    const auto record = with("Line Out \"3/4\"", 0b1010, "code\nwith \"quotes\"", 0.75f);
    settings::save_to(config, record, file_state);
    EXPECT_TRUE(fs::is_regular_file(config / "TessalineConnector" / "settings.json"));
    EXPECT_EQ(settings::load_from(config).settings, record);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"}) << "no temporary file stays behind";
}

TEST_F(SettingsFile, LoadLogsEachIgnoredOptionOnceAndKeepsTheRest) {
    settings::save_to(config, with_options(0, false, 0), file_state);
    // Written by hand because save_to leaves out values that are out of range, as -3 and 1001 are.
    // The save before this line is there to create the folder.
    std::ofstream(settings::settings_file(config), std::ios::trunc)
        << std::string(four_fields) + R"(, "hold_over_s": -3, "auto_reconnect": true, "ltc_offset_ms": 1001})";
    test_support::LogCapture log(common::target_settings);
    EXPECT_EQ(settings::load_from(config).settings, with_options(0, true, 0));
    // Two lines for the two bad options; the valid auto_reconnect between them is used and draws
    // none.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"settings: " + hold_note, "settings: " + offset_note}));
    // The next save writes what is in use; the bad members are gone and nothing is kept aside.
    settings::save_to(config, with_options(0, true, 0), file_state);
    EXPECT_EQ(file_text(), std::string(four_fields) + ",\n  \"auto_reconnect\": true\n}");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, AFileThatHoldsTheStatusTokenIsKeptToItsOwner) {
    const fs::path path = settings::settings_file(config);
    // Reads the permissions afresh at each call, so it shows the effect of the step just before
    // it.
    const auto mode = [&] { return fs::status(path).permissions() & fs::perms::mask; };
    auto record = with("Out", 3, "abc", 0.5f);
    record.status_listen = "0.0.0.0:8750";
    settings::save_to(config, record, file_state);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);  // the user's own choice, while no secret is in it
    record.status_token = "a-token-of-twenty-chars";
    settings::save_to(config, record, file_state);
    EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write) << "a save with a token narrows the file";
    EXPECT_THAT(file_text(), ::testing::HasSubstr(R"("status_token": "a-token-of-twenty-chars")"));
    // With the old file gone there are no permissions to carry over, so this save shows what a new
    // file starts with.
    fs::remove(path);
    settings::save_to(config, record, file_state);
    EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write) << "a new file with a token";

    // One copied in readable by all is narrowed as it is read, and the log says so without the token.
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    test_support::LogCapture log(common::target_settings);
    EXPECT_EQ(settings::load_from(config).settings, record);
    EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_THAT(log.messages()[0], ::testing::HasSubstr("status_token"));
    EXPECT_THAT(log.messages()[0], ::testing::Not(::testing::HasSubstr("a-token-of-twenty-chars")));
}

// What a re-read must not take for an edit: each way a file gives no settings says why; a file read says
// nothing.
TEST_F(SettingsFile, LoadSaysWhyTheFileGaveNoSettings) {
    const std::string whole = std::string(four_fields) + "\n}";
    settings::save_to(config, with("Out", 3, "abc", 0.5f), file_state);
    EXPECT_EQ(settings::load_from(config).unread, "");
    const struct {
        const char* name;
        std::optional<std::string> text;  // nullopt: no file
        const char* why;
    } rows[] = {
        {"garbage", std::string("\x01\xff garbage"), "parse error"},
        {"cut in half", whole.substr(0, whole.size() / 2), "parse error"},
        {"empty", std::string(), "parse error"},
        {"absent", std::nullopt, "no such file"},
        {"a key twice", std::string(R"({"channel_mask": 1, "channel_mask": 2})"), "a key is given twice"},
    };
    for (const auto& row : rows) {
        // Without this the "absent" row would find the file of the row before it.
        fs::remove(settings::settings_file(config));
        if (row.text) {
            write_text_file(settings::settings_file(config), *row.text);
        }
        const auto loaded = settings::load_from(config);
        // The settings are the defaults in all these rows, as they would be for a file that holds
        // "{}", so unread is what tells a failed read from a real one.
        EXPECT_THAT(loaded.unread, testing::HasSubstr(row.why)) << row.name;
        EXPECT_EQ(loaded.settings, Settings{}) << row.name;
        EXPECT_EQ(loaded.unread.find('\xff'), std::string::npos) << row.name << ": the file's bytes are escaped";
    }
}

TEST_F(SettingsFile, UnreadableFileGivesTheDefaults) {
    settings::save_to(config, with("Out", 3, "abc", 0.5f), file_state);
    // The closing brace is missing. The device and gain before the break are well formed, yet
    // nothing from a broken text is used.
    std::ofstream(settings::settings_file(config), std::ios::trunc) << R"({"device_name": "Out", "gain": 0.5)";
    EXPECT_EQ(settings::load_from(config).settings, Settings{});
}

TEST_F(SettingsFile, FailedWriteIsLoggedAndLeavesThePreviousFileWhole) {
    test_support::LogCapture log(common::target_settings);
    const auto first = with("Out", 3, "abc", 0.5f);
    settings::save_to(config, first, file_state);
    const auto before = file_text();
    // A full disk, as far as this process can tell: writes beyond 16 bytes fail with EFBIG.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Lowers the soft limit and leaves the hard one: a process without privileges may raise its
    // soft limit again up to the hard one, but may not raise a lowered hard limit.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    settings::save_to(config, with("Other", 1, "", 1.0f), file_state);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler go back before the checks, since they hold for the whole process and a
    // test report written to a file would meet them too.
    std::signal(SIGXFSZ, old_handler);

    // The text was cut off in a separate file, so the one in use still has its old bytes.
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(settings::load_from(config).settings, first);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"}) << "the half-written file is removed";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
    EXPECT_EQ(log.lines()[0].message, "settings save failed: File too large");
}

TEST_F(SettingsFile, SavesNeverShareATemporaryFile) {
    settings::save_to(config, Settings{}, file_state);
    // A leftover of the old fixed temporary name is neither needed nor in the way.
    fs::create_directory(config / "TessalineConnector" / "settings.json.tmp");
    const auto record = with("Out", 3, "abc", 0.5f);
    settings::save_to(config, record, file_state);
    EXPECT_EQ(settings::load_from(config).settings, record);

    // Two programs saving at once each write a file of their own: every save lands whole.
    std::vector<std::future<void>> savers;
    for (int i = 0; i < 4; ++i) {
        savers.push_back(std::async(std::launch::async, [this, i] {
            // One state per thread, as two programs would have; save_to updates it, so sharing one
            // between threads would be a data race.
            settings::FileState own;
            for (int n = 0; n < 25; ++n) {
                settings::save_to(config, with("Writer " + std::to_string(i), static_cast<std::uint64_t>(n), "", 1.0f),
                                  own);
            }
        }));
    }
    for (auto& saver : savers) {
        // get also passes on an exception thrown in the thread, which would otherwise go
        // unnoticed.
        saver.get();
    }
    const auto last = settings::parse_settings(file_text());
    ASSERT_TRUE(last.ok()) << file_text();
    // Each writer ends with n = 24, so whichever save landed last, the mask must be 24. The device
    // name may be that of any of the four.
    EXPECT_EQ(last->channel_mask, 24u);
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"settings.json", "settings.json.tmp"}));
}

TEST_F(SettingsFile, ASymbolicLinkIsWrittenThroughToItsFile) {
    const fs::path kept_elsewhere = config / "dotfiles" / "tessaline.json";
    fs::create_directories(kept_elsewhere.parent_path());
    fs::create_directories(settings::settings_file(config).parent_path());
    std::ofstream(kept_elsewhere) << R"({"gain": 0.25})";
    fs::permissions(kept_elsewhere, fs::perms::owner_read | fs::perms::owner_write);
    // A relative link is resolved from the folder it lies in, so ../dotfiles leads from the
    // program's folder to config/dotfiles.
    fs::create_symlink("../dotfiles/tessaline.json", settings::settings_file(config));

    EXPECT_EQ(settings::load_from(config).settings.gain, 0.25f);
    const auto record = with("Out", 3, "abc", 0.5f);
    settings::save_to(config, record, file_state);
    // Renaming a new file onto this path would replace the link itself, so the save has to follow
    // the link and update the file behind it.
    EXPECT_TRUE(fs::is_symlink(settings::settings_file(config))) << "the link stays a link";
    EXPECT_EQ(settings::parse_settings(text_of(kept_elsewhere)).value(), record);
    EXPECT_EQ(fs::status(kept_elsewhere).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The target alone: nothing temporary is left beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(kept_elsewhere.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, ALinkOfSomeoneElseIsReplacedNotWrittenThrough) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    const fs::path elsewhere = config / "elsewhere.json";
    fs::create_directories(settings::settings_file(config).parent_path());
    write_text_file(elsewhere, "someone else's file");
    fs::create_symlink(elsewhere, settings::settings_file(config));
    // lchown changes the owner of the link itself; chown would follow it and change elsewhere.json
    // instead.
    ASSERT_EQ(::lchown(settings::settings_file(config).c_str(), 65534, 65534), 0);
    const auto record = with("Out", 3, "abc", 0.5f);
    settings::save_to(config, record, file_state);
    // In the test before this one the link belongs to the user who saves and is followed. Here the
    // owner differs, so the save puts a regular file in place of the link and leaves the target's
    // bytes alone.
    EXPECT_EQ(text_of(elsewhere), "someone else's file");
    EXPECT_EQ(fs::symlink_status(settings::settings_file(config)).type(), fs::file_type::regular);
    EXPECT_EQ(settings::load_from(config).settings, record);
}

TEST_F(SettingsFile, AnUnreadableLinkedFileIsKeptAsideAndTheLinkKeepsWorking) {
    const fs::path kept_elsewhere = config / "dotfiles" / "tessaline.json";
    fs::create_directories(kept_elsewhere.parent_path());
    fs::create_directories(settings::settings_file(config).parent_path());
    // The text breaks off after a comma, so it cannot be parsed.
    write_text_file(kept_elsewhere, R"({"gain": 0.25,)");
    fs::create_symlink("../dotfiles/tessaline.json", settings::settings_file(config));
    // Not const, because loaded.file goes on to the save below, which uses and updates it. With
    // the fixture's own file_state the save would not know that this file could not be read.
    auto loaded = settings::load_from(config);
    EXPECT_EQ(loaded.settings, Settings{});

    test_support::LogCapture log(common::target_settings);
    const auto record = with("Out", 3, "abc", 0.5f);
    settings::save_to(config, record, loaded.file);
    EXPECT_TRUE(fs::is_symlink(settings::settings_file(config))) << "the link stays a link";
    EXPECT_EQ(fs::read_symlink(settings::settings_file(config)), "../dotfiles/tessaline.json");
    // The old text is kept next to the file the link points to, not next to the link, whose folder
    // must still hold a single entry at the end.
    EXPECT_EQ(text_of(fs::path(kept_elsewhere) += ".bad"), R"({"gain": 0.25,)");
    EXPECT_EQ(settings::parse_settings(text_of(kept_elsewhere)).value(), record);
    // Joined but not normalised: the message names the path as reached from the link's folder,
    // with the .. still in it.
    const auto kept_through_the_link = settings::settings_file(config).parent_path() / "../dotfiles/tessaline.json.bad";
    EXPECT_EQ(log.messages(), std::vector<std::string>{"the settings file could not be read; kept it as " +
                                                       kept_through_the_link.string()});
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, TemporaryFilesOfACrashedSaveAreRemovedByTheNext) {
    // A child that exits at once supplies a process id that no running process has. It must also
    // be waited for: until then it stays a zombie and its id still counts as in use.
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const auto folder = settings::settings_file(config).parent_path();
    fs::create_directories(folder);
    // A save's temporary name has the process id, a number and eight hex digits between
    // settings.json and .tmp. The id tells the next save whether the writer can still be at work.
    const std::string crashed = "settings.json." + std::to_string(gone) + "-3-0badc0de.tmp";
    // The parent process lives on while the test runs, so a file with its id may belong to a save
    // in progress and has to stay.
    const std::string running = "settings.json." + std::to_string(::getppid()) + "-0-12345678.tmp";
    // These miss the pattern in one place each: another base name, an ending after .tmp, no id at
    // all, or a letter where the id should be. Two of them carry the dead id, so an id alone must
    // not be enough for removal.
    const std::vector<std::string> not_ours{"other.json." + std::to_string(gone) + "-0-00000000.tmp",
                                            "settings.json." + std::to_string(gone) + "-0-00000000.tmp.keep",
                                            "settings.json.tmp", "settings.json.x-0-00000000.tmp"};
    for (const auto& name : not_ours) {
        write_text_file(folder / name, "");
    }
    write_text_file(folder / crashed, "half a file");
    write_text_file(folder / running, "a save in progress");
    settings::save_to(config, Settings{}, file_state);
    auto want = not_ours;
    want.push_back("settings.json");
    want.push_back(running);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(folder_entries(), want);
}

TEST_F(SettingsFile, ASaveThatKeepsFailingLogsOncePerCause) {
    test_support::LogCapture log(common::target_settings);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Lowers the limit just while step runs, so the saves between two failing spells can work.
    const auto with_a_full_disk = [&](const std::function<void()>& step) {
        rlimit small = old_limit;
        small.rlim_cur = 16;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        step();
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
    };
    with_a_full_disk([&] {
        for (int step = 0; step < 20; ++step) {  // a slider dragged while the disk is full
            // The gain changes at each step but the cause of the failure does not. file_state is
            // shared by all these calls and so can remember what was logged.
            settings::save_to(config, with("Out", 1, "", 0.05f * static_cast<float>(step)), file_state);
        }
    });
    EXPECT_EQ(log.messages(), std::vector<std::string>{"settings save failed: File too large"});
    // This save works and ends the failing spell, so the next failure counts as new though its
    // cause is the same.
    settings::save_to(config, with("Out", 1, "", 0.5f), file_state);
    EXPECT_EQ(log.messages().size(), 1u) << "a save that works logs nothing";
    with_a_full_disk([&] {
        settings::save_to(config, with("Out", 1, "", 0.75f), file_state);
        settings::save_to(config, with("Out", 1, "", 0.8f), file_state);
    });
    std::signal(SIGXFSZ, old_handler);
    // Two lines for 22 failed saves: one for the first twenty, one for the two after the save that
    // worked.
    EXPECT_EQ(log.messages(), std::vector<std::string>(2, "settings save failed: File too large"))
        << "after a save that worked, a new failure is heard again";
    EXPECT_EQ(settings::load_from(config).settings, with("Out", 1, "", 0.5f));
}

TEST_F(SettingsFile, ADeviceNameThatIsNotUtf8IsSavedWithItsBadBytesReplaced) {
    test_support::LogCapture log(common::target_settings);
    // Neither 0xe9 before a blank nor 0xff is valid UTF-8. Each is replaced by U+FFFD, whose UTF-8
    // bytes are EF BF BD.
    settings::save_to(config,
                      with("Caf\xe9 \xff"
                           "Out",
                           1, "", 1.0f),
                      file_state);
    EXPECT_THAT(log.messages(), ::testing::IsEmpty());
    EXPECT_EQ(settings::load_from(config).settings.device_name, "Caf\xef\xbf\xbd \xef\xbf\xbdOut");
}

TEST_F(SettingsFile, FolderThatCannotBeMadeIsReportedByTheWrite) {
    test_support::LogCapture log(common::target_settings);
    // config itself becomes a plain file, so no folder can be made below it. The failure must show
    // up once, from the write, and not a second time from making the folder.
    std::ofstream(config.string()) << "a file where the folder should be";
    settings::save_to(config, Settings{}, file_state);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"settings save failed: Not a directory"});
    fs::remove(config);
}

// Unlike the device name above, a live code with a bad byte is not repaired: no text is produced
// and the save ends before it creates the file.
TEST_F(SettingsFile, TextThatCannotBeProducedIsReportedAndNothingIsWritten) {
    test_support::LogCapture log(common::target_settings);
    settings::save_to(config, with(std::nullopt, 0, "bad \xff utf-8", 1.0f), file_state);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0].message, ::testing::StartsWith("settings serialize failed: "));
    EXPECT_FALSE(fs::exists(settings::settings_file(config)));
}

// What may stand where the settings file should be. An unreadable one gives the defaults, without
// blocking or reading without end, and the first save keeps it beside as settings.json.bad.
struct FileRow {
    const char* name;
    // Puts the unusual thing at file. config gives it a place outside the program's folder, so
    // that what it needs there does not show up in the folder's list.
    std::function<void(const fs::path& file, const fs::path& config)> make;
    // Whether the load is to take the contents. It also decides which of the two endings of the
    // test applies.
    bool readable;
};

void PrintTo(const FileRow& row, std::ostream* os) { *os << row.name; }

// What the readable rows hold. It differs from the defaults, so a read that failed quietly could
// not pass for a good one.
const Settings stored = with("Out", 6, "abc", 0.5f);
const std::string stored_text = settings::serialize_settings(stored).value();

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

class UnusualFile : public SettingsFile, public ::testing::WithParamInterface<FileRow> {};

// The order carries the proof: the thing is made, described, loaded and saved over twice, and then
// what lies at the .bad path must match the description taken at the start.
TEST_P(UnusualFile, LoadsWithoutHarmAndTheFirstSaveKeepsWhatItCouldNotRead) {
    const auto& row = GetParam();
    const fs::path file = settings::settings_file(config);
    const fs::path bad = fs::path(file) += ".bad";
    fs::create_directories(file.parent_path());
    // A .bad file is there already, so keeping a new one aside has to replace it. When the
    // settings file can be read, the older one must stay untouched.
    write_text(bad, "an older unreadable file");
    row.make(file, config);
    // Describes what stands at a path without following a link: the number of its type, then a
    // file's text, a link's target or a folder's notes.txt. For a FIFO the type has to do, since
    // reading it could block.
    const auto listing = [&](const fs::path& p) {
        const auto status = fs::symlink_status(p);
        std::string kind = std::to_string(static_cast<int>(status.type()));
        if (status.type() == fs::file_type::regular)
            kind += ":" + text_of(p);
        if (status.type() == fs::file_type::symlink)
            kind += ":" + fs::read_symlink(p).string();
        if (status.type() == fs::file_type::directory)
            kind += ":" + text_of(p / "notes.txt");
        return kind;
    };
    const std::string before = listing(file);

    // The read runs aside, so that a read that blocks fails the test instead of hanging it.
    auto reading = std::async(std::launch::async, [this] { return settings::load_from(config); });
    // The future of std::async waits for its task when it is destroyed, so a blocked reader must
    // be released before FAIL leaves the test, or the test would hang after all.
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::close(::open(file.c_str(), O_RDWR | O_NONBLOCK));  // a FIFO's blocked reader gets its end
        FAIL() << "load blocked";
    }
    auto loaded = reading.get();
    EXPECT_EQ(loaded.settings, row.readable ? stored : Settings{});
    // The load's word to the next save: what lies at the path was not understood and must not be
    // overwritten.
    EXPECT_EQ(loaded.file.keep_aside, !row.readable);

    test_support::LogCapture log(common::target_settings);
    const auto record = with("New", 1, "x", 0.75f);
    settings::save_to(config, record, loaded.file);
    // If keep_aside were still set here, the good file just written would take the place of the
    // one kept aside, and the comparison of bad with before would fail.
    settings::save_to(config, record, loaded.file);  // only the first save after the load keeps the file aside
    EXPECT_EQ(settings::load_from(config).settings, record);
    // For the row that links to /dev/zero: a save that followed the link could replace the device
    // when run as root.
    EXPECT_EQ(fs::symlink_status("/dev/zero").type(), fs::file_type::character);
    if (row.readable) {
        EXPECT_EQ(text_of(bad), "an older unreadable file") << "nothing to keep aside";
        EXPECT_THAT(log.messages(), ::testing::IsEmpty());
        return;
    }
    // Type and contents are compared together, so the link to /dev/zero must still be a link with
    // the same target under its new name, not a copy of what it led to.
    EXPECT_EQ(listing(bad), before) << "the unreadable file is kept as it was";
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"the settings file could not be read; kept it as " + bad.string()});
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"settings.json", "settings.json.bad"}));
}

// The unreadable rows fail for different reasons: a wrong kind of file, too great a length, or
// text that is not UTF-8. "huge" adds 1048576 blanks to a valid text, so its length alone is what
// gets it refused. A link as such is no obstacle, as "symlinked_file" shows.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnusualFile,
    ::testing::Values(
        FileRow{"folder",
                [](const fs::path& file, const fs::path&) {
                    fs::create_directory(file);
                    write_text(file / "notes.txt", "kept");
                },
                false},
        FileRow{"fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                false},
        FileRow{"link_to_dev_zero",
                [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); }, false},
        FileRow{
            "huge",  // valid JSON, but no settings file is a megabyte long
            [](const fs::path& file, const fs::path&) { write_text(file, stored_text + std::string(1 << 20, ' ')); },
            false},
        FileRow{"latin1_device_name",
                [](const fs::path& file, const fs::path&) {
                    // 0xe9 is a letter in Latin-1 but not valid UTF-8 before a quote. The escape
                    // stands outside the raw strings, which would keep it as four plain
                    // characters.
                    write_text(file, R"({"device_name": "Caf)"
                                     "\xe9"
                                     R"(", "channel_mask": 6, "gain": 0.5})");
                },
                false},
        FileRow{"folder_over_an_older_folder",
                [](const fs::path& file, const fs::path&) {
                    fs::remove(fs::path(file) += ".bad");
                    // A rename cannot replace a folder that is not empty, so the older .bad folder
                    // has to be cleared away before the new one can take its name.
                    fs::create_directories(fs::path(file) += ".bad/old");
                    fs::create_directory(file);
                    write_text(file / "notes.txt", "kept");
                },
                false},
        FileRow{"symlinked_file",
                [](const fs::path& file, const fs::path& config) {
                    write_text(config / "real.json", stored_text);
                    fs::create_symlink(config / "real.json", file);
                },
                true},
        FileRow{"just_under_the_limit",
                [](const fs::path& file, const fs::path&) {
                    // The newlines fill the file up to exactly max_file_bytes, so the limit itself
                    // must still be accepted.
                    write_text(file, stored_text + std::string(settings::max_file_bytes - stored_text.size(), '\n'));
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigDirectory, FollowsXdgThenHome) {
    // getenv returns null for an unset variable, which a std::string cannot be built from, so
    // unset is noted as an empty text. The value is copied because setenv below may make the
    // returned pointer invalid.
    const std::string old_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-place", 1);
    EXPECT_EQ(settings::user_config_directory(), fs::path("/tmp/xdg-place"));
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    ::setenv("HOME", "/home/someone", 1);
    // The XDG rules ask for an absolute path, so the relative value is passed over and .config
    // under HOME is used, the same as when the variable is not set.
    EXPECT_EQ(settings::user_config_directory(), fs::path("/home/someone/.config"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(settings::settings_file(*settings::user_config_directory()),
              fs::path("/home/someone/.config/TessalineConnector/settings.json"));
    // Later tests in this process see the same environment, so the variable is put back, or unset
    // again if it was noted as empty.
    old_xdg.empty() ? ::unsetenv("XDG_CONFIG_HOME") : ::setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
    ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace

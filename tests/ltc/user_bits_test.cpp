// The user_bits setting's forms and the SMPTE 309 date, then each form encoded at each rate and read back
// by libltc's decoder and by the test's own bit reader.
#include "ltc/user_bits.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <ltc.h>
#include "ltc/ltc_stream.hpp"
#include "support/ltc_decode.hpp"

namespace {

using ltc::UserBitsChoice;
using ltc::UserBitsForm;

// Each choice is also sent through pack_user_bits and unpack_user_bits. That step must lose
// nothing, zone included, or a choice held in packed form would differ from the one given.
TEST(UserBits, EachFormReadsAndWritesBackAndABadOneSaysWhy) {
    struct Good {
        const char* text;
        // The rows fill form, value, zone_given and zone_minutes in that order. zone_given tells
        // date:+0000 from plain date, since both have zone_minutes 0.
        UserBitsChoice choice;
        const char* canonical;
    };
    // Text goes into the value with its first character in the top byte: C, A, M, 1 are 0x43,
    // 0x41, 0x4D, 0x31, hence 0x43414D31. Zones are signed minutes, so -0930 is -(9 * 60 + 30) =
    // -570. Lower-case hex digits and -0000 are read, but written back as upper case and +0000.
    const Good good[] = {
        {"off", {}, "off"},
        {"", {}, "off"},
        {"hex:0000abcd", {UserBitsForm::hex, 0x0000ABCDu, false, 0}, "hex:0000ABCD"},
        {"hex:FFFFFFFF", {UserBitsForm::hex, 0xFFFFFFFFu, false, 0}, "hex:FFFFFFFF"},
        {"date", {UserBitsForm::date, 0, false, 0}, "date"},
        {"date:+0100", {UserBitsForm::date, 0, true, 60}, "date:+0100"},
        {"date:-0930", {UserBitsForm::date, 0, true, -570}, "date:-0930"},
        {"date:-0000", {UserBitsForm::date, 0, true, 0}, "date:+0000"},
        {"date:+1245", {UserBitsForm::date, 0, true, 765}, "date:+1245"},
        {"text:CAM1", {UserBitsForm::text, 0x43414D31u, false, 0}, "text:CAM1"},
        {"text: A~ ", {UserBitsForm::text, 0x20417E20u, false, 0}, "text: A~ "},
    };
    for (const auto& row : good) {
        const auto parsed = ltc::parse_user_bits(row.text);
        ASSERT_TRUE(parsed) << row.text << ": " << parsed.error_text();
        EXPECT_EQ(*parsed, row.choice) << row.text;
        EXPECT_EQ(ltc::user_bits_text(*parsed), row.canonical);
        EXPECT_EQ(ltc::unpack_user_bits(ltc::pack_user_bits(*parsed)), *parsed) << row.text;
    }
    struct Bad {
        const char* text;
        const char* says;
    };
    // Two rows are nearly right. \xC3\xA9 twice is four bytes, so the length fits and the bytes
    // themselves are what is refused. +0160 comes to 120 minutes, the same as +0200, yet is
    // refused as written.
    const Bad bad[] = {
        {"on", "user bits \"on\": expected off, hex:XXXXXXXX (eight hex digits), date, date:+HHMM"},
        {"hex:123", "hex: takes eight hex digits"},
        {"hex:0000ABCDE", "hex: takes eight hex digits"},
        {"hex:0000ABCG", "hex: takes eight hex digits"},
        {"date:0100", "date: takes a time zone as +HHMM or -HHMM"},
        {"date:+01:00", "date: takes a time zone as +HHMM or -HHMM"},
        {"date:+0545", "the time zone +0545 has no SMPTE 309 code"},
        {"date:+1400", "the time zone +1400 has no SMPTE 309 code"},
        {"date:+0160", "has no SMPTE 309 code"},
        {"text:ABC", "text: takes four printable ASCII characters"},
        {"text:ABCDE", "text: takes four printable ASCII characters"},
        {"text:AB\tC", "text: takes four printable ASCII characters"},
        {"text:\xC3\xA9\xC3\xA9", "text: takes four printable ASCII characters"},
        {"Date", "expected off"},
    };
    for (const auto& row : bad) {
        const auto parsed = ltc::parse_user_bits(row.text);
        ASSERT_FALSE(parsed) << row.text;
        // The wanted text is looked for inside the message, so a row can give just the part that
        // matters.
        EXPECT_NE(parsed.error_text().find(row.says), std::string::npos) << parsed.error_text();
    }
}

// Uses libltc as the reference: a zone is written into a frame and read back by the library, and
// zone_code must have a code for exactly the zones that come back unchanged. The walk from -840 to
// 840 minutes in steps of 15 also meets zones without a code, such as +0545.
TEST(UserBits, ZoneCodesAreThoseLibltcReadsAndWrites) {
    int known = 0;
    for (int minutes = -14 * 60; minutes <= 14 * 60; minutes += 15) {
        const std::string zone = ltc::zone_text(minutes);
        LTCFrame frame;
        ltc_frame_reset(&frame);
        SMPTETimecode time{};
        // The size less one leaves the last byte of the zeroed array as the terminator, which
        // strncpy does not add when the text fills the space.
        std::strncpy(time.timezone, zone.c_str(), sizeof time.timezone - 1);
        // LTC_USE_DATE makes libltc put the date and zone into the user bits here and take them
        // out again below; without it the zone would not travel through the frame.
        ltc_time_to_frame(&frame, &time, LTC_TV_525_60, LTC_USE_DATE);
        SMPTETimecode back{};
        ltc_frame_to_time(&back, &frame, LTC_USE_DATE);
        const bool libltc_has_it = zone == back.timezone;
        const auto code = ltc::zone_code(minutes);
        EXPECT_EQ(code.has_value(), libltc_has_it) << zone;
        if (code && libltc_has_it) {
            ++known;
            // The code's low four bits sit in user7 and its high four in user8. For +0100 these
            // are 5 and 2, giving 0x25, the top byte of 0x25270103 in the tests below.
            EXPECT_EQ(*code, frame.user7 | (frame.user8 << 4)) << zone;
            EXPECT_EQ(ltc::zone_of_code(*code), minutes) << zone;
        }
    }
    // Guards the loop itself: if both sides knew no zone at all, the comparisons above would still
    // agree and pass.
    EXPECT_EQ(known, 51);
}

// Day numbers count from 1970-01-01 as 0 and may be negative. 2027-01-01 is 57 * 365 + 14 leap
// days = 20819, so 20821 is 3 January; 21242 is 28 February 2028, the day before a leap day.
TEST(UserBits, DatesAndTheLabelDayFollowTheLabelsMidnight) {
    const auto same = [](ltc::Date d, int y, unsigned m, unsigned day) {
        return d.year == y && d.month == m && d.day == day;
    };
    EXPECT_TRUE(same(ltc::date_of_days(0), 1970, 1, 1));
    EXPECT_TRUE(same(ltc::date_of_days(-1), 1969, 12, 31));
    EXPECT_TRUE(same(ltc::date_of_days(20821), 2027, 1, 3));
    EXPECT_TRUE(same(ltc::date_of_days(21242 + 1), 2028, 2, 29));
    EXPECT_TRUE(same(ltc::date_of_days(21242 + 2), 2028, 3, 1));

    constexpr std::int64_t jan3 = 20821;
    // The result is near 1.8e15, below 2^53, so a double still resolves single microseconds.
    const auto at = [](std::int64_t days, double seconds) {
        return static_cast<std::int64_t>((static_cast<double>(days) * 86400.0 + seconds) * 1e6);
    };
    // label_s counts from the labels' midnight, zone_s is the zone's offset east of UTC, and
    // real_time says whether the labels keep pace with the clock. days and clock_time are the
    // results wanted.
    struct Row {
        double label_s;
        std::int64_t utc_us;
        int zone_s;
        bool real_time;
        std::int64_t days;
        bool clock_time;
    };
    // In every row the wanted day is the one that puts the label nearest to the wall clock: label
    // 0.2 s at 23:59:59.9 is 0.3 s ahead on the next day, but almost a day behind on the same one.
    // The rows also bracket what counts as clock time: 20 s off still does, 31 s off does not.
    const Row rows[] = {
        // Labels that are the time of day: today, even a moment either side of midnight.
        {12 * 3600.0, at(jan3, 12 * 3600.0), 0, true, jan3, true},
        {0.2, at(jan3, 86399.9), 0, true, jan3 + 1, true},
        {86399.9, at(jan3 + 1, 0.2), 0, true, jan3, true},
        {13 * 3600.0 + 20, at(jan3, 12 * 3600.0), 3600, true, jan3, true},  // the zone's wall clock
        {12 * 3600.0, at(jan3, 12 * 3600.0), 3600, true, jan3, false},      // an hour off: not clock time
        {12 * 3600.0 + 31, at(jan3, 12 * 3600.0), 0, true, jan3, false},
        {12 * 3600.0, at(jan3, 12 * 3600.0), 0, false, jan3, false},  // 29.97 without drop-frame counting
        // A show's labels from 10:00 in the afternoon: the date changes at the labels' midnight.
        {10 * 3600.0, at(jan3, 15 * 3600.0), 0, true, jan3, false},
        {86399.0, at(jan3 + 1, 4 * 3600.0 + 59 * 60 + 59), 0, true, jan3, false},
        {1.0, at(jan3 + 1, 5 * 3600.0 + 1), 0, true, jan3 + 1, false},
        {20 * 3600.0, at(jan3, 15 * 3600.0), 0, true, jan3, false},  // labels ahead of the clock
    };
    for (const auto& row : rows) {
        const auto day = ltc::label_day(row.label_s, row.utc_us, row.zone_s, row.real_time);
        EXPECT_EQ(day.days, row.days) << row.label_s << " at " << row.utc_us;
        EXPECT_EQ(day.clock_time, row.clock_time) << row.label_s << " at " << row.utc_us;
    }
}

// The flags choose the reading, not the bits: bgf0 means text, bgf2 a date, none hex. A date holds
// zone code, year, month and day as a byte each from the top, so 0x25270103 is code 0x25, then the
// digits 27, 01, 03. The clock time argument changes the flags of the date form alone.
TEST(UserBits, WhatTheBitsCarryIsDescribedForTheStatusLine) {
    EXPECT_EQ(ltc::describe_user_bits(0x25270103u, ltc::bgf2), "date 2027-01-03 +0100");
    EXPECT_EQ(ltc::describe_user_bits(0x00270103u, ltc::bgf2 | ltc::bgf1), "date 2027-01-03 +0000 clock time");
    EXPECT_EQ(ltc::describe_user_bits(0x38270103u, ltc::bgf2), "date 2027-01-03 (zone user-defined)");
    EXPECT_EQ(ltc::describe_user_bits(0x43414D31u, ltc::bgf0), "text \"CAM1\"");
    EXPECT_EQ(ltc::describe_user_bits(0x0000ABCDu, 0), "hex 0000ABCD");
    EXPECT_EQ(ltc::binary_group_flags(UserBitsForm::off, true), 0);
    EXPECT_EQ(ltc::binary_group_flags(UserBitsForm::hex, true), 0);
    EXPECT_EQ(ltc::binary_group_flags(UserBitsForm::text, true), ltc::bgf0);
    EXPECT_EQ(ltc::binary_group_flags(UserBitsForm::date, false), ltc::bgf2);
    EXPECT_EQ(ltc::binary_group_flags(UserBitsForm::date, true), ltc::bgf2 | ltc::bgf1);
}

// ---- encoded and read back --------------------------------------------------------------------------

struct Rate {
    double fps;
    bool drop_frame;
};
// Every rate a source announces that LTC carries: whole, slowed by 1000/1001, with and without drop-frame.
constexpr Rate rates[] = {{23.976, false}, {24, false}, {25, false},    {29.97, false}, {29.97, true}, {30, false},
                          {47.952, false}, {50, false}, {59.94, false}, {59.94, true},  {60, false}};

// GoogleTest finds this by argument-dependent lookup and prints a failing rate as "29.97 DF"
// instead of raw bytes.
void PrintTo(const Rate& rate, std::ostream* os) { *os << rate.fps << (rate.drop_frame ? " DF" : ""); }

// The flags by meaning, read from the bits the stream's standard has them in.
std::uint8_t flags_of(const std::bitset<80>& bits, bool twenty_five) {
    // Bit 43 changes its meaning with the rate: bgf2 at 25 and 50, bgf0 otherwise. Whichever of
    // bits 27 and 59 holds no flag is the parity bit. Bit 58 is bgf1 in both layouts.
    const bool flag0 = twenty_five ? bits[27] : bits[43];
    const bool flag2 = twenty_five ? bits[43] : bits[59];
    return static_cast<std::uint8_t>((flag0 ? ltc::bgf0 : 0) | (bits[58] ? ltc::bgf1 : 0) | (flag2 ? ltc::bgf2 : 0));
}

// Both lists come from the same samples, so entry i of one is compared with entry i of the other,
// once their sizes are known to match.
struct Played {
    std::vector<float> samples;
    std::vector<test_support::DecodedLtcFrame> by_libltc;
    std::vector<test_support::LtcBits> by_bits;
};

// `frames` frames from `start` (frames since midnight) at a sample rate that gives each bit ten samples,
// read back by both readers.
Played play(Rate rate, const ltc::UserBitsPlan& plan, std::int64_t start, std::int64_t frames) {
    const auto frame_rate = ltc::frame_rate_of(rate.fps);
    // A frame is 80 bits, and 80 * 10 = 800 samples. At 25 fps that makes 20000 Hz; at 23.976 it
    // is about 19180.8, rounded to 19181, so a frame there is only nearly 800 samples long.
    const double sample_rate = std::round(frame_rate->frames_per_second * 800.0);
    auto stream = ltc::LtcStream::create(sample_rate, *frame_rate, rate.drop_frame);
    EXPECT_TRUE(stream.has_value());
    stream->set_user_bits(plan);
    // The plan is set before this first resync, so its date_days is the day of the label that
    // playing starts from.
    stream->resync_at(static_cast<double>(start));
    Played played;
    played.samples.resize(static_cast<std::size_t>(static_cast<double>(frames) * 800.0));
    stream->fill(played.samples);
    played.by_libltc = test_support::decode_ltc(played.samples, 800);
    played.by_bits = test_support::read_ltc_bits(played.samples, 10.0);
    return played;
}

// A zone in the text wins; the zone argument is used when the text gives none, as with plain
// "date". clock_time affects nothing but the flags.
ltc::UserBitsPlan plan_of(const char* text, std::int64_t days = 0, int zone = 0, bool clock_time = false) {
    const auto choice = ltc::parse_user_bits(text);
    EXPECT_TRUE(choice) << text;
    ltc::UserBitsPlan plan;
    plan.form = choice->form;
    plan.value = choice->value;
    plan.flags = ltc::binary_group_flags(choice->form, clock_time);
    plan.date_days = days;
    plan.zone_minutes = choice->zone_given ? choice->zone_minutes : zone;
    return plan;
}

// Each form at each rate: both readers find the bits and the flags as set on every frame, the labels of
// the stream without user bits, an even count of ones (the parity) and the same phase, frame for frame.
TEST(UserBitsStream, EachFormAtEachRateReadsBackExactlyWithTheLabelsParityAndPhaseUnchanged) {
    constexpr std::int64_t jan3 = 20821;
    struct Form {
        const char* text;
        std::uint32_t bits;  // as read back
        std::uint8_t flags;
        bool clock_time = false;
    };
    // Plain "date" gets zone 345 minutes, +0545, from the loop below and so carries the
    // user-defined code 0x38 in its top byte. The -0930 row sets clock_time, which adds bgf1 to
    // the flags and leaves the bits alone.
    const Form forms[] = {
        {"hex:1234ABCD", 0x1234ABCDu, 0},
        {"hex:00000000", 0, 0},
        {"text:CAM1", 0x43414D31u, ltc::bgf0},
        {"date:+0100", 0x25270103u, ltc::bgf2},
        {"date:-0930", 0x1D270103u, ltc::bgf2 | ltc::bgf1, true},
        {"date", 0x38270103u, ltc::bgf2},  // +0545 has no code of its own
    };
    for (const Rate rate : rates) {
        // An hour of labels: 86400 frames at 23.976, counted as 24. With drop-frame at 29.97 an
        // hour has 107892 frames, so a start of 108000 lies 108 frames further on, at 01:00:03:18.
        const std::int64_t start = 3600 * std::lround(rate.fps);
        constexpr std::int64_t frames = 400;
        // The baseline: the same frames with an empty plan, against which the forms are compared
        // frame by frame.
        const Played off = play(rate, {}, start, frames);
        ASSERT_GE(off.by_libltc.size(), frames - 2) << rate.fps;
        ASSERT_EQ(off.by_bits.size(), off.by_libltc.size()) << rate.fps;
        for (const auto& form : forms) {
            const std::string what =
                std::string(form.text) + " at " + std::to_string(rate.fps) + (rate.drop_frame ? " DF" : "");
            const Played played = play(rate, plan_of(form.text, jan3, 345, form.clock_time), start, frames);
            const auto frame_rate = ltc::frame_rate_of(rate.fps);
            const bool twenty_five = frame_rate->labels_per_second == 25 || frame_rate->labels_per_second == 50;
            ASSERT_EQ(played.by_libltc.size(), off.by_libltc.size()) << what;
            ASSERT_EQ(played.by_bits.size(), off.by_bits.size()) << what;
            for (std::size_t i = 0; i < played.by_libltc.size(); ++i) {
                const auto& frame = played.by_libltc[i];
                const auto& bits = played.by_bits[i];
                EXPECT_EQ(frame.bits, bits.bits) << what << " frame " << i;
                EXPECT_EQ(frame.user_bits, form.bits) << what << " frame " << i;
                EXPECT_EQ(test_support::user_bits_of(bits.bits), form.bits) << what << " frame " << i;
                EXPECT_EQ(flags_of(bits.bits, twenty_five), form.flags) << what << " frame " << i;
                // In biphase mark code a bit begins with a level change and a one adds another in
                // its middle. A frame thus has 80 changes plus its ones, and an even count of ones
                // brings the signal back to the level it began at.
                EXPECT_EQ(bits.bits.count() % 2, 0u) << what << " frame " << i;
                const auto label = test_support::label_of_bits(bits.bits);
                const auto& was = off.by_libltc[i];
                // The label from the test's own reader is held against libltc's label from the
                // plain stream, so one check spans both readers and both streams.
                EXPECT_EQ(std::tie(label.hours, label.minutes, label.seconds, label.frames, label.drop_frame),
                          std::tie(was.hours, was.minutes, was.seconds, was.frames, was.drop_frame))
                    << what << " frame " << i;
                EXPECT_EQ(frame.start_sample, was.start_sample) << what << " frame " << i;
                EXPECT_EQ(bits.starts_high, off.by_bits[i].starts_high) << what << " frame " << i;
            }
            if (form.flags & ltc::bgf2) {
                EXPECT_EQ(played.by_libltc.front().date, (std::array<int, 3>{27, 1, 3})) << what;
                // substr(5) cuts off "date:" and leaves "+0100"; for the code 0x38 the zone wanted
                // from libltc is "+XXXX".
                EXPECT_EQ(played.by_libltc.front().zone,
                          std::string(form.text) == "date" ? "+XXXX" : std::string(form.text).substr(5))
                    << what;
            }
            if (std::string(form.text) == "hex:00000000" && !twenty_five) {
                EXPECT_EQ(played.samples, off.samples) << what << ": no flags, no bits: the same signal";
            }
        }
        // Every frame starts on the same polarity: the parity is right.
        for (const auto& bits : off.by_bits) {
            EXPECT_EQ(bits.starts_high, off.by_bits.front().starts_high) << rate.fps;
        }
    }
}

// A long run: 100000 frames of each form (over an hour at 25 fps) read back as they are played, constant but for
// the date at the labels' midnight, which both readers see on the first frame of the new day and no other.
class UserBitsLongRun : public ::testing::TestWithParam<Rate> {};

// Plays 1000 parts of 100 frames and checks frames as they arrive, so the run's 80 million samples
// need not be held at once.
TEST_P(UserBitsLongRun, EachFormIsConstantOverAHundredThousandFramesAndTheDateChangesOnlyAtMidnight) {
    constexpr std::int64_t dec31 = 21183;
    constexpr std::int64_t frames = 100'000;
    constexpr std::int64_t frames_per_part = 100;
    const Rate rate = GetParam();
    const auto frame_rate = ltc::frame_rate_of(rate.fps);
    const std::uint8_t labels = frame_rate->labels_per_second;
    const bool twenty_five = labels == 25 || labels == 50;
    const std::int64_t day = ltc::frames_per_day(labels, rate.drop_frame);
    for (const char* text : {"date:+0100", "text:REEL", "hex:DEADBEEF"}) {
        SCOPED_TRACE(text);
        const auto plan = plan_of(text, dec31);
        auto stream =
            ltc::LtcStream::create(std::round(frame_rate->frames_per_second * 800.0), *frame_rate, rate.drop_frame);
        ASSERT_TRUE(stream);
        stream->set_user_bits(plan);
        // At 25 labels a second a day is 2160000 frames, so the run starts at 2110000, label
        // 23:26:40:00, and frame 50000 of the run is the first of 1 January 2028.
        const std::int64_t start = day - frames / 2;  // midnight halfway
        stream->resync_at(static_cast<double>(start));
        // Both readers live through the whole run, since a frame may begin in one part and end in
        // the next.
        test_support::LtcDecoder libltc(800);
        test_support::LtcBitReader own(10.0);
        std::deque<test_support::DecodedLtcFrame> by_libltc;
        std::deque<test_support::LtcBits> by_bits;
        std::vector<float> part(static_cast<std::size_t>(frames_per_part * 800));
        std::int64_t checked = 0;
        int midnights = 0;
        bool on_next_day = false;
        for (std::int64_t played = 0; played < frames; played += frames_per_part) {
            stream->fill(part);
            for (auto& frame : libltc.write(part)) {
                by_libltc.push_back(std::move(frame));
            }
            for (const auto& frame : own.write(part)) {
                by_bits.push_back(frame);
            }
            // The readers may finish a frame in different parts, so pairs are taken while both
            // queues have one and the rest waits. checked is also the frame's distance from start.
            for (; !by_libltc.empty() && !by_bits.empty(); by_libltc.pop_front(), by_bits.pop_front(), ++checked) {
                const auto& frame = by_libltc.front();
                ASSERT_EQ(frame.bits, by_bits.front().bits) << "frame " << checked;
                ASSERT_EQ(flags_of(frame.bits, twenty_five), plan.flags) << "frame " << checked;
                ASSERT_EQ(frame.bits.count() % 2, 0u) << "frame " << checked;
                // Labels one after the other from the start (LTC's frame field holds no number above 39).
                if (labels <= 40) {
                    const ltc::Label label = ltc::label_of(start + checked, labels, rate.drop_frame);
                    ASSERT_EQ(std::tie(frame.hours, frame.minutes, frame.seconds, frame.frames),
                              std::tie(label.hours, label.minutes, label.seconds, label.frames))
                        << "frame " << checked;
                }
                const bool next_day = start + checked >= day;
                if (plan.form == UserBitsForm::date) {
                    ASSERT_EQ(frame.date, next_day ? (std::array<int, 3>{28, 1, 1}) : (std::array<int, 3>{27, 12, 31}))
                        << "frame " << checked;
                    ASSERT_EQ(frame.zone, "+0100") << "frame " << checked;
                } else {
                    ASSERT_EQ(frame.user_bits, plan.value) << "frame " << checked;
                }
                // Counts the steps into the new day, so a run that ended before midnight fails the
                // check after the loop.
                midnights += next_day && !on_next_day ? 1 : 0;
                on_next_day = next_day;
            }
        }
        EXPECT_GE(checked, frames - 2) << "every frame but the one still being played";
        EXPECT_EQ(midnights, 1);
    }
}

// GoogleTest allows just letters, digits and underscores here, so the rate is given in
// thousandths: 29.97 with drop-frame becomes fps29970DF. The DF keeps the two 29.97 names apart.
INSTANTIATE_TEST_SUITE_P(Rates, UserBitsLongRun, ::testing::ValuesIn(rates), [](const auto& info) {
    return "fps" + std::to_string(std::lround(info.param.fps * 1000.0)) + (info.param.drop_frame ? "DF" : "");
});

// The date stays with the labels when the stream is sent across midnight while it plays, and the form can
// change between frames: back to off, the frames are those of a stream that never had user bits.
TEST(UserBitsStream, TheDateKeepsToTheLabelsAcrossResyncsAndOffRestoresThePlainFrames) {
    constexpr std::int64_t feb28 = 21242;
    const auto frame_rate = ltc::frame_rate_of(25);
    auto stream = ltc::LtcStream::create(20000.0, *frame_rate, false);
    ASSERT_TRUE(stream);
    const auto read_date = [&](std::size_t frames) {
        std::vector<float> samples(frames * 800);
        stream->fill(samples);
        const auto decoded = test_support::decode_ltc(samples, 800);
        // ASSERT cannot be used in a lambda that returns a value, so the empty case is handled by
        // the return below.
        EXPECT_FALSE(decoded.empty());
        return decoded.empty() ? std::array<int, 3>{} : decoded.back().date;
    };
    const double day = 24 * 3600 * 25;
    stream->set_user_bits(plan_of("date:+0100", feb28));
    // 100 frames are 4 s, so the label is 23:59:56:00 and the 20 frames played end before
    // midnight.
    stream->resync_at(day - 100);
    EXPECT_EQ(read_date(20), (std::array<int, 3>{28, 2, 28}));
    stream->resync_at(50);  // forward over midnight: the leap day
    EXPECT_EQ(read_date(20), (std::array<int, 3>{28, 2, 29}));
    stream->resync_at_frame_start(day - 200);  // back again
    EXPECT_EQ(read_date(20), (std::array<int, 3>{28, 2, 28}));
    // Two resyncs with nothing played between them: the first crosses midnight and the second
    // stays within the new day, so the date goes on by one day, not two.
    stream->resync_at(10);
    stream->resync(0, 0, 30, 0);
    EXPECT_EQ(read_date(20), (std::array<int, 3>{28, 2, 29}));

    // Off again: from the next frame on, sample for sample what a stream that never had bits plays.
    stream->set_user_bits({});
    stream->resync(1, 0, 0, 0);
    std::vector<float> after(40 * 800);
    stream->fill(after);
    auto plain = ltc::LtcStream::create(20000.0, *frame_rate, false);
    plain->resync(1, 0, 0, 0);
    std::vector<float> expected(after.size());
    plain->fill(expected);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(stream->sent_user_bits(), 0u);
    EXPECT_EQ(stream->sent_flags(), 0);
}

}  // namespace

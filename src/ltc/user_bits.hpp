#pragma once
// What the 32 user bits of each LTC frame carry, as the user_bits setting chooses it, and the binary group
// flags that tell a reader how to take them: nothing ("off"), a fixed value, the date and time zone
// (SMPTE 309), or four 8-bit characters.
//
// The setting's text: "off" (or empty), "hex:XXXXXXXX" (eight hex digits, the first for binary group 8,
// the last for group 1: the 32-bit value a reader shows), "date" (the machine's time zone),
// "date:+HHMM" (a zone of its own), "text:ABCD" (four printable ASCII characters, the first in groups 7
// and 8, the last in groups 1 and 2).
//
// No allocation and no lock outside parsing and the describing texts: the render callback uses the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ltc {

enum class UserBitsForm : std::uint8_t { off = 0, hex = 1, date = 2, text = 3 };

struct UserBitsChoice {
    UserBitsForm form = UserBitsForm::off;
    // hex: the value; text: the four characters, the first in the top byte.
    std::uint32_t value = 0;
    // date: the zone given after "date:", in minutes east of UTC; otherwise the machine's own zone.
    bool zone_given = false;
    std::int16_t zone_minutes = 0;
    friend bool operator==(const UserBitsChoice&, const UserBitsChoice&) = default;
};

// The choice a setting's text names; the error says what is wrong and which forms there are.
common::Result<UserBitsChoice> parse_user_bits(std::string_view text);
// The choice's text as the settings file and the panel keep it ("off", "hex:0000ABCD", "date:+0100").
std::string user_bits_text(const UserBitsChoice& choice);

// The binary group flags by meaning, whatever bits a rate puts them in (libltc's ltc_frame_parse_bcg_flags
// numbers them the same way).
inline constexpr std::uint8_t bgf0 = 1;  // with BGF2 clear: 8-bit characters
inline constexpr std::uint8_t bgf1 = 2;  // the labels are clock time
inline constexpr std::uint8_t bgf2 = 4;  // with BGF0 clear: the date and time zone
std::uint8_t binary_group_flags(UserBitsForm form, bool clock_time);

// The SMPTE 309 code of a time zone (minutes east of UTC), for the zones the code table has (whole and half
// hours from -12:00 to +12:00, and +12:45, +13:00); nothing for another.
std::optional<std::uint8_t> zone_code(int minutes);
// The zone of a code; nothing for a code that names no offset.
std::optional<int> zone_of_code(std::uint8_t code);
// The code for a zone the table lacks: "user-defined time offset".
inline constexpr std::uint8_t user_defined_zone_code = 0x38;
// "+0100", "-0930".
std::string zone_text(int minutes);

struct Date {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
};
// The civil date of a day count since 1970-01-01 (negative before).
Date date_of_days(std::int64_t days);

// The labels are taken as clock time while they stand within this much of the zone's wall clock.
inline constexpr double clock_time_tolerance_s = 30.0;

struct LabelDay {
    std::int64_t days = 0;  // the date of the label day (days since 1970-01-01)
    bool clock_time = false;
};
// The date of the day the labels stand in: the day whose midnight in the zone lies nearest the instant the
// labels' own midnight fell on (`label_seconds` is the label's time of day, read as a clock; `utc_us` the
// wall clock now; `zone_offset_s` the zone). Labels that are the zone's time of day get today's date, even
// a moment either side of midnight; other labels change the date at their own midnight, not the wall
// clock's. Clock time only where the labels keep real time (`labels_keep_real_time`: whole rates and
// drop-frame counting) and stand within clock_time_tolerance_s of the wall clock.
LabelDay label_day(double label_seconds, std::int64_t utc_us, int zone_offset_s, bool labels_keep_real_time);

// What one frame's user bits carry, for the status line: "date 2027-01-03 +0100", "date 2027-01-03
// +0100 clock time", "text \"ABCD\"", "hex 0000ABCD".
std::string describe_user_bits(std::uint32_t bits, std::uint8_t flags);

// A choice as one 64-bit word, for a lock-free cell.
std::uint64_t pack_user_bits(const UserBitsChoice& choice);
UserBitsChoice unpack_user_bits(std::uint64_t packed);

}  // namespace ltc

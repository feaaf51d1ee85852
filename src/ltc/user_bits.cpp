/*
 * Converts a user-bits choice between setting text, a UserBitsChoice and one 64-bit word, and
 * supplies the parts of the date form. parse_user_bits checks text against the known forms and the
 * zone table; user_bits_text writes the choice back and pack_user_bits squeezes it into a word.
 * For a date, label_day yields a day count and a clock-time verdict, which date_of_days and
 * binary_group_flags take as input. describe_user_bits goes the other way, from a frame's bits and
 * flags to text. The functions share only constants, so they need no order of calls.
 */
#include "ltc/user_bits.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/untrusted_text.hpp"

namespace ltc {

namespace {

// SMPTE 309 time zone codes: (minutes east of UTC, code), the same table libltc reads and writes.
constexpr std::array<std::pair<int, std::uint8_t>, 51> zone_codes{{
    {-720, 0x12}, {-690, 0x1F}, {-660, 0x11}, {-630, 0x1E}, {-600, 0x10}, {-570, 0x1D}, {-540, 0x09}, {-510, 0x1C},
    {-480, 0x08}, {-450, 0x1B}, {-420, 0x07}, {-390, 0x1A}, {-360, 0x06}, {-330, 0x0F}, {-300, 0x05}, {-270, 0x0E},
    {-240, 0x04}, {-210, 0x0D}, {-180, 0x03}, {-150, 0x0C}, {-120, 0x02}, {-90, 0x0B},  {-60, 0x01},  {-30, 0x0A},
    {0, 0x00},    {30, 0x3F},   {60, 0x25},   {90, 0x3E},   {120, 0x24},  {150, 0x3D},  {180, 0x23},  {210, 0x3C},
    {240, 0x22},  {270, 0x3B},  {300, 0x21},  {330, 0x3A},  {360, 0x20},  {390, 0x2F},  {420, 0x19},  {450, 0x2E},
    {480, 0x18},  {510, 0x2D},  {540, 0x17},  {570, 0x2C},  {600, 0x16},  {630, 0x2B},  {660, 0x15},  {690, 0x2A},
    {720, 0x14},  {765, 0x32},  {780, 0x13},
}};

constexpr std::string_view forms_wanted =
    "off, hex:XXXXXXXX (eight hex digits), date, date:+HHMM (a time zone) or text:ABCD (four printable ASCII "
    "characters)";

common::Error refused(std::string_view text, const std::string& why) {
    return common::Error{"user bits \"" + common::printable_ascii(text, 40) + "\": " + why};
}

// Gives -1 for anything but a hex digit, so parse_user_bits can use it first as the check and then
// as the conversion.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Plain comparisons accept any char value, whereas std::isdigit is undefined for a negative one.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::int64_t seconds_per_day = 86400;

}  // namespace

common::Result<UserBitsChoice> parse_user_bits(std::string_view text) {
    UserBitsChoice choice;
    if (text.empty() || text == "off") {
        return choice;
    }
    if (text.starts_with("hex:")) {
        const std::string_view digits = text.substr(4);
        // Exactly eight digits fill the 32 bits; with more, the shifts below would push the first
        // ones out.
        if (digits.size() != 8 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return hex_digit(c) >= 0; })) {
            return refused(text, "hex: takes eight hex digits (0-9, A-F), e.g. hex:0000ABCD");
        }
        choice.form = UserBitsForm::hex;
        for (const char c : digits) {
            choice.value = (choice.value << 4) | static_cast<std::uint32_t>(hex_digit(c));
        }
        return choice;
    }
    if (text == "date") {
        choice.form = UserBitsForm::date;
        return choice;
    }
    if (text.starts_with("date:")) {
        const std::string_view zone = text.substr(5);
        // The length is tested first, so zone[0] is not read from an empty zone.
        if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') ||
            !std::all_of(zone.begin() + 1, zone.end(), is_digit)) {
            return refused(text, "date: takes a time zone as +HHMM or -HHMM, e.g. date:+0100");
        }
        const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
        const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
        // The sign applies to hours and minutes together: "-0930" gives -(9 * 60 + 30) = -570.
        const int offset = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
        // The minutes need their own test because the sum hides them: "+0090" also makes 90, which
        // the table holds as +0130.
        if (minutes >= 60 || !zone_code(offset)) {
            return refused(text, "the time zone " + std::string(zone) +
                                     " has no SMPTE 309 code (whole and half hours from -1200 to +1200, +1245, "
                                     "+1300)");
        }
        choice.form = UserBitsForm::date;
        choice.zone_given = true;
        // The table ends at -720 and 780, so the narrowing loses nothing.
        choice.zone_minutes = static_cast<std::int16_t>(offset);
        return choice;
    }
    if (text.starts_with("text:")) {
        const std::string_view characters = text.substr(5);
        if (characters.size() != 4 ||
            !std::all_of(characters.begin(), characters.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
            return refused(text, "text: takes four printable ASCII characters, e.g. text:CAM1");
        }
        choice.form = UserBitsForm::text;
        for (const char c : characters) {
            // The first character ends in the top byte: "CAM1" becomes 0x43414D31.
            choice.value = (choice.value << 8) | static_cast<std::uint8_t>(c);
        }
        return choice;
    }
    return refused(text, "expected " + std::string(forms_wanted));
}

// Writes text that parse_user_bits reads back to an equal choice, though not always the text first
// typed: hex digits come out in upper case, and an empty setting comes out as "off".
std::string user_bits_text(const UserBitsChoice& choice) {
    char text[16];
    switch (choice.form) {
    case UserBitsForm::off: return "off";
    case UserBitsForm::hex: std::snprintf(text, sizeof text, "hex:%08X", choice.value); return text;
    case UserBitsForm::date: return choice.zone_given ? "date:" + zone_text(choice.zone_minutes) : "date";
    case UserBitsForm::text:
        return "text:" + std::string{static_cast<char>(choice.value >> 24), static_cast<char>(choice.value >> 16),
                                     static_cast<char>(choice.value >> 8), static_cast<char>(choice.value)};
    }
    return "off";
}

// Only the date form looks at clock_time: it gives 6 with it and 4 without. describe_user_bits
// tells the forms apart by these same flags.
std::uint8_t binary_group_flags(UserBitsForm form, bool clock_time) {
    switch (form) {
    case UserBitsForm::off:
    case UserBitsForm::hex: return 0;  // unspecified
    case UserBitsForm::text: return bgf0;
    case UserBitsForm::date: return clock_time ? bgf2 | bgf1 : bgf2;
    }
    return 0;
}

// Matches the exact minute and does not round to a near zone. UTC has code 0, so callers must test
// whether there is a result, not whether the code is nonzero.
std::optional<std::uint8_t> zone_code(int minutes) {
    const auto found = std::find_if(zone_codes.begin(), zone_codes.end(),
                                    [minutes](const auto& entry) { return entry.first == minutes; });
    return found == zone_codes.end() ? std::nullopt : std::optional<std::uint8_t>(found->second);
}

// Each code stands once in the table, so the reverse search has one answer. user_defined_zone_code
// is not in it and gives nothing.
std::optional<int> zone_of_code(std::uint8_t code) {
    const auto found =
        std::find_if(zone_codes.begin(), zone_codes.end(), [code](const auto& entry) { return entry.second == code; });
    return found == zone_codes.end() ? std::nullopt : std::optional<int>(found->first);
}

std::string zone_text(int minutes) {
    char text[16];
    // The sign is written apart from the digits, since -30 / 60 is 0 and would lose it; -30 must
    // read "-0030".
    const int magnitude = std::abs(minutes);
    std::snprintf(text, sizeof text, "%c%02d%02d", minutes < 0 ? '-' : '+', magnitude / 60 % 100, magnitude % 60);
    return text;
}

// Years run from March, which puts the leap day last and keeps it out of the month arithmetic. Day
// 0 becomes 719468: era 4, day 135080 of the era, year 369, day 306 of that year, month 10 from
// March. That is January 1, and the year is 369 + 1600 + 1 = 1970.
Date date_of_days(std::int64_t days) {
    // Days to the civil calendar (proleptic Gregorian), in 400-year eras counted from 0000-03-01.
    days += 719468;
    // Division truncates toward zero, so negative counts are shifted first to round down and keep
    // day_of_era within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Five months from March have 153 days, a pattern this formula and the one for the day both
    // follow.
    const unsigned month_from_march = (5 * day_of_year + 2) / 153;
    Date date;
    date.day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    date.month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    date.year = static_cast<int>(static_cast<std::int64_t>(year_of_era) + era * 400 + (date.month <= 2 ? 1 : 0));
    return date;
}

LabelDay label_day(double label_seconds, std::int64_t utc_us, int zone_offset_s, bool labels_keep_real_time) {
    const double day = static_cast<double>(seconds_per_day);
    const double local_s = static_cast<double>(utc_us) * 1e-6 + zone_offset_s;
    const double label_s = std::isfinite(label_seconds) ? std::fmod(label_seconds, day) : 0.0;
    // Where the labels' midnight fell on the zone's wall clock: the nearest of the zone's midnights is the
    // label day's date.
    LabelDay result;
    // With the wall clock one second into day 100 and a label of 23:59:59, the quotient is just
    // over 99, so the label keeps day 99. A label of 00:00:01 at one second before that midnight
    // already gets day 100.
    result.days = static_cast<std::int64_t>(std::llround((local_s - label_s) / day));
    // floor rather than truncation keeps the time of day from going negative for instants before
    // 1970.
    const double wall_s = local_s - std::floor(local_s / day) * day;
    result.clock_time =
        labels_keep_real_time && std::fabs(std::remainder(label_s - wall_s, day)) <= clock_time_tolerance_s;
    return result;
}

std::string describe_user_bits(std::uint32_t bits, std::uint8_t flags) {
    char text[64];
    // Groups count from 1 at the lowest four bits.
    const auto nibble = [bits](int group) { return (bits >> (4 * (group - 1))) & 0xFu; };
    // BGF1 plays no part in choosing the form, and with both BGF0 and BGF2 set the bits fall
    // through to hex. As a date, 0x25270103 reads from the top as zone code 0x25, year 27, month
    // 01, day 03: 2027-01-03 +0100.
    if ((flags & (bgf0 | bgf2)) == bgf2) {
        const unsigned day = nibble(2) * 10 + nibble(1);
        const unsigned month = nibble(4) * 10 + nibble(3);
        const unsigned year = nibble(6) * 10 + nibble(5);
        const auto zone = zone_of_code(static_cast<std::uint8_t>(bits >> 24));
        // A nibble can hold up to 15, so each pair is cut to two digits to keep the layout fixed.
        // The string from zone_text lives until the call ends, which is long enough for its
        // c_str().
        std::snprintf(text, sizeof text, "date 20%02u-%02u-%02u %s%s", year % 100, month % 100, day % 100,
                      zone ? zone_text(*zone).c_str() : "(zone user-defined)",
                      (flags & bgf1) != 0 ? " clock time" : "");
        return text;
    }
    if ((flags & (bgf0 | bgf2)) == bgf0) {
        std::string characters;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const char c = static_cast<char>(bits >> shift);
            characters += c >= 0x20 && c <= 0x7E ? c : '?';
        }
        return "text \"" + characters + "\"";
    }
    std::snprintf(text, sizeof text, "hex %08X", bits);
    return text;
}

// The value takes bits 0 to 31, the form starts at bit 32, zone_given is bit 40 and the zone takes
// bits 48 to 63. The zone goes through uint16_t so that a negative one does not spread its sign:
// -570 is stored as 0xFDC6. unpack_user_bits must change along with this layout.
std::uint64_t pack_user_bits(const UserBitsChoice& choice) {
    return std::uint64_t{choice.value} | (std::uint64_t{static_cast<std::uint8_t>(choice.form)} << 32) |
           (std::uint64_t{choice.zone_given ? 1u : 0u} << 40) |
           (std::uint64_t{static_cast<std::uint16_t>(choice.zone_minutes)} << 48);
}

UserBitsChoice unpack_user_bits(std::uint64_t packed) {
    UserBitsChoice choice;
    // Two bits cover exactly the four forms, so any word unpacks to a named one.
    const auto form = static_cast<std::uint8_t>((packed >> 32) & 0x3u);
    choice.form = static_cast<UserBitsForm>(form);
    choice.value = static_cast<std::uint32_t>(packed);
    choice.zone_given = ((packed >> 40) & 1u) != 0;
    choice.zone_minutes = static_cast<std::int16_t>(static_cast<std::uint16_t>(packed >> 48));
    return choice;
}

}  // namespace ltc

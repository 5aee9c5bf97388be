/*
 * Turns a Retry-After value into the moment, in milliseconds since 1970, from which a retry may
 * start. parse_retry_after cleans the text, then reads it either as a number of seconds counted
 * from `now` or, through parse_http_date, as one of three date formats. The small parsers share
 * one convention: they take a view by reference and cut off what they matched, so chaining them
 * with && walks through the text. Results that would overflow stop at the largest value, and a
 * result is never earlier than `now`.
 */
#include "relay_http/retry_after.h"

#include <array>
#include <limits>

namespace relay_http {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kValueLimit = 128;
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};

// Reads exactly `count` digits.
bool digits(std::string_view& text, std::size_t count, int& out) {
    // The text moves forward only on success, but `out` may hold a partial number after a failure.
    if (text.size() < count)
        return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    text.remove_prefix(count);
    return true;
}

bool literal(std::string_view& text, std::string_view expected) {
    // The match is exact in case, and the text stays untouched when it fails, which lets one_of
    // try name after name.
    if (!text.starts_with(expected))
        return false;
    text.remove_prefix(expected.size());
    return true;
}

template <std::size_t N>
bool one_of(std::string_view& text, const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i)
        if (literal(text, names[i])) {
            index = static_cast<int>(i);
            return true;
        }
    return false;
}

bool time_of_day(std::string_view& text, int& hour, int& minute, int& second) {
    // Second 60 is allowed for a leap second; to_millis simply adds it, so 23:59:60 becomes
    // midnight of the next day.
    return digits(text, 2, hour) && literal(text, ":") && digits(text, 2, minute) &&
           literal(text, ":") && digits(text, 2, second) && hour <= 23 && minute <= 59 &&
           second <= 60;
}

bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> kDaysIn{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Months count from 0 here, so 1 is February.
    return month == 1 && leap(year) ? 29 : kDaysIn[static_cast<std::size_t>(month)];
}

// Days from 1970-01-01 to a civil date (month 0-11).
std::int64_t days_from_civil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before.
    int y = year - (month < 2 ? 1 : 0);
    int m = month + 1;
    // Rounds down for negative years as well: January of year 0 gives y = -1, hence era -1 and
    // year 399 within it.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    // Day of the year counted from 1 March. For 6 November, m is 11, so (153 * 8 + 2) / 5 + 6 - 1
    // = 250.
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146,097 days, and 719,468 days lie between 1 March of year 0 and
    // 1970-01-01. For 6 November 1994 this is 4 * 146097 + 144155 - 719468 = 9075.
    return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> to_millis(int year, int month, int day, int hour, int minute,
                                      int second) {
    if (day < 1 || day > days_in_month(year, month))
        return std::nullopt;
    std::int64_t days = days_from_civil(year, month, day);
    return ((days * 24 + hour) * 60 + minute) * 60000 + static_cast<std::int64_t>(second) * 1000;
}

} // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    // Each format starts again from the full text. "Sunday, 06-Nov-94" first matches the short
    // name "Sun" but then lacks the comma, so it falls through to the long names. The weekday must
    // be a known name but is not compared with the date.
    std::string_view rest = text;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (one_of(rest, kDays, weekday) && literal(rest, ", ")) {
        if (digits(rest, 2, day) && literal(rest, " ") && one_of(rest, kMonths, month) &&
            literal(rest, " ") && digits(rest, 4, year) && literal(rest, " ") &&
            time_of_day(rest, hour, minute, second) && literal(rest, " GMT") && rest.empty())
            return to_millis(year, month, day, hour, minute, second);
        return std::nullopt;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from 70 on is in the 1900s.
    rest = text;
    if (one_of(rest, kLongDays, weekday) && literal(rest, ", ")) {
        if (digits(rest, 2, day) && literal(rest, "-") && one_of(rest, kMonths, month) &&
            literal(rest, "-") && digits(rest, 2, year) && literal(rest, " ") &&
            time_of_day(rest, hour, minute, second) && literal(rest, " GMT") && rest.empty())
            return to_millis(year < 70 ? 2000 + year : 1900 + year, month, day, hour, minute,
                             second);
        return std::nullopt;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    rest = text;
    if (one_of(rest, kDays, weekday) && literal(rest, " ") && one_of(rest, kMonths, month) &&
        literal(rest, " ")) {
        // One space is already consumed, so a second one is the padding of a one-digit day, as in
        // "Nov  6"; without it two digits are required.
        if (literal(rest, " ")) {
            if (!digits(rest, 1, day))
                return std::nullopt;
        } else if (!digits(rest, 2, day)) {
            return std::nullopt;
        }
        if (literal(rest, " ") && time_of_day(rest, hour, minute, second) && literal(rest, " ") &&
            digits(rest, 4, year) && rest.empty())
            return to_millis(year, month, day, hour, minute, second);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::uint64_t now) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        // Tabs are let through for now because they may surround the value; one left inside after
        // trimming is refused below.
        if ((byte < 32 || byte > 126) && byte != '\t')
            return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.empty() || value.size() > kValueLimit)
        return std::nullopt;
    for (char c : value)
        if (c == '\t')
            return std::nullopt;

    bool only_digits = true;
    for (char c : value)
        only_digits = only_digits && c >= '0' && c <= '9';
    // Anything else, such as "-5" or "1.5", goes to the date parser and is refused there.
    if (only_digits) {
        std::uint64_t seconds = 0;
        for (char c : value) {
            auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying whether seconds * 10 + digit would still fit; if not, the
            // wait is pinned to the maximum instead of wrapping to a short one.
            if (seconds > (kMax - digit) / 10) {
                seconds = kMax;
                break;
            }
            seconds = seconds * 10 + digit;
        }
        std::uint64_t millis = seconds > kMax / 1000 ? kMax : seconds * 1000;
        // With `now` at 5,000, "120" gives 125,000. Comparing with kMax - now avoids computing a
        // sum that could overflow.
        return millis > kMax - now ? kMax : now + millis;
    }
    auto date = parse_http_date(value);
    if (!date)
        return std::nullopt;
    // A date before 1970 is negative and would become a huge number in the unsigned cast, so it is
    // raised to 0; the next line then answers `now`, as for any date already past.
    std::uint64_t at = *date < 0 ? 0 : static_cast<std::uint64_t>(*date);
    return at > now ? at : now;
}

} // namespace relay_http

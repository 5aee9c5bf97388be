/*
 * Checks how a Retry-After value becomes an absolute time in milliseconds, and how the date parser
 * beneath that format reads its three forms. The first test passes a fixed current time, so its
 * results are exact. The second calls the date parser directly, where past dates keep their own
 * value instead of being raised to now.
 */
#include "relay_http/retry_after.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

using relay_http::parse_http_date;
using relay_http::parse_retry_after;

// Milliseconds since the epoch, so "120" must give 1700000120000.
constexpr std::uint64_t kNow = 1700000000000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 1994-11-06T08:49:37Z, the date every HTTP/1.1 form below names.
constexpr std::int64_t kDate = 784111777000;

TEST(RetryAfter, SecondsDatesAndRefusals) {
    struct Case {
        std::string value;
        // Empty when the value must be refused.
        std::optional<std::uint64_t> expected;
    };
    // Blanks around a number are dropped, but a tab inside it is refused. Large waits stop at
    // kMax: 18446744073709551 seconds make 18446744073709551000 ms, and adding kNow passes the
    // 64-bit range.
    const Case cases[] = {
        {"120", kNow + 120000},
        {"  120\t", kNow + 120000},
        {"0", kNow},
        {"86401", kNow + 86401000},
        {"99999999999999999999999", kMax},
        {"18446744073709551", kMax}, // the product overflows, the number does not
        {"Sun, 06 Nov 2044 08:49:37 GMT", 2362034977000},
        {"Sunday, 06-Nov-44 08:49:37 GMT", 2362034977000},
        {"Sun Nov  6 08:49:37 2044", 2362034977000},
        // A date in the past is now.
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNow},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"+5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string(129, '1'), std::nullopt},
        {"12\x01"
         "3",
         std::nullopt},
        {"12\t3", std::nullopt},
        {"12\x7f", std::nullopt},
        {"12\xc3\xa9", std::nullopt},
        {"tomorrow", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", kNow},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_retry_after(c.value, kNow), c.expected) << "'" << c.value << "'";
    // 128 digits is the longest value read.
    EXPECT_EQ(parse_retry_after(std::string(128, '1'), kNow), kMax);
}

// The two-digit year 94 is read as 1994 here, while 44 gives 2044 above. The year 2000 has a 29
// February and 2100 has none. In the form without commas the day fills two columns, with a space
// or a zero in front.
TEST(RetryAfter, TheThreeDateFormsAgree) {
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), kDate);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), kDate);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), kDate);
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(parse_http_date("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400000);
    EXPECT_EQ(parse_http_date("Mon, 29 Feb 2100 00:00:00 GMT"), std::nullopt);
    EXPECT_EQ(parse_http_date("Sun Nov 06 08:49:37 1994"), kDate);
    EXPECT_EQ(parse_http_date("Sun Nov 6 08:49:37 1994"), std::nullopt);
}

} // namespace

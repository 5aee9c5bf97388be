// The open-with queue has no producer on this build; these tests fill it the way a producer
// would, through the state's locked accessor.
#include "dispatch_fixture.h"

#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using dispatch_testing::DispatchTest;
using dispatch_testing::with_request;
using markdown_open::OpenTicket;
using markdown_open::OpenTicketQueue;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The tests pass this wall time in by hand, so the expiry comparisons don't depend on when they
// run.
constexpr uint64_t kWallNow = 1'700'000'000'000;

// The default expiry is one millisecond after kWallNow, so a ticket built without one is still
// valid by the wall clock and its monotonic age alone decides. The path is derived from the id,
// which lets a claim's result show which ticket was taken.
OpenTicket ticket(std::string id, Clock::time_point created, uint64_t expires_at = kWallNow + 1) {
    return {.ticket_id = id,
            .created_at = kWallNow - 1000,
            .expires_at = expires_at,
            .display_name = "笔记.md",
            .path = "/tmp/" + id + ".md",
            .created = created};
}

// Keeps queue order, so comparing with a list also checks that survivors aren't reordered.
std::vector<std::string> ids(const OpenTicketQueue& queue) {
    std::vector<std::string> out;
    for (const auto& t : queue)
        out.push_back(t.ticket_id);
    return out;
}

// Two limits apply independently: monotonic age from created, and wall time against expires_at.
// Failing either one removes the ticket.
TEST(OpenTicketQueue, TicketsLiveUnder120SecondsAndBeforeTheirExpiry) {
    const auto now = Clock::now();
    OpenTicketQueue queue;
    // Both limits are strict. An age of 119.9 s stays while exactly 120 s goes, and an expiry
    // equal to the current wall time already counts as past. A creation time 5 s ahead gives a
    // negative age, which is under the limit, so that ticket stays.
    queue.push_back(ticket("young", now - 119'900ms));
    queue.push_back(ticket("old", now - 120s));
    queue.push_back(ticket("expires-now", now, kWallNow));
    queue.push_back(ticket("from-the-future", now + 5s));
    queue.push_back(ticket("expired-long-ago", now, 0));
    queue.push_back(ticket("fresh", now, kWallNow + 120'000));
    markdown_open::prune_open_tickets(queue, now, kWallNow);
    EXPECT_EQ(ids(queue), (std::vector<std::string>{"young", "from-the-future", "fresh"}));

    // A wall clock set back does not keep a ticket past 120 s of monotonic age.
    OpenTicketQueue set_back;
    // With the wall clock an hour back, this expiry lies 3,720,000 ms ahead, so only the 121 s of
    // age can remove the ticket.
    set_back.push_back(ticket("t", now - 121s, kWallNow + 120'000));
    markdown_open::prune_open_tickets(set_back, now, kWallNow - 3'600'000);
    EXPECT_TRUE(set_back.empty());
}

TEST(OpenTicketQueue, AClaimMatchesTheStoredTextExactlyAndTakesTheTicketOnce) {
    const auto now = Clock::now();
    const std::string a = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
    const std::string b = "00000000-0000-0000-0000-000000000001";
    OpenTicketQueue queue;
    queue.push_back(ticket(a, now));
    queue.push_back(ticket("expired", now - 200s));
    queue.push_back(ticket(b, now));

    // Not a UUID: refused before the prune, so the expired ticket is still there.
    auto invalid = markdown_open::check_open_ticket(queue, "nope", now, kWallNow);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), "markdown_open_ticket_invalid");
    EXPECT_EQ(queue.size(), 3u);

    // These are other spellings of the first id: upper case, no hyphens, and braces. They get the
    // expired code instead of the invalid one, so they pass the format check and then fail the
    // exact text match.
    for (const std::string other_form :
         {"6FA459EA-EE8A-3CA4-894E-DB77E160355E", "6fa459eaee8a3ca4894edb77e160355e",
          "{6fa459ea-ee8a-3ca4-894e-db77e160355e}"}) {
        auto missed = markdown_open::check_open_ticket(queue, other_form, now, kWallNow);
        ASSERT_FALSE(missed.has_value());
        EXPECT_EQ(missed.error(), "markdown_open_ticket_expired");
    }
    // The misses pruned the expired ticket but consumed neither of the live ones.
    EXPECT_EQ(ids(queue), (std::vector<std::string>{a, b}));

    auto claimed = markdown_open::check_open_ticket(queue, b, now, kWallNow);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(*claimed, "/tmp/" + b + ".md");
    EXPECT_EQ(ids(queue), (std::vector<std::string>{a}));
    auto again = markdown_open::check_open_ticket(queue, b, now, kWallNow);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "markdown_open_ticket_expired");
}

TEST_F(DispatchTest, OpenCommandsListClaimAndForgetQueuedTickets) {
    const std::string first = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
    const std::string second = "00000000-0000-0000-0000-000000000002";
    const uint64_t wall = markdown_open::wall_clock_millis();
    // The tickets use the real clocks because the commands called below read the time themselves.
    ASSERT_TRUE(open_state()->with_queue([&](OpenTicketQueue& queue) {
        auto now = Clock::now();
        queue.push_back({.ticket_id = first,
                         .created_at = wall,
                         .expires_at = wall + 120'000,
                         .display_name = "a.md",
                         .path = "/nowhere/a.md",
                         .created = now});
        // This ticket is past both limits, so it must not show up in the listing.
        queue.push_back({.ticket_id = "stale",
                         .created_at = wall - 200'000,
                         .expires_at = wall - 80'000,
                         .display_name = "b.md",
                         .created = now - 200s});
        queue.push_back({.ticket_id = second,
                         .created_at = wall,
                         .expires_at = wall + 60'000,
                         .display_name = "c.md",
                         .created = now});
        return true;
    }));

    // Peeking twice shows that listing consumes nothing. The whole-object comparison also proves
    // that the path isn't sent to the caller, since an extra field would make it fail.
    for (int i = 0; i < 2; ++i) {
        auto listed = json::parse(answer("native_markdown_open_peek"));
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0], (json{{"ticketId", first},
                                   {"createdAt", wall},
                                   {"expiresAt", wall + 120'000},
                                   {"displayName", "a.md"}}));
        EXPECT_EQ(listed[1]["ticketId"], second);
    }

    // The first read takes the ticket out of the queue before it is rejected as unsupported, so
    // repeating it finds nothing and reports expired. The other ticket is untouched.
    EXPECT_EQ(rejection("native_markdown_open_read", with_request({{"ticketId", second}})),
              "markdown_open_unsupported");
    EXPECT_EQ(rejection("native_markdown_open_read", with_request({{"ticketId", second}})),
              "markdown_open_ticket_expired");
    auto left = json::parse(answer("native_markdown_open_peek"));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["ticketId"], first);
}

TEST_F(DispatchTest, APoisonedOpenStateFailsPeekAndReadFromThenOn) {
    // The exception passes through with_queue to the caller and leaves the state poisoned, so a
    // half-finished change to the queue can't be read later.
    EXPECT_THROW(open_state()->with_queue([](OpenTicketQueue& queue) -> bool {
        queue.push_back({.ticket_id = "half-made"});
        throw std::runtime_error("the producer failed halfway");
    }),
                 std::runtime_error);
    // The second round shows that a failed call doesn't clear the poisoning.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rejection("native_markdown_open_peek"), "markdown_open_lock_failed");
        EXPECT_EQ(rejection("native_markdown_open_read",
                            with_request({{"ticketId", "6fa459ea-ee8a-3ca4-894e-db77e160355e"}})),
                  "markdown_open_lock_failed");
    }
    // The window check comes first, and the default handler does not use the queue.
    EXPECT_EQ(rejection("native_markdown_open_peek", json::object(), "aux"),
              "markdown_open_window_not_allowed");
    EXPECT_EQ(answer("native_markdown_default_handler", with_request({{"action", "status"}})),
              R"({"isDefault":false,"supported":false})");
}

} // namespace

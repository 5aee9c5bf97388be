// One app per data folder, as two processes meet it: the lock, the hand-over and its failures.
#include "shell/instance.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using shell::InstanceClaim;
using shell::InstanceRole;

// The running app's loop: answers requests on the first claim's socket until stopped.
class Holder {
public:
    Holder(InstanceClaim& claim, bool has_window)
        : thread_([&claim, has_window, this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  pollfd ready{.fd = claim.listen_fd(), .events = POLLIN};
                  if (::poll(&ready, 1, 20) > 0)
                      claim.answer_waiting([&] {
                          ++raised;
                          return has_window;
                      });
              }
          }) {}

    std::atomic<int> raised{0};

private:
    std::jthread thread_;
};

TEST(InstanceClaim, ALaterLaunchHandsOverToTheRunningApp) {
    testing_support::TempDir dir;
    auto first = InstanceClaim::claim(dir.path(), 10s);
    ASSERT_EQ(first.role(), InstanceRole::First);
    ASSERT_GE(first.listen_fd(), 0);
    Holder holder(first, true);

    for (int launch = 1; launch <= 2; ++launch) {
        auto later = InstanceClaim::claim(dir.path(), 10s);
        EXPECT_EQ(later.role(), InstanceRole::HandedOver);
        EXPECT_EQ(later.listen_fd(), -1);
        EXPECT_EQ(holder.raised.load(), launch);
    }
}

TEST(InstanceClaim, AHolderThatCannotBeReachedMakesTheLaterLaunchBusy) {
    testing_support::TempDir dir;
    // Held by a process with no socket (an older build, a hung start).
    int fd = ::open((dir.path() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(InstanceClaim::claim(dir.path(), 10s).role(), InstanceRole::Busy);
    ::close(fd);
    EXPECT_EQ(InstanceClaim::claim(dir.path(), 10s).role(), InstanceRole::First);
}

TEST(InstanceClaim, AHolderOnItsWayOutLeavesTheFolderToTheLaterLaunch) {
    testing_support::TempDir dir;
    auto first = std::make_unique<InstanceClaim>(InstanceClaim::claim(dir.path(), 10s));
    ASSERT_EQ(first->role(), InstanceRole::First);
    // Its windows are gone: it takes the call, answers nothing, and then ends.
    std::atomic<bool> asked{false};
    std::jthread ending([&] {
        while (!asked) {
            pollfd ready{.fd = first->listen_fd(), .events = POLLIN};
            if (::poll(&ready, 1, 20) > 0)
                first->answer_waiting([&] {
                    asked = true;
                    return false;
                });
        }
        first.reset();
    });
    auto later = InstanceClaim::claim(dir.path(), 10s);
    EXPECT_TRUE(asked.load());
    EXPECT_EQ(later.role(), InstanceRole::First);
}

} // namespace

// A mutex that remembers a holder that failed. std::mutex simply unlocks when an exception
// unwinds through its holder, and the next holder cannot tell that the state behind it may be
// half-changed. Here a guard destroyed during unwinding marks the mutex poisoned for good, and
// every later lock() answers nothing.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace media_store {

class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&&) = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_)
                owner_->poisoned_.store(true);
        }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {
        }

        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    // Waits for the mutex. A poisoned mutex is released again at once and answers nothing.
    std::optional<Guard> lock() {
        Guard guard(*this);
        if (poisoned_.load())
            return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

} // namespace media_store

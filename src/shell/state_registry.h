// Typed registry of plugin states. Plugins register their states during set-up on the main
// thread, before any command can run; command bodies look them up afterwards. Registration
// after start-up is allowed but never replaces a state.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace shell {

class StateRegistry {
public:
    // Answers false (and keeps the earlier state) when a state of this type is registered.
    template <typename T> bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    template <typename T> std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

} // namespace shell

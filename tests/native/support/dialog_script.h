// The test's end of the scripted dialogs: listens on a Unix socket, logs every dialog request
// and answers it from a queue of scripted answers, or holds it until the test releases it.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

class DialogScript {
public:
    explicit DialogScript(std::filesystem::path socket_path);
    ~DialogScript();
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    const std::filesystem::path& socket_path() const { return socket_path_; }

    static nlohmann::json choose(const std::filesystem::path& path) {
        return {{"answer", "path"}, {"path", path.string()}};
    }
    // Any bytes, a path that is not UTF-8 included.
    static nlohmann::json choose_bytes(const std::string& path);
    static nlohmann::json cancel() { return {{"answer", "cancel"}}; }

    // Answers the next requests in turn; with none queued, a request is held.
    void queue(nlohmann::json answer);
    // Waits (bounded) until `count` requests are held; answers whether they are.
    bool wait_until_held(std::size_t count);
    // Waits (bounded) until `count` requests are held, then answers the oldest one.
    bool release_when_held(std::size_t count, const nlohmann::json& answer);
    // Every request received so far, in order.
    std::vector<nlohmann::json> log();

private:
    void serve(std::stop_token stop);

    std::filesystem::path socket_path_;
    int listener_ = -1;
    std::mutex mutex_;
    std::condition_variable held_changed_;
    std::deque<nlohmann::json> answers_;
    std::deque<int> held_;
    std::vector<nlohmann::json> log_;
    std::jthread thread_;
};

} // namespace testing_support

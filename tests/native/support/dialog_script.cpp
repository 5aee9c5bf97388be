/*
 * Serves scripted dialog answers over a Unix socket. A background thread takes one connection at a
 * time, reads one line of JSON and logs it, then sends the oldest queued answer or, with none
 * queued, keeps the connection open. The test thread queues answers and releases held connections;
 * one mutex guards the log, the answers and the held descriptors, and a condition variable wakes a
 * test waiting for held requests.
 */
#include "support/dialog_script.h"

#include "common/base64.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testing_support {

// Base64 keeps the message valid JSON, since dump() throws on a string that is not UTF-8.
nlohmann::json DialogScript::choose_bytes(const std::string& path) {
    return {{"answer", "path"}, {"pathBase64", common::base64_encode(path)}};
}
namespace {

// Closes the descriptor too, so callers must drop it afterwards. MSG_NOSIGNAL stops a client that
// has gone from ending the test by SIGPIPE.
void send_line(int fd, const nlohmann::json& answer) {
    std::string line = answer.dump() + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(fd);
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

} // namespace

DialogScript::DialogScript(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof(address.sun_path) - 1);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("the dialog script socket cannot listen");
    // Started last, because serve uses the listening socket at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

DialogScript::~DialogScript() {
    thread_.request_stop();
    // Joined before any descriptor is closed, as serve may still poll the listener or add to
    // held_.
    thread_.join();
    for (int fd : held_)
        ::close(fd);
    ::close(listener_);
}

void DialogScript::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms timeout lets an idle loop notice a stop request.
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Malformed text becomes a discarded value instead of an exception, and is still logged
        // and answered.
        auto request = nlohmann::json::parse(read_line(fd), nullptr, false);
        std::lock_guard lock(mutex_);
        log_.push_back(request);
        if (!answers_.empty()) {
            send_line(fd, answers_.front());
            answers_.pop_front();
        } else {
            held_.push_back(fd);
            held_changed_.notify_all();
        }
    }
}

void DialogScript::queue(nlohmann::json answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

bool DialogScript::wait_until_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    return held_changed_.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return held_.size() >= count; });
}

bool DialogScript::release_when_held(std::size_t count, const nlohmann::json& answer) {
    std::unique_lock lock(mutex_);
    if (!held_changed_.wait_for(lock, std::chrono::seconds(60),
                                [&] { return held_.size() >= count; }))
        return false;
    send_line(held_.front(), answer);
    held_.pop_front();
    return true;
}

std::vector<nlohmann::json> DialogScript::log() {
    std::lock_guard lock(mutex_);
    return log_;
}

} // namespace testing_support

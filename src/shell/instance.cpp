#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace shell {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.socket";
constexpr std::string_view kRaised = "raised\n";
// How often, and how far apart, a later process tries the lock and the socket of a holder that
// is starting or ending before it gives up: about 5 s in all.
constexpr int kAttempts = 100;
constexpr std::chrono::milliseconds kAttemptPause{50};

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

common::UniqueFd listen_on(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!socket_address(path, address))
        return {};
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return {};
    // A socket file left by a process that died; ours to replace, since we hold the lock.
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 8) != 0)
        return {};
    return fd;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

enum class HandOver { Raised, Gone, Silent };

// Asks the holder to raise its window. Gone: nobody listens, or the holder closed without an
// answer (it is on its way out). Silent: it took the call and did not answer in time.
HandOver hand_over(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    sockaddr_un address;
    if (!socket_address(path, address))
        return HandOver::Silent;
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return HandOver::Silent;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return errno == ENOENT || errno == ECONNREFUSED ? HandOver::Gone : HandOver::Silent;
    if (!same_user(fd.get()))
        return HandOver::Silent;
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (answer.size() < kRaised.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return HandOver::Silent;
        pollfd ready{.fd = fd.get(), .events = POLLIN};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return HandOver::Silent;
        char buffer[16];
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return HandOver::Silent;
        if (got == 0)
            return HandOver::Gone;
        answer.append(buffer, static_cast<size_t>(got));
    }
    return answer == kRaised ? HandOver::Raised : HandOver::Silent;
}

} // namespace

InstanceClaim InstanceClaim::claim(const std::filesystem::path& data_dir,
                                   std::chrono::milliseconds wait) {
    const std::filesystem::path lock_path = data_dir / kLockName;
    common::UniqueFd lock(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // In a folder the user made read-only an existing lock file still locks.
    if (!lock.valid() && (errno == EACCES || errno == EROFS))
        lock.reset(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid()) {
        // No lock file, and none can be made: nobody else holds the folder either, and what
        // cannot be written below reports itself. Any other failure (a link) leaves nobody to
        // ask, and this process must not take the folder.
        if (errno == ENOENT)
            return InstanceClaim(InstanceRole::First);
        return InstanceClaim(InstanceRole::Busy);
    }
    // A holder that is starting (no socket yet) or ending (no answer) is asked again, or its
    // lock taken once it is gone.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            InstanceClaim first(InstanceRole::First);
            first.lock_ = std::move(lock);
            // Without a socket a later launch cannot reach us and shows the busy panel; this
            // process still owns the folder.
            first.listen_ = listen_on(data_dir / kSocketName);
            return first;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return InstanceClaim(InstanceRole::Busy);
        switch (hand_over(data_dir / kSocketName, wait)) {
        case HandOver::Raised:
            return InstanceClaim(InstanceRole::HandedOver);
        case HandOver::Silent:
            return InstanceClaim(InstanceRole::Busy);
        case HandOver::Gone:
            break;
        }
        std::this_thread::sleep_for(kAttemptPause);
    }
    return InstanceClaim(InstanceRole::Busy);
}

void InstanceClaim::stop_listening() {
    listen_.reset();
}

void InstanceClaim::answer_waiting(const std::function<bool()>& raise) {
    if (!listen_.valid())
        return;
    for (;;) {
        common::UniqueFd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: none left
        }
        if (!same_user(peer.get()) || !raise())
            continue;
        (void)!::send(peer.get(), kRaised.data(), kRaised.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

} // namespace shell

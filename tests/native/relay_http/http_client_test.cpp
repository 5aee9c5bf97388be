// The client against a raw loopback socket that answers canned bytes: what goes on the wire,
// and how answers the relay must not send are met.
#include "relay_http/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using relay_http::Client;
using relay_http::Outcome;
using relay_http::Pooling;
using relay_http::Request;
using relay_http::Route;

// Answers each connection's first request with `answer`, then closes it; keeps what it read.
class CannedServer {
public:
    // The order of steps matters: the port is known only after bind, and the socket listens before
    // the thread starts, so a test can connect as soon as the constructor returns.
    explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero initialisation leaves the port at 0, which makes the kernel pick a free one;
        // getsockname then reads back which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag ends the loop if the thread is busy with a connection, and the shutdown wakes it if
    // it is waiting in accept, which then returns a negative value. Without one of these the join
    // would block.
    ~CannedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path = "/api/transfers") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Filled by the server thread before it sends the answer, so a test that has received an
    // answer finds its request here.
    std::vector<std::string> requests;

private:
    void serve() {
        while (!stop_) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            std::string text;
            char buffer[65536];
            // The head, then as many body bytes as it announces.
            while (true) {
                // The search runs over all the text gathered so far, so a blank line split between
                // two reads is still found.
                std::size_t end = text.find("\r\n\r\n");
                if (end != std::string::npos) {
                    // A request that announces no length is complete at the end of its head.
                    std::size_t length = 0;
                    std::size_t at = text.find("Content-Length: ");
                    // A match past the head would be body text, so it does not count. The 16 skips
                    // the header name, colon and space; with a length of 300000 the loop goes on
                    // until 300000 bytes follow the blank line.
                    if (at != std::string::npos && at < end)
                        length = std::stoul(text.substr(at + 16));
                    if (text.size() >= end + 4 + length)
                        break;
                }
                ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                // A client that gives up midway ends the reading too, and what arrived is still
                // recorded.
                if (got <= 0)
                    break;
                text.append(buffer, static_cast<std::size_t>(got));
            }
            requests.push_back(text);
            ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            // The answer's end is already signalled by the half-close. Draining until the client
            // closes keeps unread input from turning the close into a reset, which could cost the
            // client part of the answer. The next connection waits until this one is done.
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(client);
        }
    }

    std::string answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::unique_ptr<Client> client(Route route = Route::direct) {
    auto made = Client::create(route, Pooling::own);
    EXPECT_TRUE(made.has_value());
    return std::move(made).value();
}

TEST(HttpClient, ABodyGoesWithItsLengthOverHttp11AndNoExpect) {
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    std::string body(300000, 'x');
    // The reader captures this by reference, so each call goes on where the last one stopped.
    std::size_t position = 0;
    Request request{.method = "PUT", .url = server.url("/api/transfers/x/chunks/0")};
    request.headers = {{"Authorization", "Bearer tok"},
                       {"Content-Type", "application/octet-stream"}};
    request.body_length = body.size();
    std::vector<std::size_t> reads;
    request.body = [&](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
        // The smallest of three limits wins: the caller's buffer, what is left of the body, and
        // one block. Once the body is used up this gives 0.
        std::size_t n = std::min({capacity, body.size() - position, relay_http::kBlockBytes});
        std::copy_n(body.data() + position, n, buffer);
        position += n;
        reads.push_back(n);
        return n;
    };
    relay_http::CappedBody answer(300000);
    ASSERT_EQ(client()->perform(request, answer), Outcome::completed);
    EXPECT_EQ(answer.head.status, 200);
    EXPECT_EQ(answer.body, "{}");
    ASSERT_EQ(server.requests.size(), 1u);
    const std::string& sent = server.requests[0];
    EXPECT_TRUE(sent.starts_with("PUT /api/transfers/x/chunks/0 HTTP/1.1\r\n"))
        << sent.substr(0, 80);
    EXPECT_NE(sent.find("Content-Length: 300000\r\n"), std::string::npos);
    // This server sends no interim answer, so a client that asked for one would have to wait
    // before sending its body.
    EXPECT_EQ(sent.find("Expect:"), std::string::npos);
    EXPECT_EQ(sent.find("Transfer-Encoding"), std::string::npos);
    // The 4 is the blank line that ends the head; everything after it must be the body, with no
    // chunk framing added.
    EXPECT_EQ(sent.size() - sent.find("\r\n\r\n") - 4, body.size());
    for (std::size_t n : reads)
        EXPECT_LE(n, relay_http::kBlockBytes);
}

TEST(HttpClient, AnswersTheRelayMustNotSend) {
    struct Case {
        const char* name;
        std::string answer;
        Outcome outcome;
        long status;
        bool too_large;
        // Compared only when too_large is false.
        std::size_t body_bytes;
        // Set for error answers whose body went past the cap. They end as abandoned like an
        // oversized success, but keep their head and leave too_large false.
        bool cut = false;
    };
    // Exactly as long as the cap given to the sink below, so adding one space makes an answer one
    // byte too long.
    const std::string big(300000, ' ');
    // Each limit is met both with an announced length, where the head alone decides and no body
    // byte is kept, and without one, where the bytes must be counted as they come. The cut-short
    // case announces 10 bytes and sends 2: the status and both bytes stay readable although the
    // outcome is a network error.
    const Case cases[] = {
        {"a redirect is an answer, not followed",
         "HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         Outcome::completed, 301, false, 0},
        {"announced above the cap: abandoned unread",
         "HTTP/1.1 200 OK\r\nContent-Length: 300001\r\n\r\n" + big + "  ", Outcome::abandoned, 200,
         true, 0},
        {"exactly the cap without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big,
         Outcome::completed, 200, false, 300000},
        {"one byte over without a length",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big + " ", Outcome::abandoned, 200, true,
         0},
        {"an empty success", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Outcome::completed,
         200, false, 0},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", Outcome::network_error,
         200, false, 2},
        {"an error announced above the cap: its head counts, its body is left unread",
         "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\nContent-Length: 300001\r\n\r\n" +
             big + " ",
         Outcome::abandoned, 429, false, 0, true},
        {"an error above the cap without a length: cut at the cap",
         "HTTP/1.1 503 Unavailable\r\nRetry-After: 120\r\nConnection: close\r\n\r\n" + big + " ",
         Outcome::abandoned, 503, false, 300000, true},
    };
    for (const Case& c : cases) {
        CannedServer server(c.answer);
        Request request{.method = "GET", .url = server.url()};
        relay_http::CappedBody answer(300000);
        EXPECT_EQ(client()->perform(request, answer), c.outcome) << c.name;
        EXPECT_EQ(answer.head.status, c.status) << c.name;
        EXPECT_EQ(answer.too_large, c.too_large) << c.name;
        EXPECT_EQ(answer.cut, c.cut) << c.name;
        // The server sends the name as Retry-After and the lookup uses lower case, so the match
        // must not depend on case.
        if (c.cut) {
            EXPECT_EQ(answer.head.header("retry-after"), "120") << c.name;
        }
        if (!c.too_large) {
            EXPECT_EQ(answer.body.size(), c.body_bytes) << c.name;
        }
        // The redirect points back at this same server, so following it would show up here as a
        // second request.
        EXPECT_EQ(server.requests.size(), 1u) << c.name << ": the target was requested";
    }
}

// libcurl passes a body on in pieces of 16 KiB; the sink's per-block work must run per block.
TEST(HttpClient, ABodyReachesTheSinkInWholeBlocks) {
    // Records only the size of each block, in order of arrival.
    struct Blocks final : relay_http::ResponseSink {
        bool on_head(const relay_http::ResponseHead&) override { return true; }
        bool on_body(std::string_view block) override {
            sizes.push_back(block.size());
            return true;
        }
        std::vector<std::size_t> sizes;
    };
    // Three full blocks and a remainder of 5 bytes, so the test sees both the regrouping of
    // smaller pieces and the delivery of a last block that never fills.
    const std::size_t length = 3 * relay_http::kBlockBytes + 5;
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                        "\r\n\r\n" + std::string(length, 'x'));
    Request request{.method = "GET", .url = server.url()};
    Blocks blocks;
    EXPECT_EQ(client()->perform(request, blocks), Outcome::completed);
    const std::size_t whole = relay_http::kBlockBytes;
    EXPECT_EQ(blocks.sizes, (std::vector<std::size_t>{whole, whole, whole, 5}));
}

TEST(HttpClient, TheDirectRouteServesOnlyLoopback) {
    // A name that is not loopback must fail on this route; the status stays 0 because no head was
    // received.
    Request request{.method = "GET", .url = "http://relay.test:9/api/transfers"};
    relay_http::CappedBody answer(10);
    EXPECT_EQ(client(Route::direct)->perform(request, answer), Outcome::network_error);
    EXPECT_EQ(answer.head.status, 0);
}

TEST(HttpClient, AReaderThatStopsAbandonsTheRequest) {
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    Request request{.method = "PUT", .url = server.url()};
    // A body of 1000 bytes is promised, but the reader answers nullopt at once. That must be
    // reported as abandoned, not as a network error, even though the server has a valid answer
    // ready.
    request.body_length = 1000;
    request.body = [](char*, std::size_t) -> std::optional<std::size_t> { return std::nullopt; };
    relay_http::CappedBody answer(10);
    EXPECT_EQ(client()->perform(request, answer), Outcome::abandoned);
}

} // namespace

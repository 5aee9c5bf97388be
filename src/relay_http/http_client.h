// The relay's HTTP client. One request at a time per easy handle; the upload worker keeps one
// client of each route for its run, the download side a process-wide pair whose requests share
// one connection pool, so short-lived transfer threads reuse connections.
//
// Every request: HTTP/1.1 only, no redirect followed (a 3xx is an answer like any other), only
// http and https, certificates checked against the system bundle, connect within 15 s, the whole
// request within the given timeout. A body comes from a reader with its length announced (never
// chunked, and no "Expect: 100-continue"). The answer's status and headers reach the sink before
// any body byte, so a sink can refuse an answer unread.
#pragma once

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay_http {

// Once per process, before any other thread may use the client.
void global_init();

// The proxy route honours the environment's proxy variables; the direct route never uses one.
enum class Route { proxy, direct };
// Own: one handle reused request after request. Shared: a handle per request over a pool that
// every request of the client shares (at most a few idle connections, closed after 90 s).
enum class Pooling { own, shared };

inline constexpr std::chrono::milliseconds kConnectTimeout{15000};
inline constexpr std::size_t kBlockBytes = 131072;

// Fills up to `capacity` bytes; answers the count (0 at the end) or nullopt to abort the request.
using BodyReader = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;

struct Request {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{30000};
    // A body: its exact length and its reader (absent: no body).
    std::optional<std::uint64_t> body_length;
    BodyReader body;
    // Asked while the request waits on the network (every 100 ms at least, even when nothing
    // moves); false abandons it. Lets a stalled request see a pause.
    std::function<bool()> still_wanted;
};

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length; // absent without a valid Content-Length
    std::vector<std::pair<std::string, std::string>> headers; // names lower case, values trimmed

    // The value of the header `name` (lower case) when it appears exactly once.
    std::optional<std::string> header(std::string_view name) const;
};

class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    // Before any body byte; false abandons the answer unread.
    virtual bool on_head(const ResponseHead& head) = 0;
    // One block of the body: kBlockBytes, only the last one shorter; false abandons the rest.
    virtual bool on_body(std::string_view block) = 0;
};

enum class Outcome {
    completed,    // the whole answer went through the sink
    abandoned,    // the sink (or the body reader) stopped it
    network_error // no answer, or the connection failed part-way
};

// What moves requests; tests put a fake in its place.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Outcome perform(const Request& request, ResponseSink& sink) = 0;
};

class Client final : public Transport {
public:
    static common::Result<std::unique_ptr<Client>> create(Route route, Pooling pooling);
    ~Client() override;
    Outcome perform(const Request& request, ResponseSink& sink) override;

    struct State;

private:
    explicit Client(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The body of an answer kept in memory up to `cap` bytes. A success answer over the cap,
// announced or read, is abandoned and flagged too large. Any other answer is an error whose
// status and headers count, not its body: past the cap the body is cut, the rest left unread.
class CappedBody final : public ResponseSink {
public:
    explicit CappedBody(std::size_t cap) : cap_(cap) {}
    bool on_head(const ResponseHead& head) override;
    bool on_body(std::string_view block) override;

    // A check run on the head before a success body is read; false abandons the answer.
    std::function<bool(const ResponseHead&)> check_head;

    ResponseHead head;
    std::string body;
    bool too_large = false;
    bool cut = false; // an error answer whose body went past the cap: its head is whole

private:
    std::size_t cap_;
};

} // namespace relay_http

// A transport that answers the queues' requests from a script instead of the network, for the
// cases a faithful relay cannot produce: a body longer than its announced length, say.
#pragma once

#include "relay_http/http_client.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace queue_testing {

struct FakeReply {
    relay_http::ResponseHead head;
    std::string body;
};

class FakeTransport final : public relay_http::Transport {
public:
    using Script = std::function<FakeReply(const relay_http::Request&)>;
    explicit FakeTransport(Script script) : script_(std::move(script)) {}

    relay_http::Outcome perform(const relay_http::Request& request,
                                relay_http::ResponseSink& sink) override {
        requests.push_back(request.method + " " + request.url);
        body_bytes_taken = 0;
        FakeReply reply = script_(request);
        if (!sink.on_head(reply.head))
            return relay_http::Outcome::abandoned;
        for (std::size_t at = 0; at < reply.body.size(); at += relay_http::kBlockBytes) {
            std::string_view block =
                std::string_view(reply.body).substr(at, relay_http::kBlockBytes);
            if (!sink.on_body(block))
                return relay_http::Outcome::abandoned;
            body_bytes_taken += block.size();
            if (after_block)
                after_block(body_bytes_taken);
        }
        return relay_http::Outcome::completed;
    }

    std::vector<std::string> requests; // "METHOD url", in order
    std::size_t body_bytes_taken = 0;  // of the last answer
    // Runs between two blocks of an answer, as a command of the user would.
    std::function<void(std::size_t taken)> after_block;

private:
    Script script_;
};

// A JSON answer with its length announced, or without one.
inline FakeReply json_reply(long status, std::string body, bool announced = true) {
    FakeReply reply;
    reply.head.status = status;
    if (announced)
        reply.head.content_length = body.size();
    reply.body = std::move(body);
    return reply;
}

} // namespace queue_testing

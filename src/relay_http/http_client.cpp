/*
 * Runs HTTP requests through libcurl and streams each answer into a sink. Client::perform sets the
 * options on an easy handle, points libcurl's callbacks at an Exchange on its own stack and lets
 * run_transfer drive the handle until it finishes, fails or is no longer wanted. The Exchange
 * gathers header lines into a head, hands that over first, then regroups the body into fixed
 * blocks. A refusal by the sink or the body reader sets its `abandoned` flag, which perform uses
 * to tell a deliberate stop from a network failure. CappedBody is a sink that keeps the answer in
 * memory up to a limit.
 */
#include "relay_http/http_client.h"

#include "common/unique_handle.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace relay_http {

namespace {

using EasyHandle = common::UniqueHandle<CURL, curl_easy_cleanup>;
using HeaderList = common::UniqueHandle<curl_slist, curl_slist_free_all>;
using UrlHandle = common::UniqueHandle<CURLU, curl_url_cleanup>;

std::once_flag global_once;
// Written inside call_once and read by Client::create after global_init() returns, so the reader
// sees the finished value. A failed setup is not tried again: each later create fails too.
CURLcode global_code = CURLE_OK;

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // Line endings are stripped only here, since libcurl passes header lines with their CR LF
    // still attached.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
    // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the loop
    // needs no overflow check.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The direct route is for loopback only: nothing else may bypass the user's proxy.
bool is_loopback_url(const std::string& url) {
    UrlHandle handle(curl_url());
    // libcurl's own parser picks out the host and the whole name is compared below, so a host that
    // merely begins with "localhost" does not pass.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
        return false;
    std::string text = lower(host);
    // The string from curl_url_get belongs to the caller; `text` already holds a copy.
    curl_free(host);
    return text == "localhost" || text == "127.0.0.1" || text == "[::1]" || text == "::1";
}

// One request's exchange with libcurl's callbacks.
struct Exchange {
    // Both pointers are borrowed from the perform call and are used only while it runs.
    const Request* request = nullptr;
    ResponseSink* sink = nullptr;
    ResponseHead head;
    bool head_open = false; // a final status line was seen, its blank line not yet
    bool head_delivered = false;
    // Set when the sink, the body reader or still_wanted stops the transfer; libcurl reports an
    // error code in those cases as well.
    bool abandoned = false;
    std::string pending; // body bytes not yet handed on, less than a block

    // libcurl calls this once per complete header line. Returning `bytes` continues; any other
    // count makes it fail the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::size_t bytes = size * count;
        std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            // A new status line starts from an empty head, so headers of an interim 1xx answer do
            // not mix with those of the final one.
            self->head = ResponseHead{};
            std::size_t space = line.find(' ');
            long status = 0;
            // In "HTTP/1.1 404 Not Found" the three characters after the first space give 404. A
            // character that is not a digit sets the value to -1000, and later digits cannot bring
            // it back above zero (-1000 * 10 + 9 = -9991), so the status ends as 0.
            if (space != std::string_view::npos && line.size() >= space + 4)
                for (char c : line.substr(space + 1, 3))
                    status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
            self->head.status = status < 0 ? 0 : status;
            self->head_open = true;
            return bytes;
        }
        std::string_view content = trim(line);
        if (!content.empty()) {
            std::size_t colon = content.find(':');
            // The split is at the first colon, so a value may contain more of them. Trailer lines
            // after the body find the head closed and are dropped.
            if (colon != std::string_view::npos && self->head_open)
                self->head.headers.emplace_back(lower(trim(content.substr(0, colon))),
                                                std::string(trim(content.substr(colon + 1))));
            return bytes;
        }
        // The blank line ends a head; an interim 1xx answer is followed by the real one.
        if (!self->head_open || (self->head.status >= 100 && self->head.status < 200))
            return bytes;
        self->head_open = false;
        return self->deliver_head() ? bytes : 0;
    }

    bool deliver_head() {
        // Set before the sink is asked, so a head that was refused is not offered again by
        // on_write or perform.
        head_delivered = true;
        auto length = head.header("content-length");
        bool chunked = head.header("transfer-encoding").has_value();
        // A Content-Length beside a Transfer-Encoding header is ignored because the encoding, not
        // the length, then marks the end of the body. A repeated Content-Length also leaves this
        // empty, as header() answers only for a single occurrence.
        head.content_length = length && !chunked ? parse_length(*length) : std::nullopt;
        if (!sink->on_head(head)) {
            abandoned = true;
            return false;
        }
        return true;
    }

    bool deliver_block(std::string_view block) {
        if (sink->on_body(block))
            return true;
        abandoned = true;
        return false;
    }

    // libcurl hands the body over in pieces of 16 KiB at most; the sink sees whole blocks, so
    // its per-block work (a locked check of the record, for one) runs once per block.
    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::size_t bytes = size * count;
        // The sink must see the head before any body byte, so it is delivered here if the header
        // callback has not done so.
        if (!self->head_delivered && !self->deliver_head())
            return 0;
        std::string_view rest(data, bytes);
        while (!rest.empty()) {
            // A full block goes straight from libcurl's buffer without a copy, but only while
            // nothing is pending; otherwise it would overtake earlier bytes.
            if (self->pending.empty() && rest.size() >= kBlockBytes) {
                if (!self->deliver_block(rest.substr(0, kBlockBytes)))
                    return 0;
                rest.remove_prefix(kBlockBytes);
                continue;
            }
            // With 100,000 bytes pending and 50,000 arriving, 31,072 complete the block of
            // 131,072; after the flush the other 18,928 become the new pending bytes.
            std::size_t taken = std::min(rest.size(), kBlockBytes - self->pending.size());
            self->pending.append(rest.substr(0, taken));
            rest.remove_prefix(taken);
            if (self->pending.size() == kBlockBytes && !self->flush())
                return 0;
        }
        return bytes;
    }

    // The block gathered so far, also the short last one once the answer is complete.
    bool flush() {
        if (pending.empty())
            return true;
        bool taken = deliver_block(pending);
        // Cleared even when the sink refused, so the same bytes are not handed over twice.
        pending.clear();
        return taken;
    }

    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        // A count of 0 tells libcurl that the body has ended, while nullopt aborts the whole
        // request.
        auto got = self->request->body(buffer, size * count);
        if (!got) {
            self->abandoned = true;
            return CURL_READFUNC_ABORT;
        }
        return *got;
    }
};

} // namespace

void global_init() {
    std::call_once(global_once, [] { global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
        if (key != name)
            continue;
        // The scan goes on after the first match because a second one makes the answer ambiguous,
        // and then no value is returned.
        if (found)
            return std::nullopt;
        found = value;
    }
    return found;
}

// The share of a pooled client: libcurl calls back to lock each part it shares.
struct SharedPool {
    common::UniqueHandle<CURLSH, curl_share_cleanup> share;
    // One mutex per kind of shared data, indexed by libcurl's own enum, so work on the DNS cache
    // does not hold up work on the connections.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SharedPool*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<SharedPool*>(user)->locks[data].unlock();
    }
};

using MultiHandle = common::UniqueHandle<CURLM, curl_multi_cleanup>;

// Either `own` and `own_multi` are set or `pool` is, depending on the Pooling given to create;
// perform chooses its path by whether `own` holds a handle.
struct Client::State {
    Route route;
    EasyHandle own;
    MultiHandle own_multi; // holds the own handle's connections between requests
    std::unique_ptr<SharedPool> pool;
};

namespace {

// Runs one transfer, waking at least every 100 ms to ask whether it is still wanted, so a
// stalled request sees a pause or a scope change at once.
CURLcode run_transfer(CURLM* multi, CURL* easy, const Request& request, bool& abandoned) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    int running = 1;
    while (true) {
        // The Exchange callbacks run inside this call, on the caller's thread, so the sink needs
        // no locking against perform itself.
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            // Assumed until a finished message for this handle says otherwise, so a transfer that
            // ends without one is not taken for a success.
            result = CURLE_RECV_ERROR;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                    result = message->data.result;
            break;
        }
        // Asked after each round of work and before the wait. Without a still_wanted function the
        // transfer runs until it ends or times out.
        if (request.still_wanted && !request.still_wanted()) {
            abandoned = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Each way out of the loop passes here, because the easy handle must be detached before it can
    // be added to a multi handle again.
    curl_multi_remove_handle(multi, easy);
    return result;
}

} // namespace

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
Client::~Client() = default;

common::Result<std::unique_ptr<Client>> Client::create(Route route, Pooling pooling) {
    global_init();
    if (global_code != CURLE_OK)
        return common::make_error("http_client_unavailable");
    auto state = std::make_unique<State>();
    state->route = route;
    if (pooling == Pooling::own) {
        state->own.reset(curl_easy_init());
        state->own_multi.reset(curl_multi_init());
        if (!state->own || !state->own_multi)
            return common::make_error("http_client_unavailable");
        curl_multi_setopt(state->own_multi.get(), CURLMOPT_MAXCONNECTS, 3L);
    } else {
        state->pool = std::make_unique<SharedPool>();
        state->pool->share.reset(curl_share_init());
        CURLSH* share = state->pool->share.get();
        // One failed option refuses the whole client: a share without its lock callbacks would
        // leave the shared data unguarded between threads.
        if (!share ||
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedPool::lock) != CURLSHE_OK ||
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock) != CURLSHE_OK ||
            curl_share_setopt(share, CURLSHOPT_USERDATA, state->pool.get()) != CURLSHE_OK ||
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
            return common::make_error("http_client_unavailable");
    }
    return std::unique_ptr<Client>(new Client(std::move(state)));
}

Outcome Client::perform(const Request& request, ResponseSink& sink) {
    // Checked before a handle is touched, so a direct client sends nothing for any other host.
    if (state_->route == Route::direct && !is_loopback_url(request.url))
        return Outcome::network_error;
    EasyHandle fresh;
    CURL* easy = state_->own.get();
    if (easy) {
        // Options go; the handle's connections stay for the next request.
        curl_easy_reset(easy);
    } else {
        // A pooled client makes an easy handle for each call and finds kept connections through
        // the share.
        fresh.reset(curl_easy_init());
        easy = fresh.get();
        if (!easy)
            return Outcome::network_error;
        curl_easy_setopt(easy, CURLOPT_SHARE, state_->pool->share.get());
    }

    Exchange exchange;
    exchange.request = &request;
    exchange.sink = &sink;

    HeaderList headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        // Appending returns the head of the list, normally the same pointer as before. It is
        // released first so that reset does not free the list just extended. On failure the old
        // list stays owned by `headers`.
        if (grown) {
            (void)headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    // libcurl takes "Name:" with nothing after it as an order to drop that header; "Name;" sends
    // it with an empty value.
    for (const auto& [name, value] : request.headers)
        if (!add_header(value.empty() ? name + ";" : name + ": " + value))
            return Outcome::network_error;
    // No 100-continue round trip; the relay answers the whole request.
    if (!add_header("Expect:"))
        return Outcome::network_error;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
    // requests run on several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kBlockBytes));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBlockBytes));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 3L);
    // The first option checks the certificate chain, the second that the certificate names the
    // host being contacted.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (state_->route == Route::direct) {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        // The star matches every host, so no proxy is used even when the environment names one.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    }
    // libcurl keeps this pointer without copying the list, so `headers` must live until the
    // transfer is over.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);

    // Both the length and the reader are needed; with only one of them the request counts as
    // having no body.
    const bool has_body = request.body_length.has_value() && request.body;
    const auto length = static_cast<curl_off_t>(request.body_length.value_or(0));
    if (request.method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, length);
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
    } else if (request.method != "GET") {
        // Changes only the method word sent, for example to DELETE; the rest of the request keeps
        // the form of a GET.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (has_body) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Exchange::on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &exchange);
    } else if (request.method == "POST" || request.method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }

    MultiHandle fresh_multi;
    CURLM* multi = state_->own_multi.get();
    if (!multi) {
        fresh_multi.reset(curl_multi_init());
        multi = fresh_multi.get();
        if (!multi)
            return Outcome::network_error;
    }
    CURLcode code = run_transfer(multi, easy, request, exchange.abandoned);
    // The handle outlives this request; it must not keep pointers into it.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    // Tested before `code`, since a deliberate stop also ends in a libcurl error, and before the
    // flush, so a sink that refused gets nothing more.
    if (exchange.abandoned)
        return Outcome::abandoned;
    // What arrived before a failure still reaches the sink, as it would have unbuffered.
    bool flushed = exchange.flush();
    if (code != CURLE_OK)
        return Outcome::network_error;
    // The transfer itself succeeded, but the sink may still refuse the last short block or a head
    // not handed over until now.
    if (!flushed || (!exchange.head_delivered && !exchange.deliver_head()))
        return Outcome::abandoned;
    return Outcome::completed;
}

namespace {

bool is_success(long status) {
    return status >= 200 && status < 300;
}

} // namespace

bool CappedBody::on_head(const ResponseHead& given) {
    // Copied before any check, so the caller can read the status and headers even of an answer
    // that is refused.
    head = given;
    if (check_head && !check_head(head))
        return false;
    // With a cap of 1,000, an announced 1,000 passes and 1,001 stops before any body is read: a
    // 200 sets `too_large`, a 404 sets `cut`. In both cases perform reports `abandoned`, so
    // callers need the flags to learn why.
    if (head.content_length && *head.content_length > cap_) {
        (is_success(head.status) ? too_large : cut) = true;
        return false;
    }
    return true;
}

bool CappedBody::on_body(std::string_view block) {
    if (body.size() + block.size() > cap_) {
        if (is_success(head.status)) {
            too_large = true;
            return false;
        }
        // With a cap of 1,000, 900 bytes held and 200 arriving, the first 100 are kept. The
        // subtraction cannot wrap because `body` never grows past the cap here.
        body.append(block.substr(0, cap_ - body.size()));
        cut = true;
        return false;
    }
    body.append(block);
    return true;
}

} // namespace relay_http

/*
 * Runs a download queue from one loop that does the bookkeeping, with a short-lived thread for
 * each transfer. The loop loads the live records, starts threads for the due ones while a slot is
 * free, then waits on a channel for finished attempts. A thread works on its own copy of the
 * record and reports back with one message, after which the loop joins it and scans again. The
 * queue context and the channel are shared by pointer, so the Worker must stay in place and
 * outlive its threads.
 */
#include "native_download/download_worker.h"

#include "native_download/download_step.h"
#include "relay_http/http_client.h"
#include "transfer_queue/clock.h"
#include "transfer_queue/queue_codes.h"
#include "transfer_queue/queue_store.h"
#include "transfer_queue/queue_worker.h"
#include "transfer_queue/transfer_checks.h"
#include "transfer_queue/worker_registry.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace native_download {
namespace {

namespace codes = transfer_queue::codes;
namespace tq = transfer_queue;
using tq::field_str;
using tq::field_u64;
using tq::QueueContext;
using tq::QueueKind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRunning = 3;
constexpr auto kScanEvery = std::chrono::seconds(2);
// Also the longest the loop sleeps before it looks again at the stop flag and the kick value.
constexpr auto kMessageWait = std::chrono::milliseconds(100);

// Built by the first run that needs them, kept for the process: their pools stay warm.
struct DownloadHttpClients {
    std::mutex mutex;
    std::shared_ptr<relay_http::Client> proxy;
    std::shared_ptr<relay_http::Client> direct;
};

DownloadHttpClients& download_clients() {
    static DownloadHttpClients clients;
    return clients;
}

struct ClientPair {
    std::shared_ptr<relay_http::Client> proxy;
    std::shared_ptr<relay_http::Client> direct;
};

// Both clients are made before either is stored, so a failure leaves the shared pair as it was and
// the next run tries again. The caller gets copies of the shared pointers and needs no lock to use
// them.
common::Result<ClientPair> take_clients() {
    DownloadHttpClients& clients = download_clients();
    std::lock_guard lock(clients.mutex);
    if (!clients.proxy || !clients.direct) {
        auto proxy =
            relay_http::Client::create(relay_http::Route::proxy, relay_http::Pooling::shared);
        auto direct =
            relay_http::Client::create(relay_http::Route::direct, relay_http::Pooling::shared);
        if (!proxy || !direct)
            return common::make_error("native_download_network_unavailable");
        clients.proxy = std::move(proxy).value();
        clients.direct = std::move(direct).value();
    }
    return ClientPair{clients.proxy, clients.direct};
}

struct DownloadStepMessage {
    std::string id;
    // True when the attempt threw; result then holds no outcome and must not be read as success.
    bool abnormal = false;
    common::Result<void> result;
};

// Many transfer threads send, the worker receives.
class CompletionChannel {
public:
    void send(DownloadStepMessage message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        ready_.notify_one();
    }
    std::optional<DownloadStepMessage> receive(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the wait as well, so a message sent earlier is taken at
        // once and a spurious wake-up is ignored.
        if (!ready_.wait_for(lock, wait, [&] { return !messages_.empty(); }))
            return std::nullopt;
        DownloadStepMessage message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<DownloadStepMessage> messages_;
};

void download_transfer_thread(std::string id, const QueueContext* queue,
                              std::shared_ptr<relay_http::Client> client, json snapshot,
                              CompletionChannel* channel) {
    DownloadStepMessage message{id, false, {}};
    try {
        message.result = run_download_step(*queue, *client, snapshot);
    } catch (...) {
        // An exception leaving a thread's function would end the process, so it becomes a flag.
        // The loop learns that an attempt has ended from the message alone, so one is sent on this
        // path too.
        message.abnormal = true;
    }
    channel->send(std::move(message));
}

class Worker {
public:
    Worker(QueueContext queue, ClientPair clients)
        : queue_(std::move(queue)), clients_(std::move(clients)) {}
    ~Worker() {
        // Every attempt finishes before the run ends; their messages are no longer read.
        for (auto& [id, thread] : running_)
            thread.join();
    }

    common::Result<void> run() {
        const auto& root = queue_.root.path;
        std::optional<std::uint64_t> seen_kick = tq::lookup_worker_kick(QueueKind::download, root);
        Clock::time_point scan_at = Clock::now();
        bool first = true;
        while (true) {
            // The transfer threads see the stop too; the destructor waits for them.
            if (tq::queue_workers_stopping())
                return {};
            // Read before the records are loaded: a kick that lands during the load differs from
            // the stored value and causes another scan, where a later read would swallow it.
            std::optional<std::uint64_t> kick = tq::lookup_worker_kick(QueueKind::download, root);
            if (first || Clock::now() >= scan_at || kick != seen_kick) {
                first = false;
                TRY_ASSIGN(std::vector<json> live, tq::load_live_records(queue_));
                // A live record that is not due yet still keeps the worker running.
                if (running_.empty() && live.empty())
                    return {};
                TRY(dispatch(live));
                scan_at = Clock::now() + kScanEvery;
                seen_kick = kick;
            }
            std::optional<DownloadStepMessage> message = channel_.receive(kMessageWait);
            if (!message)
                continue;
            auto found = running_.find(message->id);
            if (found != running_.end()) {
                // Sending is the thread's last act, so this join is short. It must come before the
                // erase, because destroying a joinable std::thread terminates the process.
                found->second.join();
                running_.erase(found);
            }
            if (message->abnormal)
                return common::make_error("native_download_worker_failed");
            // Ends the whole run; the destructor joins the other attempts on the way out.
            if (!message->result)
                return common::make_error(message->result.error());
            scan_at = Clock::now();
        }
    }

private:
    common::Result<void> dispatch(const std::vector<json>& live) {
        const std::uint64_t now = tq::now_millis();
        for (const json& record : live) {
            if (running_.size() >= kMaxRunning)
                break;
            // With now at 10000, a record set to 10000 is due and one set to 10001 waits for a
            // later scan.
            if (field_u64(record, "nextAttemptAt") > now)
                continue;
            std::string id = field_str(record, "id");
            // Besides preventing two attempts at one record, this keeps emplace from meeting a
            // taken key, which would destroy the new thread while joinable and end the process.
            if (running_.count(id))
                continue;
            auto client = tq::is_loopback_host(field_str(record, "destination")) ? clients_.direct
                                                                                 : clients_.proxy;
            try {
                // std::thread copies the id, the client pointer and the record, so the attempt
                // does not depend on the list, which goes away after this pass.
                running_.emplace(id, std::thread(download_transfer_thread, id, &queue_, client,
                                                 record, &channel_));
            } catch (const std::system_error&) {
                return common::make_error("native_download_worker_failed");
            }
        }
        return {};
    }

    QueueContext queue_;
    ClientPair clients_;
    CompletionChannel channel_;
    std::map<std::string, std::thread> running_;
};

} // namespace

common::Result<void> download_worker(const std::filesystem::path& root) {
    return tq::run_queue_worker(root, QueueKind::download,
                                [](QueueContext& queue) -> common::Result<void> {
                                    TRY_ASSIGN(ClientPair clients, take_clients());
                                    Worker worker(std::move(queue), std::move(clients));
                                    return worker.run();
                                });
}

} // namespace native_download

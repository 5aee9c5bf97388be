/*
 * Runs queued uploads one after another. A pass notes the folder stamp and the kick counter, loads
 * the live records and hands the first due one to run_due_record; with none due it sleeps in
 * wait_for_work against what it noted, which is why the noting has to come before the load.
 * run_due_record claims its record under the queue lock, gives that lock back before the upload
 * starts and keeps only the active-upload lock meanwhile. Results are written back by id and
 * epoch. The error "upload_stopped" ends one record quietly, while an error returned by
 * run_due_record ends the whole run.
 */
#include "native_upload/upload_worker.h"

#include "native_upload/upload_job.h"
#include "native_upload/upload_outcome.h"
#include "relay_http/http_client.h"
#include "transfer_queue/clock.h"
#include "transfer_queue/crash_point.h"
#include "transfer_queue/queue_codes.h"
#include "transfer_queue/queue_store.h"
#include "transfer_queue/queue_worker.h"
#include "transfer_queue/transfer_checks.h"
#include "transfer_queue/worker_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace native_upload {
namespace {

namespace codes = transfer_queue::codes;
namespace tq = transfer_queue;
using tq::field_str;
using tq::field_u64;
using tq::QueueContext;
using tq::QueueKind;

constexpr auto kStampEvery = std::chrono::milliseconds(250);
constexpr std::int64_t kTemporaryAgeSeconds = 3600;

// Both times must have passed, so the later one counts: nextAttemptAt 1000 with serverRetryAt 4000
// is due at 4000.
std::uint64_t due_at(const json& record) {
    return std::max(field_u64(record, "nextAttemptAt"), field_u64(record, "serverRetryAt"));
}

// The folder as far as a pass could see it change; cheap next to reading every record.
using FolderStamp = std::vector<std::tuple<std::string, ino_t, off_t, std::int64_t>>;

FolderStamp folder_stamp(const tq::Folder& folder) {
    FolderStamp stamp;
    // closedir closes the descriptor it was given, so the listing works on a duplicate and the
    // folder's own stays open. A duplicate shares its read position with the original, hence the
    // rewinddir below: without it a second listing would start where the last one ended.
    int listing_fd = ::dup(folder.fd.get());
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!listing) {
        if (listing_fd >= 0)
            ::close(listing_fd);
        return stamp;
    }
    ::rewinddir(listing);
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (!name.ends_with(".json"))
            continue;
        struct stat info {};
        if (::fstatat(folder.fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Two writes
        // within the same second can thus still differ.
        stamp.emplace_back(std::string(name), info.st_ino, info.st_size,
                           static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                               info.st_mtim.tv_nsec);
    }
    ::closedir(listing);
    // readdir promises no order, and wait_for_work compares whole stamps, so an unsorted one could
    // differ with nothing changed.
    std::sort(stamp.begin(), stamp.end());
    return stamp;
}

// Temporaries of writes a crash cut short; an hour old, no write of ours still owns them.
void remove_stale_temporaries(const tq::Folder& folder) {
    int listing_fd = ::dup(folder.fd.get());
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!listing) {
        if (listing_fd >= 0)
            ::close(listing_fd);
        return;
    }
    ::rewinddir(listing);
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        struct stat info {};
        // A file exactly 3600 s old goes, one of 3599 s stays. A time in the future gives a
        // negative age and stays too. Links are not followed, so a link is no regular file here
        // and is left alone.
        if (!name.ends_with(".tmp") ||
            ::fstatat(folder.fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || now - info.st_mtim.tv_sec < kTemporaryAgeSeconds)
            continue;
        ::unlinkat(folder.fd.get(), entry->d_name, 0);
    }
    ::closedir(listing);
}

// The kick counter and the folder as a pass saw them before it loaded the queue, so that an
// enqueue and its kick landing between the load and the wait end the wait.
struct WorkSeen {
    FolderStamp stamp;
    std::optional<std::uint64_t> kick;
};

WorkSeen work_seen(const QueueContext& queue) {
    return {folder_stamp(queue.queue), tq::lookup_worker_kick(QueueKind::upload, queue.root.path)};
}

// Sleeps until `due` (ms since the epoch), or until a kick or a change of the folder since
// `seen`.
void wait_for_work(const QueueContext& queue, const WorkSeen& seen, std::uint64_t due) {
    const auto& root = queue.root.path;
    while (true) {
        std::uint64_t now = tq::now_millis();
        if (now >= due)
            return;
        // Sleeps in slices of at most 250 ms so that the folder is looked at in between: 600 ms to
        // go makes slices of 250, 250 and 100. The subtraction cannot wrap, since a due time
        // already reached returned above.
        auto slice = std::min<std::uint64_t>(due - now, kStampEvery.count());
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(slice);
        if (tq::wait_for_worker_kick(QueueKind::upload, root, seen.kick, until))
            return;
        // Compared with the stamp from before the load, not with the last slice's, so a change
        // made during the load counts as well.
        if (folder_stamp(queue.queue) != seen.stamp)
            return;
    }
}

#ifdef TARNWICK_TEST_BUILD
std::mutex pass_hook_mutex;
std::function<void()> pass_hook;

void pass_loaded() {
    std::function<void()> hook;
    {
        // The hook is copied under the mutex and called without it, so a hook may itself call
        // set_upload_pass_hook without a deadlock.
        std::lock_guard lock(pass_hook_mutex);
        hook = pass_hook;
    }
    if (hook)
        hook();
}
#else
void pass_loaded() {}
#endif

struct Clients {
    std::unique_ptr<relay_http::Client> proxy;
    std::unique_ptr<relay_http::Client> direct;
};

common::Result<Clients> build_clients() {
    auto proxy = relay_http::Client::create(relay_http::Route::proxy, relay_http::Pooling::own);
    if (!proxy)
        return common::make_error("native_upload_network_unavailable");
    auto direct = relay_http::Client::create(relay_http::Route::direct, relay_http::Pooling::own);
    if (!direct)
        return common::make_error("native_upload_network_unavailable");
    return Clients{std::move(proxy).value(), std::move(direct).value()};
}

// Sections B to D for one due record; the run goes on unless this answers an error.
common::Result<void> run_due_record(const QueueContext& queue, Clients& clients, const json& due) {
    const std::string id = field_str(due, "id");
    const std::uint64_t epoch = record_epoch(due);
    // Declared outside the block so that the active lock outlives the queue lock, which ends with
    // the block.
    std::optional<tq::FileLock> active;
    {
        TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
        auto current = check_upload_current(queue, id, epoch);
        if (!current) {
            // Success here sends the loop on to its next pass, which loads the queue afresh.
            if (current.error() == "upload_stopped")
                return {};
            return common::make_error(current.error());
        }
        TRY_ASSIGN(active, lock_active_upload(queue, id));
        // An empty lock means the active upload was not obtained; the error leaves the worker's
        // loop too.
        if (!active)
            return common::make_error(std::string(codes::kUploadStopping));
    }
    const bool loopback = tq::is_loopback_host(field_str(due, "destination"));

    // The lambda turns a failed TRY into `outcome`, so an error while marking the record goes
    // through the same branches below as an error of the upload itself.
    common::Result<json> outcome = [&]() -> common::Result<json> {
        json saved;
        {
            // The record is checked again because the queue lock was released in between. This
            // lock ends before run_upload_job, so a long transfer does not hold up other users of
            // the queue.
            TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
            TRY_ASSIGN(saved, check_upload_continue(queue, id, epoch));
            saved["state"] = "uploading";
            saved["lastError"] = nullptr;
            TRY(tq::save_transfer_record(queue, saved));
        }
        UploadJobContext job{&queue, loopback ? clients.direct.get() : clients.proxy.get(),
                             std::move(saved)};
        return run_upload_job(job);
    }();

    if (outcome) {
        auto saved = record_upload_success(queue, id, epoch, *outcome);
        // Chunks are unpinned only once the success is recorded; a crash between the two leaves
        // pins behind, not an unrecorded upload without its pins.
        if (saved) {
            tq::crash_point("upload_recorded");
            TRY(unpin_upload_chunks(queue, *saved));
        } else if (saved.error() != "upload_stopped") {
            return common::make_error(saved.error());
        }
    } else if (outcome.error() == "recording_cancelled") {
        TRY(cancel_upload_record(queue, outcome.error(), id, epoch));
    } else if (outcome.error() != "upload_stopped") {
        TRY(record_upload_failure(queue, outcome.error(), id, epoch));
    }
    active.reset();

    // Reads the record anew under the lock, as its state may have changed since `due` was loaded;
    // a cancelled one gives up its pins here.
    TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
    TRY_ASSIGN(json after, tq::read_transfer_record(queue, id));
    if (field_str(after, "state") == "cancelled")
        TRY(tq::release_upload_pins(queue, after));
    return {};
}

} // namespace

#ifdef TARNWICK_TEST_BUILD
void set_upload_pass_hook(std::function<void()> hook) {
    std::lock_guard lock(pass_hook_mutex);
    pass_hook = std::move(hook);
}
#endif

// Takes the first due record in the given order, not the one due longest: at 1000, due times 900
// and 100 yield the first. The pointer refers into `records` and is good only while that vector
// stays unchanged.
const json* find_due_upload(const std::vector<json>& records, std::uint64_t now) {
    for (const json& record : records)
        if (due_at(record) <= now)
            return &record;
    return nullptr;
}

common::Result<void> upload_worker(const std::filesystem::path& root) {
    return tq::run_queue_worker(
        root, QueueKind::upload, [](const QueueContext& queue) -> common::Result<void> {
            // Built once and reused for every record of the run; a failure ends the run before the
            // queue is touched.
            TRY_ASSIGN(Clients clients, build_clients());
            {
                TRY_ASSIGN(tq::FileLock lock, tq::lock_queue(queue));
                remove_stale_temporaries(queue.queue);
            }
            while (!tq::queue_workers_stopping()) {
                const WorkSeen seen = work_seen(queue);
                TRY_ASSIGN(std::vector<json> live, tq::load_live_records(queue));
                pass_loaded();
                if (live.empty())
                    return {};
                const json* due = find_due_upload(live, tq::now_millis());
                if (!due) {
                    // Starts at the largest value so that any record lowers it; `live` is not
                    // empty at this point.
                    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
                    for (const json& record : live)
                        earliest = std::min(earliest, due_at(record));
                    wait_for_work(queue, seen, earliest);
                    continue;
                }
                // `due` points into `live`, which therefore has to last until this call returns.
                TRY(run_due_record(queue, clients, *due));
            }
            return {};
        });
}

} // namespace native_upload

// Scanning and importing a recording folder against the same work done by system tools in the
// same run, rounds alternating, the best of each side kept:
//   - a first scan of `scan_mib` MiB in `files` audio files against `sha256sum` of them, and the
//     scan's peak RSS (a child process each) for that folder and for one of 100 MiB;
//   - a rescan of an unchanged folder of 2,000 files against `find -printf '%s %T@\n'` over it;
//   - an import of one `import_mib` MiB item against `cp`, `sync` and `sha256sum` of the copy;
//   - how long a file-cache stat waits for the MediaState lock while a scan or an import holds it.
//
//   source_bench [scan_mib=1024] [files=100] [import_mib=1024] [rounds=2]
#include "media_store/file_operations.h"
#include "media_store/native_file_store.h"
#include "native_media/media_state.h"
#include "recording_sources/recording_sources.h"
#include "recording_sources/source_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rs = recording_sources;
using Clock = std::chrono::steady_clock;

// Writes four folders of random recordings under one temporary directory, registers each as a
// source, and times scans, rescans and an import against shell commands over the same files. The
// steps lean on state that stays on disk between them: a scan leaves an index behind, so
// forget_index has to run before a repeated scan that is meant to count as a first one. The import
// needs the item id that a scan of its folder produced. A failed step ends the whole process, so
// no figure is printed from a broken run of that step.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Being noreturn, it lets callers use a result straight after its check, with no further branch.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "source_bench: %s\n", what.c_str());
    std::exit(1);
}

// The generator is taken by reference, so its state runs on from file to file and each recording
// gets different bytes.
void write_recording(const fs::path& path, std::uint64_t bytes, std::mt19937_64& random) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot write " + path.string());
    // 1 << 17 words of 8 bytes make a block of 1 MiB, refilled before each write. A 4096-byte file
    // takes one write of the block's first 4096 bytes.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& word : block)
            word = random();
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t)));
        // A partial write counts as a failure and is not resumed, which is why `done` can simply
        // advance by `want`.
        if (::write(fd, block.data(), want) != static_cast<ssize_t>(want))
            fail("short write");
        done += want;
    }
    ::close(fd);
    // The times are set after the last write, because writing would move the modification time to
    // the present again. Every file gets the same time in the past.
    struct timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old, 0);
}

// The time includes starting the shell and its tools. A non-zero exit status ends the run, so a
// command that stopped early cannot pass for a fast one.
double run_shell(const std::string& command) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        fail("failed: " + command);
    return seconds_since(start);
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

std::string register_folder(const fs::path& root, const fs::path& folder) {
    auto source = rs::add_recording_source(root, folder.string(), "folder");
    if (!source)
        fail("register: " + source.error());
    return source->source_id;
}

// Forgets the index, so the next scan fingerprints every file again.
void forget_index(const fs::path& root, const std::string& id) {
    // Loads the stored source and saves it back with only its items cleared, so the registration
    // and its id stay valid for the scan that follows.
    auto stored = rs::load_recording_source(root, id);
    if (!stored)
        fail("load: " + stored.error());
    stored->items.clear();
    if (!rs::save_recording_source(root, *stored))
        fail("save");
}

double timed_scan(const fs::path& root, const std::string& id, std::size_t expect) {
    auto start = Clock::now();
    auto scanned = rs::scan_recording_source(root, id);
    // The clock stops before the result is checked. The count check then keeps a scan that missed
    // files from reporting a short time.
    double took = seconds_since(start);
    if (!scanned || scanned->items.size() != expect)
        fail("scan: " + (scanned ? std::to_string(scanned->items.size()) : scanned.error()));
    return took;
}

// Peak RSS in KiB of a child that makes one first scan.
long scan_peak_rss(const fs::path& root, const std::string& id, std::size_t expect) {
    // Done in the parent, before the fork, so that the child has nothing to do but the scan.
    forget_index(root, id);
    pid_t child = ::fork();
    if (child == 0) {
        // _exit leaves without flushing stdio. A plain exit could print report lines still
        // buffered from the parent a second time.
        auto scanned = rs::scan_recording_source(root, id);
        ::_exit(scanned && scanned->items.size() == expect ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 gives the usage of this one child. RUSAGE_CHILDREN would mix in the shell commands and
    // the other scan child that ran before.
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        fail("scan child");
    return usage.ru_maxrss;
}

// Holds the lock for `work` on one thread while another waits for it to stat a file.
template <typename Work>
double stat_wait(native_media::MediaState& state, const std::string& handle, Work work) {
    // Raised by the holder once it has the lock. Without it this thread could win the lock first
    // and measure no wait at all.
    std::atomic<bool> held{false};
    std::thread holder([&] {
        auto locked = state.lock();
        held = true;
        // `locked` lives to the end of the lambda, so the lock covers all of `work`. The work gets
        // the store from that lock and must not take the lock again itself.
        work(locked.value().store());
    });
    while (!held)
        std::this_thread::yield();
    auto start = Clock::now();
    auto locked = state.lock();
    double waited = seconds_since(start);
    // The stat comes after the clock has stopped, so the result is the wait for the lock alone.
    if (!media_store::stat_native_file(locked.value().store(), handle))
        fail("stat");
    // This thread has the lock by now, so the holder has already let go of it and the join cannot
    // deadlock. The join must come before `held` and `work` go out of scope, as the thread refers
    // to both.
    holder.join();
    return waited;
}

void report(const char* what, double ours, double bare, double goal) {
    // Below 1 means faster than the system tools. For example 2.2 s against 2.0 s is 1.10 x, which
    // meets a goal of 1.2.
    double ratio = ours / bare;
    std::printf("%-44s %9.3f s against %9.3f s = %5.2f x (goal %.1f x) %s\n", what, ours, bare,
                ratio, goal, ratio <= goal ? "goal met" : "goal missed");
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t scan_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    std::size_t files = argc > 2 ? std::stoul(argv[2]) : 100;
    std::uint64_t import_mib = argc > 3 ? std::stoull(argv[3]) : 1024;
    int rounds = argc > 4 ? std::stoi(argv[4]) : 2;

    std::string pattern = (fs::temp_directory_path() / "source-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        fail("mkdtemp");
    // canonical needs an existing path, so it runs after mkdtemp has replaced the X's in `pattern`
    // and made the directory.
    fs::path base = fs::canonical(pattern);
    auto store = media_store::open_native_file_store(base / "native-media");
    if (!store)
        fail("store: " + store.error());
    fs::path root = store->root();
    // The fixed seed gives the same file contents on each run with the same arguments.
    std::mt19937_64 random(42);

    fs::path big = base / "big";
    fs::path small = base / "small";
    fs::path many = base / "many";
    fs::path single = base / "single";
    for (const auto& folder : {big, small, many, single})
        fs::create_directories(folder);
    // The division drops the remainder: 1024 MiB in 100 files is 10,737,418 bytes each, 24 bytes
    // short of the full size in total.
    std::uint64_t per_file = (scan_mib << 20) / files;
    for (std::size_t i = 0; i < files; ++i)
        write_recording(big / ("r" + std::to_string(i) + ".m4a"), per_file, random);
    // Ten files of 10 MiB. With the default arguments the big folder's files are about the same
    // size, so the two memory figures differ in the number of files, not in their length.
    for (std::size_t i = 0; i < 10; ++i)
        write_recording(small / ("r" + std::to_string(i) + ".m4a"), 10ULL << 20, random);
    for (std::size_t i = 0; i < 2000; ++i)
        write_recording(many / ("r" + std::to_string(i) + ".mp3"), 4096, random);
    write_recording(single / "long.wav", import_mib << 20, random);

    std::string big_id = register_folder(root, big);
    std::string small_id = register_folder(root, small);
    std::string many_id = register_folder(root, many);
    std::string single_id = register_folder(root, single);

    double scan_best = 1e9, hash_best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        hash_best = std::min(hash_best, run_shell("sha256sum " + quoted(big) + "/* >/dev/null"));
        // Without this, the second round would find the index of the first and measure a rescan.
        forget_index(root, big_id);
        scan_best = std::min(scan_best, timed_scan(root, big_id, files));
    }
    report(
        ("first scan, " + std::to_string(scan_mib) + " MiB in " + std::to_string(files) + " files")
            .c_str(),
        scan_best, hash_best, 1.2);
    long rss_big = scan_peak_rss(root, big_id, files);
    long rss_small = scan_peak_rss(root, small_id, 10);
    // "Equal" allows a tenth more: with 20,000 KiB for the small folder, the big one may use up to
    // 22,000 KiB.
    std::printf("%-44s %9ld KiB against %9ld KiB for 100 MiB = %5.2f x (goal equal) %s\n",
                "peak RSS of a first scan", rss_big, rss_small,
                static_cast<double>(rss_big) / static_cast<double>(rss_small),
                rss_big <= rss_small * 11 / 10 ? "goal met" : "goal missed");

    (void)timed_scan(root, many_id, 2000);
    double rescan_best = 1e9, find_best = 1e9;
    // The untimed scan above has built the index, so even the first of these rounds is a rescan.
    // They get one round more than the other comparisons.
    for (int round = 0; round < rounds + 1; ++round) {
        find_best = std::min(find_best,
                             run_shell("find " + quoted(many) + " -printf '%s %T@\\n' >/dev/null"));
        rescan_best = std::min(rescan_best, timed_scan(root, many_id, 2000));
    }
    report("rescan of 2,000 unchanged files", rescan_best, find_best, 3.0);

    auto indexed = rs::scan_recording_source(root, single_id);
    if (!indexed || indexed->items.size() != 1)
        fail("scan of the single item");
    std::string item = indexed->items[0].item_id;
    double import_best = 1e9, copy_best = 1e9;
    fs::path copied = base / "copied.wav";
    for (int round = 0; round < rounds; ++round) {
        // The && chain stops at the first failing command, and run_shell then ends the run. sync
        // puts flushing the copy to disk into the measured time.
        copy_best = std::min(copy_best,
                             run_shell("cp " + quoted(single / "long.wav") + " " + quoted(copied) +
                                       " && sync && sha256sum " + quoted(copied) + " >/dev/null"));
        // Removed outside the timed part, so that each round's cp creates a new file and does not
        // overwrite an old one.
        fs::remove(copied);
        // Only the import is timed. Discarding the imported file comes after the clock has stopped
        // and keeps the rounds from piling up copies.
        auto start = Clock::now();
        auto imported = rs::import_recording_item(*store, single_id, item);
        double took = seconds_since(start);
        if (!imported)
            fail("import: " + imported.error());
        import_best = std::min(import_best, took);
        (void)media_store::discard_native_file(*store, imported->handle);
    }
    report(("import of one " + std::to_string(import_mib) + " MiB item").c_str(), import_best,
           copy_best, 1.3);

    native_media::MediaState state(*store);
    auto probe = media_store::create_native_file(*store, "probe", "text/plain", 0, std::nullopt);
    if (!probe)
        fail("probe: " + probe.error());
    // The index from the timed rounds is still there. Clearing it makes the holder do a full first
    // scan under the lock.
    forget_index(root, big_id);
    double scan_wait = stat_wait(state, probe->handle, [&](media_store::NativeFileStore& held) {
        (void)rs::scan_recording_source(held.root(), big_id);
    });
    double import_wait = stat_wait(state, probe->handle, [&](media_store::NativeFileStore& held) {
        auto imported = rs::import_recording_item(held, single_id, item);
        if (imported)
            (void)media_store::discard_native_file(held, imported->handle);
    });
    // These two waits are only reported; no goal is checked against them.
    std::printf("%-44s %9.3f s during a first scan, %.3f s during an import (held by design)\n",
                "native_file_stat waits for the lock", scan_wait, import_wait);

    fs::remove_all(base);
    return 0;
}

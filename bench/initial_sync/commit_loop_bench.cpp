// The native share of an initial sync: one compare-and-swap commit per note, of the shape the
// sync makes when the server echoes a note it accepted (the note at revision 1 with its synced
// body, over the stored note and its pending operation, none left pending), through the command
// channel as the command table reaches it. The notes and their operations are saved first,
// unmeasured. Prints one JSON line.
//
//   initial_sync_commit_bench [notes [body bytes]]     (default 10000 notes of 1024 bytes)
#include "note_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using note_testing::Json;
using Clock = std::chrono::steady_clock;

std::string note_id(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return id;
}

double commit_loop(const std::filesystem::path& home, int count, int body_bytes) {
    note_testing::Session session(home);
    if (!session.load().ok)
        throw std::runtime_error("load failed");
    std::vector<Json> notes;
    std::vector<std::string> operations;
    notes.reserve(count);
    operations.reserve(count);
    for (int i = 0; i < count; ++i) {
        std::string head = "note " + std::to_string(i) + "\n";
        Json saved = note_testing::note(
            note_id(i), head + std::string(body_bytes - head.size(), 'x'), 1'700'000'000'000 + i);
        std::string operation = note_testing::operation_for(saved, "op-" + std::to_string(i));
        auto answer = session.save({{"note", saved}, {"operationJson", operation}});
        if (!answer.is(true))
            throw std::runtime_error("save failed: " + answer.payload);
        notes.push_back(std::move(saved));
        operations.push_back(std::move(operation));
    }

    auto started = Clock::now();
    for (int i = 0; i < count; ++i) {
        Json accepted = notes[i];
        accepted["serverRevision"] = 1;
        accepted["syncedBody"] = notes[i]["body"];
        Json request = {{"note", std::move(accepted)},
                        {"expectedNote", notes[i]},
                        {"expectedOperationJson", operations[i]},
                        {"nextOperationJson", nullptr}};
        auto answer = session.commit(std::move(request));
        if (!answer.is(true))
            throw std::runtime_error("commit lost its swap: " + answer.payload);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    int body_bytes = argc > 2 ? std::atoi(argv[2]) : 1024;
    if (count <= 0 || body_bytes < 32)
        return 64;
    char pattern[] = "/tmp/initial-sync-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 65;
    std::filesystem::path dir(pattern);
    int status = 0;
    try {
        double total = commit_loop(dir, count, body_bytes);
        std::printf("{\"commits\":%d,\"totalMs\":%.1f,\"perCommitUs\":%.1f}\n", count, total,
                    total * 1000.0 / count);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "initial_sync_commit_bench: %s\n", error.what());
        status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
}

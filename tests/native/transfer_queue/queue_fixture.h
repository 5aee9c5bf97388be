// A store root of the relay queues on a fresh folder, with the file cache's chunk files written
// directly (the file cache's own commands are not needed to make them) and requests shaped as
// the interface sends them.
#pragma once

#include "support/temp_dir.h"
#include "transfer_queue/queue_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace queue_testing {

using nlohmann::json;
namespace fs = std::filesystem;

inline constexpr const char* kDestination = "http://127.0.0.1:8787/api/transfers";
inline constexpr const char* kOtherDestination = "https://relay.example/api/transfers";
inline constexpr const char* kVault = "twv1.AAAAAAAAAAAAAAAAAAAAAAAA";
inline constexpr const char* kOtherVault = "twv1.BBBBBBBBBBBBBBBBBBBBBBBB";
inline constexpr const char* kToken = "tok";
inline constexpr const char* kMetadata = "twtm1.AAAAAAAAAAAAAAAA.AA";

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);
// Names in a folder, sorted.
std::vector<std::string> folder_names(const fs::path& folder);
// A lower-case UUID whose digits all read `digit` in the version-4 shape.
std::string fixed_id(char digit);

// `levels` JSON arrays, each inside the one before: "[[…]]".
std::string nested_arrays(std::size_t levels);

json descriptor(const std::string& id, std::uint64_t byte_length, const char* kind = "transfer");
json scope_request(const char* destination = kDestination, const char* vault = kVault);

class QueueFixture : public ::testing::Test {
protected:
    QueueFixture();

    transfer_queue::QueueContext open(transfer_queue::QueueKind kind) const;
    fs::path upload_dir() const { return root_ / "upload-queue"; }
    fs::path download_dir() const { return root_ / "download-queue"; }

    // A complete, owned chunk file of `plain_bytes` + 32 bytes starting "TWT1"; its handle.
    std::string write_chunk(std::uint64_t plain_bytes, std::string handle = "");
    // Chunk files for a file of `byte_length` bytes, one handle per chunk.
    std::vector<std::string> write_chunks(std::uint64_t byte_length);
    // An enqueue request over those handles.
    json upload_request(const std::string& id, std::uint64_t byte_length,
                        const std::vector<std::string>& handles) const;
    // A record file in a queue folder, written as the queue writes it.
    void put_record(const fs::path& folder, const json& record);

    testing_support::TempDir dir_;
    fs::path root_;
};

// A queue of one kind behind its command entry: what a command answers, the error it fails with
// and the record it leaves.
class CommandFixture : public QueueFixture {
protected:
    using Command = common::Result<json> (*)(const transfer_queue::QueueContext&, std::string_view,
                                             const json&);
    CommandFixture(transfer_queue::QueueKind kind, Command command)
        : queue_(open(kind)), command_(command),
          folder_(kind == transfer_queue::QueueKind::upload ? upload_dir() : download_dir()) {}

    common::Result<json> run(const std::string& operation, const json& request = json::object()) {
        return command_(queue_, operation, request);
    }
    std::string error_of(const std::string& operation, const json& request) {
        auto answer = run(operation, request);
        return answer.has_value() ? "(answered " + answer->dump() + ")" : answer.error();
    }
    json answer_of(const std::string& operation, const json& request = json::object()) {
        auto answer = run(operation, request);
        EXPECT_TRUE(answer.has_value()) << operation << ": " << answer.error();
        return answer.has_value() ? *answer : json();
    }
    json stored(const std::string& id) { return json::parse(read_file(folder_ / (id + ".json"))); }
    static json target(const std::string& id, const char* destination = kDestination,
                       const char* vault = kVault) {
        return {{"id", id}, {"destination", destination}, {"vaultId", vault}};
    }

    transfer_queue::QueueContext queue_;

private:
    Command command_;
    fs::path folder_;
};

} // namespace queue_testing

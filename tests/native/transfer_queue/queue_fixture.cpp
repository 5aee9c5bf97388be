/*
 * Builds the files and JSON requests that the queue tests start from. The free functions read,
 * write and list files and make predictable ids, descriptors and scopes; the fixture adds a
 * temporary store root, opens queues on it and fills it with chunk files. write_chunks yields the
 * handles that upload_request then lists in the same order.
 */
#include "queue_fixture.h"

#include "common/uuid.h"
#include "transfer_queue/transfer_checks.h"

#include <fstream>
#include <random>
#include <sstream>

namespace queue_testing {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// For 'a' this gives aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa; the fixed 4 and 8 hold the version and
// variant places.
std::string fixed_id(char digit) {
    std::string id(8, digit);
    id += "-" + std::string(4, digit) + "-4" + std::string(3, digit) + "-8" +
          std::string(3, digit) + "-" + std::string(12, digit);
    return id;
}

std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

json descriptor(const std::string& id, std::uint64_t byte_length, const char* kind) {
    // Adding kChunkSize - 1 rounds the count up. The shift divides by 8388608, so it agrees with
    // chunkSize only while kChunkSize has that value; one byte then gives 1 chunk and 8388609
    // bytes give 2.
    json value = {{"id", id},
                  {"kind", kind},
                  {"byteLength", byte_length},
                  {"chunkSize", transfer_queue::kChunkSize},
                  {"chunkCount", (byte_length + transfer_queue::kChunkSize - 1) >> 23},
                  {"encryptedMetadata", kMetadata}};
    if (std::string(kind) == "recording")
        value["endedAt"] = 1700000000000;
    return value;
}

json scope_request(const char* destination, const char* vault) {
    return {{"destination", destination}, {"vaultId", vault}};
}

// The root is made canonical because open_queue_dir refuses a path that runs through a link, which
// a temporary folder's path may do.
QueueFixture::QueueFixture() : root_(fs::canonical(dir_.path())) {}

transfer_queue::QueueContext QueueFixture::open(transfer_queue::QueueKind kind) const {
    auto queue = transfer_queue::open_queue_dir(root_, kind);
    EXPECT_TRUE(queue.has_value()) << queue.error();
    return std::move(queue).value();
}

std::string QueueFixture::write_chunk(std::uint64_t plain_bytes, std::string handle) {
    if (handle.empty())
        handle = common::new_uuid_v4();
    std::uint64_t length = plain_bytes + transfer_queue::kEnvelopeOverhead;
    // The record and the .bin file must agree on the length, which is the plain bytes plus the
    // envelope overhead.
    json record = {{"byteLength", length},
                   {"cachePurpose", "chunk"},
                   {"complete", true},
                   {"handle", handle},
                   {"mime", "application/octet-stream"},
                   {"name", "x.twt"},
                   {"owned", true}};
    write_file(root_ / (handle + ".json"), record.dump());
    std::string bytes = "TWT1";
    // Seeded from the handle, so chunks with different handles get different filler while one
    // handle repeats its bytes within a run.
    std::mt19937_64 random(std::hash<std::string>{}(handle));
    bytes.resize(length);
    for (std::size_t i = 4; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(random());
    write_file(root_ / (handle + ".bin"), bytes);
    return handle;
}

std::vector<std::string> QueueFixture::write_chunks(std::uint64_t byte_length) {
    std::vector<std::string> handles;
    // Zero bytes give no chunks; otherwise chunk_plain_bytes sets the size of each chunk, the last
    // one included.
    for (std::uint64_t i = 0; i * transfer_queue::kChunkSize < byte_length; ++i)
        handles.push_back(write_chunk(transfer_queue::chunk_plain_bytes(byte_length, i)));
    return handles;
}

json QueueFixture::upload_request(const std::string& id, std::uint64_t byte_length,
                                  const std::vector<std::string>& handles) const {
    json chunks = json::array();
    // The position in handles becomes the chunk index, so the order of the handles matters.
    for (std::size_t i = 0; i < handles.size(); ++i)
        chunks.push_back({{"index", i}, {"handle", handles[i]}});
    return {{"descriptor", descriptor(id, byte_length)},
            {"destination", kDestination},
            {"vaultId", kVault},
            {"serverToken", kToken},
            {"chunks", chunks},
            {"submitted", true}};
}

void QueueFixture::put_record(const fs::path& folder, const json& record) {
    fs::create_directories(folder);
    write_file(folder / (record.at("id").get<std::string>() + ".json"), record.dump());
}

} // namespace queue_testing

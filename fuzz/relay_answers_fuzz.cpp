// Sends each input to the relay answer readers of both queues as the relay's answer to one
// request. The first byte picks the request (an upload's dedup lookup, create, chunk or complete,
// or a download's item), its status (200, or a 429 or 503 with a server wait) and whether the
// length is announced; the bytes after it are the body. Every other request gets the answer a
// faithful relay gives. An upload that completes is written back and listed, as the page lists
// it. Findings besides the sanitizers' reports: an accepted answer nested past the answers'
// bound, and a record written back that no longer reads.
#include "common/json_depth.h"
#include "native_download/download_commands.h"
#include "native_download/download_step.h"
#include "native_upload/upload_commands.h"
#include "native_upload/upload_job.h"
#include "native_upload/upload_outcome.h"
#include "relay_http/http_client.h"
#include "transfer_queue/queue_json.h"
#include "transfer_queue/queue_store.h"
#include "transfer_queue/transfer_checks.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace tq = transfer_queue;
using tq::json;

// Only compared and stored as text: ScriptedRelay answers inside the process, so no server has to
// listen there.
constexpr const char* kDestination = "http://127.0.0.1:9/api/transfers";
constexpr const char* kVault = "twv1.AAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kUploadId = "00000000-0000-4000-8000-000000000001";
constexpr const char* kDownloadId = "00000000-0000-4000-8000-000000000002";
// Names the two files the fixture writes under the root, and is the handle the upload record's
// only chunk carries; the three uses must agree.
constexpr const char* kChunkHandle = "00000000-0000-4000-8000-000000000003";
constexpr const char* kPendingHandle = "00000000-0000-4000-8000-000000000004";

enum class Target { lookup, create, chunk, complete, item };
constexpr std::array<Target, 5> kTargets = {Target::lookup, Target::create, Target::chunk,
                                            Target::complete, Target::item};

// The same descriptor goes into the stored records and into the relay's faithful answers, so both
// sides agree on every field. Change it here and both change together.
json descriptor(const std::string& id, bool recording) {
    json value = {{"id", id},         {"kind", recording ? "recording" : "transfer"},
                  {"byteLength", 10}, {"chunkSize", tq::kChunkSize},
                  {"chunkCount", 1},  {"encryptedMetadata", "twtm1.AAAAAAAAAAAAAAAA.AA"}};
    // A recording carries two fields more than a plain transfer. The token is the 6-character
    // prefix and 43 letters, 49 characters in all.
    if (recording) {
        value["endedAt"] = 1700000000000;
        value["dedupToken"] = "twrd1." + std::string(43, 'A');
    }
    return value;
}

struct Reply {
    relay_http::ResponseHead head;
    std::string body;
};

// Answers from the reply the fuzzer made for its request, and a faithful one for the others.
class ScriptedRelay final : public relay_http::Transport {
public:
    // Hands over the head first, then the body in blocks of at most kBlockBytes, the last one
    // shorter where the size is no multiple. An empty body leads to no on_body call at all. As
    // soon as the sink returns false the delivery stops and the request counts as abandoned.
    relay_http::Outcome perform(const relay_http::Request& request,
                                relay_http::ResponseSink& sink) override {
        Reply reply = answer(request);
        if (!sink.on_head(reply.head))
            return relay_http::Outcome::abandoned;
        for (std::size_t at = 0; at < reply.body.size(); at += relay_http::kBlockBytes)
            if (!sink.on_body(std::string_view(reply.body).substr(at, relay_http::kBlockBytes)))
                return relay_http::Outcome::abandoned;
        return relay_http::Outcome::completed;
    }

    // The three fields are set from the input's first byte and its body before the relay is handed
    // to a queue, and perform only reads them.
    Target target = Target::create;
    Reply fuzzed;
    bool recording = false;

private:
    // Sorts a request by its URL and method. A chunk download must be recognised first: it is a
    // GET too, and would otherwise be taken for Target::item. It therefore gets the faithful
    // envelope in every run, even when the item answer is the fuzzed one.
    Reply answer(const relay_http::Request& request) {
        const std::string& url = request.url;
        const std::string base = kDestination;
        if (request.method == "GET" && url.find("/chunks/") != std::string::npos)
            return chunk_answer();
        // The order matters here as well: the exact URLs and the "/complete" ending are tested
        // before the method, so what remains is an item when it is a GET and an uploaded chunk
        // otherwise.
        Target asked = url == base + "/recording-dedup/lookup" ? Target::lookup
                       : url == base                           ? Target::create
                       : url.ends_with("/complete")            ? Target::complete
                       : request.method == "GET"               ? Target::item
                                                               : Target::chunk;
        // Repeated requests of the chosen kind all get the same fuzzed reply.
        if (asked == target)
            return fuzzed;
        if (asked == Target::lookup)
            return ok(json{{"dedupVersion", 1}, {"receipt", nullptr}});
        // The download's descriptor is never that of a recording, because the fixture enqueued it
        // as a plain transfer; the faithful answer has to match that record whatever the recording
        // flag says.
        json item = descriptor(asked == Target::item ? kDownloadId : kUploadId,
                               recording && asked != Target::item);
        // One body serves four requests: create and chunk report "uploading", complete and item
        // report "ready". Only complete adds a server time.
        item["status"] = asked == Target::complete || asked == Target::item ? "ready" : "uploading";
        item["uploadedChunks"] = json::array();
        json body = {{"item", item}, {"dedupVersion", 1}, {"duplicate", false}};
        if (asked == Target::complete)
            body["serverTime"] = 1700000000000;
        return ok(body);
    }

    static Reply ok(const json& body) {
        return Reply{.head = {.status = 200}, .body = body.dump()};
    }

    // The checksum header is computed from the very bytes sent, 4 + 38 = 42 of them, and the
    // announced length is the same 42, so the head and the body agree.
    static Reply chunk_answer() {
        std::string envelope = "TWT1" + std::string(38, 'e');
        Reply reply{.head = {.status = 200, .content_length = envelope.size()}, .body = envelope};
        reply.head.headers = {{"x-tarnwick-sha256", tq::sha256_hex(envelope)}};
        return reply;
    }
};

// A short write ends the process, since a chunk file cut off here would spoil every upload that
// follows.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        std::abort();
    std::fclose(file);
}

struct Fixture {
    Fixture() {
        // Every queue write is flushed to the disk; in memory the flushes cost nothing.
        std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        pattern += "/tarnwick-relay-answers-fuzz-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so pattern holds the real folder
        // afterwards.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root = std::filesystem::canonical(pattern);
        auto opened_upload = tq::open_queue_dir(root, tq::QueueKind::upload);
        auto opened_download = tq::open_queue_dir(root, tq::QueueKind::download);
        if (!opened_upload || !opened_download)
            std::abort();
        upload = std::make_unique<tq::QueueContext>(std::move(opened_upload).value());
        download = std::make_unique<tq::QueueContext>(std::move(opened_download).value());
        const json scope = {{"destination", kDestination}, {"vaultId", kVault}};
        // Both queues get the destination and vault that the records below also name.
        if (!native_upload::upload_command(*upload, "setUploadScope", scope) ||
            !native_download::download_command(*download, "setDownloadScope", scope))
            std::abort();

        std::string envelope = "TWT1" + std::string(38, 'c');
        write_file(root / (std::string(kChunkHandle) + ".bin"), envelope);
        // The description of the chunk file just written; its byteLength is taken from the
        // envelope, so the two stay equal if the envelope changes.
        write_file(root / (std::string(kChunkHandle) + ".json"),
                   json({{"byteLength", envelope.size()},
                         {"cachePurpose", "chunk"},
                         {"complete", true},
                         {"handle", kChunkHandle},
                         {"mime", "application/octet-stream"},
                         {"name", "x.twt"},
                         {"owned", true}})
                       .dump());

        json request = {{"descriptor", descriptor(kDownloadId, false)},
                        {"destination", kDestination},
                        {"vaultId", kVault},
                        {"serverToken", "tok"},
                        {"requested", true}};
        if (!native_download::download_command(*download, "enqueueDownload", request))
            std::abort();
        // The record is read back from the queue instead of being written by hand, so each run
        // starts from the form the queue itself stores.
        auto record = tq::read_transfer_record(*download, kDownloadId);
        if (!record)
            std::abort();
        // One chunk handle for every input, so that runs overwrite their files.
        download_record = std::move(record).value();
        download_record["pendingChunk"] = {{"index", 0}, {"handle", kPendingHandle}};
    }
    // The queue contexts go before the folder they were opened on. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    ~Fixture() {
        upload.reset();
        download.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // A fresh record of a one-chunk upload with nothing sent yet. Its total of 10 repeats the
    // descriptor's byteLength, and its epoch of 1 is the one run_upload passes when it writes the
    // success back.
    json upload_record(bool recording) const {
        return {{"id", kUploadId},
                {"destination", kDestination},
                {"vaultId", kVault},
                {"serverToken", "tok"},
                {"descriptor", descriptor(kUploadId, recording)},
                {"chunks", json::array({{{"index", 0}, {"handle", kChunkHandle}}})},
                {"epoch", 1},
                {"attempts", 0},
                {"state", "uploading"},
                {"total", 10},
                {"loaded", 0},
                {"nextAttemptAt", 0}};
    }

    std::filesystem::path root;
    std::unique_ptr<tq::QueueContext> upload;
    std::unique_ptr<tq::QueueContext> download;
    json download_record;
};

std::unique_ptr<Fixture> made;

// Saving under the same id each time puts the stored record back to its start, so that one input's
// result does not carry over to the next.
void run_upload(ScriptedRelay& relay) {
    json record = made->upload_record(relay.recording);
    if (!tq::save_transfer_record(*made->upload, record))
        std::abort();
    native_upload::UploadJobContext job{made->upload.get(), &relay, record};
    // A job that ends in an error is an ordinary result for a fuzzed answer, not a finding.
    auto outcome = native_upload::run_upload_job(job);
    if (!outcome)
        return;
    // The depth is checked only where the completion answer was the fuzzed one; for the other
    // targets the completion reply is the faithful one.
    if (relay.target == Target::complete &&
        common::nests_deeper_than(relay.fuzzed.body, tq::kAnswerDepth))
        std::abort();
    // A write-back may fail (a record past the file size); one written must read back.
    if (!native_upload::record_upload_success(*made->upload, kUploadId, 1, *outcome))
        return;
    // The listing must succeed, and it is also turned into text: dump throws on a string that is
    // not valid UTF-8, and the uncaught exception would end the run as a finding.
    auto listed = native_upload::list_uploads(*made->upload);
    if (!listed)
        std::abort();
    (void)listed->dump();
}

// Stricter than run_upload: the step has to return success whatever the relay answered, so an
// error from it is a finding even for a 429 or an unreadable body.
void run_download(ScriptedRelay& relay) {
    // A copy, so the fixture's record stays as it was for the next input.
    json record = made->download_record;
    if (!tq::save_transfer_record(*made->download, record))
        std::abort();
    if (!native_download::run_download_step(*made->download, relay, record))
        std::abort();
    auto listed = native_download::list_downloads(*made->download);
    if (!listed)
        std::abort();
    (void)listed->dump();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    made = std::make_unique<Fixture>();
    // Handlers registered here run before the destructors of objects built at startup, so the
    // fixture is gone, and its scratch folder removed, while those still exist.
    std::atexit([] { made.reset(); });
    return 0;
}

// The choices share bits of the first byte: its value modulo 5 gives the target, bits 3 and 4 the
// status, bit 5 the announced length and bit 7 the recording flag. For example 0x13 is 19: 19 % 5
// = 4 picks item, 19 >> 3 = 2 picks 429, and the length is not announced.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    ScriptedRelay relay;
    relay.target = kTargets[data[0] % kTargets.size()];
    // A lookup is always run with a recording, whose descriptor has the dedupToken.
    relay.recording = relay.target == Target::lookup || (data[0] & 0x80) != 0;
    // 200 stands twice, so half of the bit patterns keep the success status.
    static constexpr std::array<long, 4> kStatuses = {200, 200, 429, 503};
    relay.fuzzed.head.status = kStatuses[(data[0] >> 3) & 3];
    if (relay.fuzzed.head.status != 200)
        relay.fuzzed.head.headers = {{"retry-after", "1"}};
    relay.fuzzed.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    // When announced, the length is the body's true size; a false length is not among the cases
    // tried.
    if ((data[0] & 0x20) != 0)
        relay.fuzzed.head.content_length = relay.fuzzed.body.size();
    if (relay.target == Target::item)
        run_download(relay);
    else
        run_upload(relay);
    return 0;
}

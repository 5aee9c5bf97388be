// Drops reported as the shell reports them, by both sources, with the drop state's clocks under
// the test's control; then the drop commands through the real dispatcher.
#include "drop_ingest/drop_ingest.h"
#include "native_media/drop_commands.h"
#include "native_media/media_fixture.h"

#include "folder_transfer/folder_packing.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace {

using namespace media_testing;
using namespace std::chrono_literals;
using Kind = shell::DragDropEvent::Kind;

struct Emitted {
    std::string label;
    std::string event;
    json payload;
};

// Takes the page's place. Deliveries collect in order under the mutex, so an event arriving on one
// thread and a look from another do not touch the list at the same time.
class RecordingSink : public shell::EventSink {
public:
    void deliver_event(const std::string& label, const std::string& event,
                       const std::string& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({label, event, json::parse(payload)});
    }
    std::vector<Emitted> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Emitted> events_;
};

// Both clocks of the drop state, moved by the test.
struct TestClocks {
    std::atomic<std::int64_t> monotonic_ms{3600000};
    std::atomic<std::uint64_t> wall_ms{1750000000000};

    drop_ingest::DropClock read() const {
        return {drop_ingest::Instant{} + std::chrono::milliseconds(monotonic_ms.load()),
                wall_ms.load()};
    }
    // Moves both clocks by the same amount, as passing time does. A test that needs them to
    // disagree changes the fields directly.
    void advance(std::chrono::milliseconds by) {
        monotonic_ms += by.count();
        wall_ms += by.count();
    }
};

// Builds the plugin list that gives the app a drop state reading the test's clocks. The commands
// and the event handler then work on that one state. The lambdas hold the clocks by shared
// pointer, so the clocks last as long as the state does.
std::vector<shell::Plugin> drop_state_with(std::shared_ptr<TestClocks> clocks) {
    return {
        {.name = "drop-clocks", .setup = [clocks](shell::AppHandle& app) -> common::Result<void> {
             app.state().manage(
                 std::make_shared<drop_ingest::DropState>([clocks] { return clocks->read(); }));
             return {};
         }}};
}

json drag(bool active) {
    return {{"event", "tarnwick-transfer-drag"}, {"payload", {{"active", active}}}};
}
json drop_error(const std::string& code) {
    return {{"event", "tarnwick-transfer-drop-error"}, {"payload", {{"code", code}}}};
}

// A base of its own, so the clocks exist before the app is built.
struct WithTestClocks {
    std::shared_ptr<TestClocks> clocks_ = std::make_shared<TestClocks>();
};

// The order of the bases matters: they are constructed left to right, so clocks_ is set by the
// time MediaCommandTest receives the plugin. With the two swapped, the plugin would copy a pointer
// not yet constructed.
class DropTest : protected WithTestClocks, public MediaCommandTest {
protected:
    DropTest() : MediaCommandTest(drop_state_with(clocks_)) {
        app_->handle().set_event_sink(&sink_);
    }
    ~DropTest() override {
#ifdef TARNWICK_TEST_BUILD
        // The tests' hooks refer to their own locals, so they are cleared before a later test
        // could call them.
        folder_transfer::set_packing_hook(nullptr);
        native_media::set_drop_import_hook(nullptr);
#endif
        // sink_ is destroyed before app_, which belongs to a base, so the app must let go of the
        // pointer first.
        app_->handle().set_event_sink(nullptr);
    }

    void report(Kind kind, std::vector<std::string> paths = {},
                const std::string& source = "window", const std::string& label = "main") {
        drop_ingest::handle_drop_event(app_->handle(), label, source,
                                       {.kind = kind, .paths = std::move(paths)});
    }
    // What the page has received since the last look, once `count` events are in.
    json events(std::size_t count) {
        // Waits for at least `count` events and later takes everything there is, so the caller's
        // comparison also fails on one too many. With a count of 0 this is met at once, and only
        // the draining can bring something in.
        EXPECT_TRUE(loop_.run_until([&] { return sink_.size() >= count; })) << count;
        loop_.run_until([] { return false; }, 0ms); // drains the rest: an extra event shows
        json list = json::array();
        for (const Emitted& e : sink_.take()) {
            EXPECT_EQ(e.label, "main");
            list.push_back({{"event", e.event}, {"payload", e.payload}});
        }
        return list;
    }
    // Drops `paths` from one source and answers the dropId it was given.
    std::string drop(const std::vector<std::string>& paths, const std::string& source = "window") {
        // An accepted drop sends two events in a fixed order: the drag ends, then the drop is
        // announced. A second report of a drop still queued does the same, so the tests can call
        // this for both sources and compare the ids.
        report(Kind::Drop, paths, source);
        json seen = events(2);
        EXPECT_EQ(seen[0], drag(false));
        EXPECT_EQ(seen[1]["event"], "tarnwick-transfer-drop") << seen;
        return seen[1]["payload"].value("dropId", "");
    }
    json peek() {
        return json::parse(answer("native_drop_peek", json::object()));
    }
    std::vector<std::string> queued_ids() {
        std::vector<std::string> ids;
        for (const json& ticket : peek())
            ids.push_back(ticket["dropId"]);
        return ids;
    }
    std::string import(const std::string& drop_id) {
        return outcome("native_drop_import", {{"dropId", drop_id}});
    }
    // Creates the directory around the path but not the entry itself: dropped("gone") names
    // nothing that exists, and a repeated name answers the same path.
    fs::path dropped(const std::string& name) {
        fs::path path = temp_.path() / "dropped" / name;
        fs::create_directories(path.parent_path());
        return path;
    }
    // The folder counts as an entry beside its files, so folder_of("A", 5999) makes 6,000 entries.
    // The files are empty, which keeps the byte limit out of the counting tests.
    fs::path folder_of(const std::string& name, std::size_t files) {
        fs::path root = dropped(name);
        fs::create_directories(root);
        for (std::size_t i = 0; i < files; ++i)
            write_file(root / ("f" + std::to_string(i)), "");
        return root;
    }

    RecordingSink sink_;
};

// Follows one selection from the report to the cache: both paths share a ticket, peeking leaves it
// in place, and importing turns each path into a record of its own, in the order dropped.
TEST_F(DropTest, ADroppedFileAndFolderBecomeOneTicketThenTwoCacheFiles) {
    fs::path file = dropped("f.txt");
    write_file(file, "hello");
    fs::path folder = dropped("D");
    fs::create_directories(folder / "sub");
    write_file(folder / "sub" / "a.txt", "abc");
    std::uint64_t at = clocks_->wall_ms;

    std::string id = drop({file.string(), folder.string()});
    ASSERT_TRUE(media_store::is_valid_file_handle(id)) << id;
    std::string listed = answer("native_drop_peek", json::object());
    // The summary keeps its own key order.
    EXPECT_EQ(listed, "[{\"dropId\":\"" + id + "\",\"createdAt\":" + std::to_string(at) +
                          ",\"expiresAt\":" + std::to_string(at + 120000) + ",\"itemCount\":2}]");
    EXPECT_EQ(answer("native_drop_peek", json::object()), listed);

    std::string imported = answer("native_drop_import", {{"dropId", id}});
    EXPECT_TRUE(imported.starts_with("{\"dropId\":\"" + id + "\",\"files\":[")) << imported;
    json files = json::parse(imported)["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["name"], "f.txt");
    EXPECT_EQ(files[0]["mime"], "application/octet-stream");
    EXPECT_EQ(files[0]["byteLength"], 5);
    EXPECT_FALSE(files[0].contains("folder"));
    EXPECT_EQ(read_file(file_of(files[0]["handle"], "bin")), "hello");
    EXPECT_EQ(files[1]["name"], "D.zip");
    EXPECT_EQ(files[1]["mime"], "application/zip");
    // The counts take in the dropped folder itself: D and sub are 2 directories, and a.txt makes
    // it 3 entries.
    EXPECT_EQ(files[1]["folder"], json({{"directoryCount", 2},
                                        {"entryCount", 3},
                                        {"fileCount", 1},
                                        {"name", "D"},
                                        {"version", 1}}));
    for (const json& record : files) {
        EXPECT_EQ(record["cachePurpose"], "download");
        EXPECT_EQ(record["complete"], true);
        EXPECT_EQ(record["owned"], true);
    }
    // The embedded form sorts its keys.
    EXPECT_NE(imported.find("{\"byteLength\":5,\"cacheCreatedAt\":"), std::string::npos);
    // The import claimed the ticket, so a second one finds nothing. Claimed and expired tickets
    // get the same refusal.
    EXPECT_EQ(import(id), "drop_ticket_expired");
    EXPECT_EQ(peek(), json::array());
}

TEST_F(DropTest, DragReportsOfTheMainWindowOnlyAndNoTicketWithoutADrop) {
    for (const char* source : {"window", "webview"}) {
        report(Kind::Enter, {"/dev/null/a"}, source);
        report(Kind::Over, {}, source);
        report(Kind::Leave, {}, source);
    }
    // Over sends nothing, so three reports from each source give two events each. Drag reports of
    // the two sources are not merged.
    EXPECT_EQ(events(4), json::array({drag(true), drag(false), drag(true), drag(false)}));
    // From a window other than main not even a drop gets through: no drag event and no ticket.
    for (Kind kind : {Kind::Enter, Kind::Over, Kind::Drop, Kind::Leave})
        report(kind, {"/dev/null/a"}, "window", "other");
    EXPECT_EQ(events(0), json::array());
    EXPECT_EQ(peek(), json::array());
}

// One drop may be reported by both sources. The second report counts as the same drop if it comes
// from the other source, less than 250 ms later, with the same paths in the same order; it then
// gets the first ticket's id instead of a new ticket.
TEST_F(DropTest, TheOtherSourcesReportWithin250MillisecondsIsTheSameDrop) {
    struct Case {
        const char* what;
        std::chrono::milliseconds later;
        const char* second_source;
        std::vector<std::string> second_paths;
        bool same;
    };
    std::vector<std::string> paths = {"/dev/null/a b", "/dev/null/c/d"};
    // The limit is exclusive: 249 ms still matches and 250 ms does not. Doubled slashes, a dot
    // component and a trailing slash make no difference, while the order of the paths does.
    std::vector<Case> cases = {
        // Paths under a file can never exist, so the claims below write nothing.
        {"webview 100 ms later", 100ms, "webview", paths, true},
        {"webview 249 ms later", 249ms, "webview", paths, true},
        {"parsed alike", 10ms, "webview", {"/dev/null//a b", "/dev/null/./c/d/"}, true},
        {"webview 250 ms later", 250ms, "webview", paths, false},
        {"webview 260 ms later", 260ms, "webview", paths, false},
        {"the same source again", 10ms, "window", paths, false},
        {"other paths", 10ms, "webview", {"/dev/null/a b"}, false},
        {"the paths reordered", 10ms, "webview", {"/dev/null/c/d", "/dev/null/a b"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string first = drop(paths);
        clocks_->advance(c.later);
        std::string second = drop(c.second_paths, c.second_source);
        EXPECT_EQ(first == second, c.same);
        EXPECT_EQ(queued_ids().size(), c.same ? 1u : 2u);
        // Empties the queue for the next case. Left alone, the eight cases would pile up 13
        // tickets within seconds, more than the eight the queue takes.
        for (const std::string& id : queued_ids())
            (void)import(id); // the paths do not exist; the ticket is claimed all the same
        // Carries the clocks beyond the 250 ms. Otherwise a webview drop that got its own ticket
        // at the end of one case could be matched by the window drop that opens the next.
        clocks_->advance(1s);
    }
    // A third report after a match is a new drop.
    std::string first = drop(paths);
    EXPECT_EQ(drop(paths, "webview"), first);
    EXPECT_NE(drop(paths, "window"), first);
    EXPECT_EQ(queued_ids().size(), 2u);
}

TEST_F(DropTest, TheOtherSourcesReportOfAClaimedDropSendsNothing) {
    std::string id = drop({"/dev/null/a"});
    EXPECT_EQ(import(id), "folder_source_unavailable");
    report(Kind::Drop, {"/dev/null/a"}, "webview");
    // The late report still ends the drag, but no drop is announced: its id could no longer be
    // imported. The failed import had claimed the ticket.
    EXPECT_EQ(events(1), json::array({drag(false)}));
    EXPECT_EQ(peek(), json::array());
}

TEST_F(DropTest, SelectionsOutsideTheLimitsAreRefusedOncePerReport) {
    // Makes `count` distinct absolute paths of exactly `bytes` bytes by padding a numbered
    // directory: many(128, 10) runs from "/0/" with seven letters to "/127/" with five. `bytes`
    // must not be less than the numbered part, since the subtraction is unsigned.
    auto many = [](std::size_t count, std::size_t bytes) {
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < count; ++i) {
            std::string path = "/" + std::to_string(i) + "/";
            paths.push_back(path + std::string(bytes - path.size(), 'p'));
        }
        return paths;
    };
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"no paths", {}, false},
        {"128 paths", many(128, 10), true},
        {"129 paths", many(129, 10), false},
        {"a relative path", {"/dev/null/a", "tmp/b"}, false},
        {"an address that is not a local file", {"/dev/null/a", "http://example.com/a"}, false},
        {"a path of 32,768 bytes", many(1, 32768), true},
        {"a path of 32,769 bytes", many(1, 32769), false},
        {"1,048,576 bytes in all", many(32, 32768), true},
        {"1,048,577 bytes in all",
         [&] {
             // 32 paths of 32,768 bytes are exactly 1,048,576; the single slash adds the one byte
             // too many, while 33 paths stay well within the 128.
             auto paths = many(32, 32768);
             paths.push_back("/");
             return paths;
         }(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* source : {"window", "webview"})
            report(Kind::Drop, c.paths, source);
        json seen = events(4);
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0], drag(false));
        EXPECT_EQ(seen[2], drag(false));
        if (c.accepted) {
            EXPECT_EQ(seen[1]["event"], "tarnwick-transfer-drop");
            // The second report was recognised as the same drop, so it carries the same id.
            EXPECT_EQ(seen[3], seen[1]);
            EXPECT_EQ(peek()[0]["itemCount"], c.paths.size());
            (void)import(seen[1]["payload"]["dropId"]);
        } else {
            EXPECT_EQ(seen[1], drop_error("drop_selection_limit"));
            EXPECT_EQ(seen[3], drop_error("drop_selection_limit"));
            EXPECT_EQ(peek(), json::array());
        }
    }
}

TEST_F(DropTest, ANinthTicketIsRefusedButAQueuedOneIsStillRecognised) {
    std::vector<std::string> ids;
    // The clocks stand still, so none of the eight expires, and each path is different, so each
    // drop gets a ticket of its own.
    for (int i = 0; i < 8; ++i)
        ids.push_back(drop({"/dev/null/" + std::to_string(i)}));
    report(Kind::Drop, {"/dev/null/8"}, "window");
    EXPECT_EQ(events(2), json::array({drag(false), drop_error("drop_queue_full")}));
    // The refused drop left the eighth held, so its other report is still the same drop.
    EXPECT_EQ(drop({"/dev/null/7"}, "webview"), ids[7]);
    EXPECT_EQ(queued_ids(), ids);
}

// A ticket ends as soon as either clock has run 120 s since the drop. It is still there at 119,999
// ms and gone at 120,000.
TEST_F(DropTest, TicketsLiveFor120SecondsOnBothClocks) {
    std::string id = drop({"/dev/null/a"});
    clocks_->wall_ms += 119999;
    EXPECT_EQ(queued_ids(), std::vector<std::string>{id});
    clocks_->wall_ms += 1;
    EXPECT_EQ(queued_ids(), std::vector<std::string>{});

    // The wall clock set back an hour does not keep a ticket past 120 s of the monotonic one.
    id = drop({"/dev/null/b"});
    // By the wall clock the ticket now has more than an hour left, so only the monotonic clock can
    // end it.
    clocks_->wall_ms -= 3600000;
    clocks_->monotonic_ms += 119999;
    EXPECT_EQ(queued_ids(), std::vector<std::string>{id});
    clocks_->monotonic_ms += 1;
    EXPECT_EQ(queued_ids(), std::vector<std::string>{});
    EXPECT_EQ(import(id), "drop_ticket_expired");

    // A wall clock at the end of its range saturates the expiry.
    clocks_->wall_ms = std::numeric_limits<std::uint64_t>::max() - 5;
    // Plain addition would wrap: 5 below the maximum plus 120,000 gives 119,994, a time long past,
    // and the ticket would be gone at once.
    drop({"/dev/null/c"});
    EXPECT_EQ(peek()[0]["expiresAt"], std::numeric_limits<std::uint64_t>::max());
}

TEST_F(DropTest, TheCommandsAnswerTheirRefusals) {
    std::string id = drop({"/dev/null/a"});
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* command;
        json request;
        const char* window;
        std::string answer;
    };
    // A valid id does not help a window other than main. Ids are lower case only, so a queued id
    // in capitals is invalid, not unknown. The last id is well formed but was not given out here,
    // and is answered like an expired one.
    std::vector<Case> cases = {
        {"native_drop_peek", json::object(), "other", "drop_window_not_allowed"},
        {"native_drop_import", {{"dropId", id}}, "other", "drop_window_not_allowed"},
        {"native_drop_import", {{"dropId", upper}}, "main", "drop_ticket_invalid"},
        {"native_drop_import", {{"dropId", "not-a-uuid"}}, "main", "drop_ticket_invalid"},
        {"native_drop_import",
         {{"dropId", "0f8fad5b-d9cb-469f-a165-70867728950e"}},
         "main",
         "drop_ticket_expired"},
    };
    for (const Case& c : cases) {
        auto reply = start(c.command, c.request, c.window);
        ASSERT_TRUE(wait(reply));
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->payload, c.answer) << c.command << " " << c.request;
    }
    // None of the refusals used up the ticket.
    EXPECT_EQ(queued_ids(), std::vector<std::string>{id});
    auto missing = start("native_drop_import", json::object());
    ASSERT_TRUE(wait(missing));
    EXPECT_FALSE(missing->ok);
    EXPECT_NE(missing->payload.find("request"), std::string::npos) << missing->payload;
}

TEST_F(DropTest, APoisonedDropStateRefusesTheCommandsAndIgnoresDrops) {
    auto state = app_->handle().state().try_get<drop_ingest::DropState>();
    try {
        // The guard is destroyed while the exception unwinds, and that poisons the state: from
        // then on its users are refused, since the holder may have left it half changed.
        auto locked = state->lock();
        throw std::runtime_error("a holder fails inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(rejection("native_drop_peek", json::object()), "drop_state_unavailable");
    EXPECT_EQ(rejection("native_drop_import", {{"dropId", "0f8fad5b-d9cb-469f-a165-70867728950e"}}),
              "drop_state_unavailable");
    // A drop has no caller to answer, so it ends the drag and leaves neither a ticket nor an error
    // event.
    report(Kind::Drop, {"/dev/null/a"});
    EXPECT_EQ(events(1), json::array({drag(false)}));
}

TEST_F(DropTest, TheBatchIsMeasuredWholeBeforeAnythingIsWritten) {
    fs::path big_a = dropped("a.bin");
    fs::path big_b = dropped("b.bin");
    write_file(big_a, "");
    write_file(big_b, "");
    fs::resize_file(big_a, 1000000000);
    fs::resize_file(big_b, 1000000000);
    fs::path loose = dropped("loose.txt");
    write_file(loose, "x");
    fs::path link = dropped("link.txt");
    fs::create_symlink(loose, link);
    struct Case {
        const char* what;
        std::vector<fs::path> paths;
        std::string answer;
    };
    // The cases lean on the ones before: folder_of makes A, B and C once, and later cases name
    // them by dropped() alone. A and B hold 6,000 entries each with their roots, 12,000 together;
    // C holds 10,000, so one loose file makes 10,001. The bytes are summed too, and 2,000,000,000
    // is already too much.
    std::vector<Case> cases = {
        {"two folders of 6,000 entries",
         {folder_of("A", 5999), folder_of("B", 5999)},
         "folder_entry_limit"},
        {"10,001 entries in all", {folder_of("C", 9999), loose}, "folder_entry_limit"},
        {"2,000,000,000 bytes in all", {big_a, big_b}, "folder_size_limit"},
        {"a path with a dot-dot component",
         {loose, dropped("A") / ".." / "B"},
         "folder_invalid_path"},
        {"a missing source after a good one",
         {loose, dropped("gone")},
         "folder_source_unavailable"},
        // Every path is inspected before the limits are applied.
        {"a link after 2,000,000,000 bytes", {big_a, big_b, link}, "folder_symlink_rejected"},
        {"a link after 12,000 entries",
         {dropped("A"), dropped("B"), link},
         "folder_symlink_rejected"},
        {"a dot-dot path after 10,001 entries",
         {dropped("C"), loose, dropped("A") / ".." / "B"},
         "folder_invalid_path"},
        {"too many entries before too many bytes",
         {dropped("A"), dropped("B"), big_a, big_b},
         "folder_entry_limit"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths;
        for (const fs::path& path : c.paths)
            paths.push_back(path.string());
        EXPECT_EQ(import(drop(paths)), c.answer) << c.what;
        // Even the good files ahead of the bad one must not have been written.
        EXPECT_EQ(records(), std::vector<std::string>{}) << c.what;
    }
    // Exactly 10,000 entries in all pass (A holds 6,000 of them).
    auto imported = json::parse(
        answer("native_drop_import",
               {{"dropId", drop({dropped("A").string(), folder_of("G", 3999).string()})}}));
    // G adds itself and 3,999 files, 4,000 entries, to A's 6,000.
    EXPECT_EQ(imported["files"].size(), 2u);
}

// The largest batch there may be: the loose file and the folder's archive together are
// 1,999,999,999 bytes. The sources are sparse so that only the copies take up the disk.
TEST_F(DropTest, TheLargestBatchIsImportedWhole) {
    // Makes a file with known text at both ends and a hole between, so reading the two ends of a
    // copy shows whether it reached its full length. The size must be at least 8 to hold both.
    auto sparse = [](const fs::path& path, std::uint64_t size) {
        write_file(path, "head");
        fs::resize_file(path, size);
        // Opened for reading as well, because opening for output alone would truncate the file and
        // lose its head and size.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(size - 4));
        out << "tail";
        ASSERT_TRUE(out.good()) << path;
    };
    fs::path folder = dropped("Big");
    fs::create_directories(folder);
    sparse(folder / "inner.bin", 1000000000);
    // Learns the archive's length before it is written. Its headers make it larger than the
    // 1,000,000,000 bytes inside, and the loose file is sized to fill exactly what is left.
    auto inspected =
        folder_transfer::inspect_transfer_source(folder.string(), media_dir().string());
    ASSERT_TRUE(inspected) << inspected.error();
    std::uint64_t archive = inspected->byte_length;
    std::uint64_t rest = folder_transfer::kMaxByteLength - archive;
    fs::path loose = dropped("loose.bin");
    sparse(loose, rest);

    json files = json::parse(answer(
        "native_drop_import", {{"dropId", drop({loose.string(), folder.string()})}}))["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["byteLength"], rest);
    EXPECT_EQ(files[1]["byteLength"], archive);
    EXPECT_EQ(files[1]["folder"]["fileCount"], 1);
    for (const json& file : files) {
        EXPECT_EQ(file["complete"], true);
        EXPECT_EQ(fs::file_size(file_of(file["handle"], "bin")), file["byteLength"]);
    }
    std::ifstream copy(file_of(files[0]["handle"], "bin"), std::ios::binary);
    std::string head(4, '\0');
    std::string tail(4, '\0');
    copy.read(head.data(), 4);
    copy.seekg(static_cast<std::streamoff>(rest - 4));
    copy.read(tail.data(), 4);
    EXPECT_EQ(head + tail, "headtail");
    // unzip tests the archive without extracting it and exits with 0 if it is sound.
    std::string check = "unzip -tqq '" + file_of(files[1]["handle"], "bin").string() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

#ifdef TARNWICK_TEST_BUILD
// Sources are packed in order. The hook changes 3.txt while the folder before it is being packed,
// so the third source no longer matches its inspection when its turn comes, and what was written
// for the first two is discarded.
TEST_F(DropTest, AFailedPackDiscardsTheEarlierFilesAndLeavesTheRestUnread) {
    fs::path first = dropped("1.txt");
    write_file(first, "one");
    fs::path second = folder_of("Two", 2);
    fs::path third = dropped("3.txt");
    write_file(third, "three");
    fs::path fourth = dropped("4.txt");
    write_file(fourth, "four");
    std::vector<std::string> copied;
    folder_transfer::set_packing_hook([&](const folder_transfer::WalkEntry& entry) {
        copied.push_back(entry.archive_path);
        if (entry.archive_path == "Two/f1")
            write_file(third, "three changed"); // after its inspection, before its packing
    });
    std::string id = drop({first.string(), second.string(), third.string(), fourth.string()});
    EXPECT_EQ(import(id), "folder_source_changed");
    EXPECT_EQ(records(), std::vector<std::string>{});
    // 3.txt was refused before the hook saw it, and 4.txt was not reached.
    EXPECT_EQ(copied, (std::vector<std::string>{"1.txt", "Two/f0", "Two/f1"}));
    // The failure does not bring the ticket back; the files have to be dropped again.
    EXPECT_EQ(import(id), "drop_ticket_expired");
}

TEST_F(DropTest, FileCommandsGoOnWhileADropIsPacked) {
    std::string staged = create("staged.txt", 0);
    Gate gate;
    native_media::set_drop_import_hook([&] { gate.hold(); });
    auto running = start("native_drop_import", {{"dropId", drop({folder_of("Big", 3).string()})}});
    // Only once the gate is reached is the import known to be under way; a stat sent earlier might
    // not overlap it at all.
    ASSERT_TRUE(gate.wait_reached());
    // The import waits inside its task; the stat is answered meanwhile.
    EXPECT_EQ(json::parse(on_handle("native_file_stat", staged))["handle"], staged);
    EXPECT_EQ(running->answers.load(), 0);
    // The import cannot answer until this, so the checks that need it unfinished come before.
    gate.open();
    ASSERT_TRUE(wait(running));
    EXPECT_TRUE(running->ok) << running->payload;
}
#endif

} // namespace

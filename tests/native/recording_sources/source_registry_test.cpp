// Registering, listing and removing recording folders through the dispatcher.
#include "recording_sources/source_fixture.h"

#include <regex>
#include <set>

namespace {

using namespace source_testing;

// A well-formed id that no test registers. It stands for a source without a record, names planted
// damaged records, and its upper-case, braced and unhyphenated spellings must be refused as ids.
const std::string kAbsentId = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

TEST_F(SourceCommandTest, KindsAreCheckedBeforeAnyDialogAndADismissedDialogWritesNothing) {
    // Matching is exact: case, an empty text and a trailing blank all count. "voicememos" fails
    // here although "voiceMemos" below is recognised.
    for (const char* kind : {"Folder", "", "voicememos", "folder "})
        EXPECT_EQ(outcome("native_recording_sources_add", {{"kind", kind}}),
                  "invalid_recording_source_kind")
            << kind;
    // A known kind that cannot be added has its own error, so callers can tell it from a misspelt
    // one.
    EXPECT_EQ(outcome("native_recording_sources_add", {{"kind", "voiceMemos"}}),
              "recording_source_kind_unsupported");
    // No dialog was queued for the calls above, and the empty log proves that none of them opened
    // one.
    EXPECT_TRUE(dialogs_.log().empty());

    dialogs_.queue(DialogScript::cancel());
    // Dismissing the dialog is a success with the payload null, not an error.
    EXPECT_EQ(answer("native_recording_sources_add", {{"kind", "folder"}}), "null");
    auto log = dialogs_.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["kind"], "pick_folder");
    EXPECT_EQ(log[0]["title"], "授权只读扫描此录音文件夹（不会删除原件）");
    EXPECT_TRUE(names_ending(".source.json").empty());
    EXPECT_EQ(list(), json::array());
}

TEST_F(SourceCommandTest, AFolderIsRegisteredOnceWhicheverFormOfItsPathIsPicked) {
    // The system must outlive the scope that installs it, so it is declared first and destroyed
    // last. Its fixed clock makes createdAt predictable.
    FaultySystem system;
    system.clock = 1'234'567;
    media_store::ScopedStoreSystem installed(system);
    fs::path r = folder("R");
    std::string first = add_picked(r);
    auto source = json::parse(first);
    // The answer has its keys in alphabetical order and leaves the directory out; the sourceId is
    // the one part that cannot be predicted.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\{"createdAt":1234567,"kind":"folder",)"
                                                   R"("name":"R","sourceId":"[0-9a-f-]{36}"\})")))
        << first;
    EXPECT_TRUE(media_store::is_valid_file_handle(source["sourceId"].get<std::string>()));
    std::string stored = read_file(record_of(source["sourceId"]));
    // The record is compared byte for byte. Its keys come in a fixed order that differs from the
    // answer's, and the directory is stored in canonical form whatever form was picked.
    EXPECT_EQ(stored, R"({"source":{"sourceId":")" + source["sourceId"].get<std::string>() +
                          R"(","kind":"folder","name":"R","createdAt":1234567},"directory":")" +
                          fs::canonical(r).string() + R"(","items":[]})");
    // Masking with perms::all leaves the permission bits, which must be exactly 0600: the record
    // reveals a path, and other users may not read it.
    EXPECT_EQ(fs::status(record_of(source["sourceId"])).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The clock moves on so that a second registration would show. The answers below must equal
    // the first one, including createdAt 1234567.
    system.clock = 9'999'999;
    // Gives ".../recordings/./R//". Joining paths does not normalise them, so the dot and the
    // doubled slash reach the command as written.
    std::string spelled = (temp_.path() / "recordings" / "." / "R").string() + "//";
    EXPECT_EQ(add_picked(spelled), first);
    // The folder x has to exist, because the file system resolves "x/.." by going through x.
    folder("x");
    EXPECT_EQ(add_picked(temp_.path() / "recordings" / "x" / ".." / "R"), first);
    EXPECT_EQ(names_ending(".source.json").size(), 1u);
    EXPECT_EQ(list(), json::array({source}));
}

TEST_F(SourceCommandTest, LinksOnTheWayAndPathsThatAreNoFolderAreRefusedWithNothingWritten) {
    fs::path r = folder("R");
    // The first argument is the target: "linked" points at R itself, while "above" points at R's
    // parent, which puts the link in the middle of a picked path.
    fs::create_directory_symlink(r, temp_.path() / "recordings" / "linked");
    fs::create_directory_symlink(temp_.path() / "recordings", temp_.path() / "above");
    write_file(temp_.path() / "recordings" / "plain.m4a", "x");
    struct Case {
        fs::path picked;
        std::string error;
    };
    // Joining with "" adds a trailing slash, and a lookup of "linked/" follows the link, so that
    // spelling needs its own case. A relative path shares the link error; a missing folder and a
    // plain file each have their own.
    std::vector<Case> cases = {
        {temp_.path() / "recordings" / "linked", "recording_source_symlink_rejected"},
        {temp_.path() / "recordings" / "linked" / "", "recording_source_symlink_rejected"},
        {temp_.path() / "above" / "R", "recording_source_symlink_rejected"},
        {"relative/R", "recording_source_symlink_rejected"},
        {temp_.path() / "recordings" / "missing", "recording_source_unavailable"},
        {temp_.path() / "recordings" / "plain.m4a", "recording_source_not_directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(add_picked(c.picked), c.error) << c.picked;
    EXPECT_TRUE(names_ending(".source.json").empty());
    // A refusal must come before the save begins, so no temporary may be left either.
    EXPECT_TRUE(names_ending(".tmp").empty());
}

TEST_F(SourceCommandTest, TheNameIsTheFoldersLastComponentCutTo180Characters) {
    // 199 characters and one outside the Basic Multilingual Plane: 200 scalar values.
    std::string long_name = std::string(179, 'n') + "\xF0\x9F\x8E\x99" + std::string(20, 'z');
    // The cut counts scalar values: 179 letters and the four-byte character make 180, so the 20
    // letters z go. Counting UTF-16 units would reach 181 and lose that character, and counting
    // bytes would split it.
    auto source = add(folder(long_name));
    EXPECT_EQ(source["name"], std::string(179, 'n') + "\xF0\x9F\x8E\x99");
    auto chinese = add(folder("会议录音 2024"));
    EXPECT_EQ(chinese["name"], "会议录音 2024");
}

TEST_F(SourceCommandTest, TwentySourcesAreTheLimitWhileAKnownFolderStillAnswers) {
    std::vector<json> sources;
    for (int i = 0; i < 19; ++i)
        sources.push_back(add(folder("f" + std::to_string(i))));
    // A damaged record does not count.
    write_file(media_dir() / (kAbsentId + ".source.json"), "{damaged");
    // The twentieth valid source. If the damaged file counted, the 19 before it would already make
    // 20 and this call would be refused.
    sources.push_back(add(folder("f19")));
    EXPECT_EQ(list().size(), 20u);
    EXPECT_EQ(add_picked(folder("f20")), "recording_source_limit");
    // A folder already registered is recognised even at the limit, and its stored source comes
    // back unchanged.
    EXPECT_EQ(json::parse(add_picked(folder("f7"))), sources[7]);
    // Twenty valid records and the damaged one, which registration neither removes nor replaces.
    EXPECT_EQ(names_ending(".source.json").size(), 21u);
}

TEST_F(SourceCommandTest, RacingRegistrationsCannotPassTheLimitNorRegisterAFolderTwice) {
    // With 18 sources there is room for two, so five requests at once must give two successes and
    // three refusals.
    for (int i = 0; i < 18; ++i)
        add(folder("f" + std::to_string(i)));
    std::vector<std::shared_ptr<Reply>> replies;
    for (int i = 0; i < 5; ++i) {
        dialogs_.queue(DialogScript::choose(folder("new" + std::to_string(i))));
        // Each request starts without waiting for the one before, so that they can overlap between
        // counting the sources and saving.
        replies.push_back(start("native_recording_sources_add", {{"kind", "folder"}}));
    }
    for (auto& reply : replies)
        ASSERT_TRUE(wait(reply));
    // Which requests win depends on timing, so the test counts successes instead of naming
    // folders.
    int added = 0;
    for (auto& reply : replies) {
        if (reply->ok)
            ++added;
        else
            EXPECT_EQ(reply->payload, "recording_source_limit");
    }
    EXPECT_EQ(added, 2);
    EXPECT_EQ(list().size(), 20u);

    ASSERT_EQ(remove(list()[0]["sourceId"]), R"({"removed":true})");
    // The list is read again, so this removes a second source. That leaves 18 and room for both
    // requests below: a double registration would give 20 instead of meeting the limit.
    ASSERT_EQ(remove(list()[0]["sourceId"]), R"({"removed":true})");
    fs::path same = folder("same");
    replies.clear();
    for (int i = 0; i < 2; ++i) {
        dialogs_.queue(DialogScript::choose(same));
        replies.push_back(start("native_recording_sources_add", {{"kind", "folder"}}));
    }
    for (auto& reply : replies)
        ASSERT_TRUE(wait(reply));
    ASSERT_TRUE(replies[0]->ok) << replies[0]->payload;
    // Equal payloads mean equal ids: the later request found the record of the earlier one.
    EXPECT_EQ(replies[0]->payload, replies[1]->payload);
    EXPECT_EQ(list().size(), 19u);
}

TEST_F(SourceCommandTest, TheListIsStableByCreationAndLeavesOutWhatDoesNotLoad) {
    EXPECT_EQ(answer("native_recording_sources_list", json::object()), "[]");
    // The id inside the record and the file name are separate arguments, so that they can
    // disagree. The directory does not exist, which listing does not mind.
    auto write_record = [&](const std::string& id, std::uint64_t created, const std::string& as) {
        write_file(media_dir() / as, R"({"source":{"sourceId":")" + id +
                                         R"(","kind":"folder","name":"n)" + id +
                                         R"(","createdAt":)" + std::to_string(created) +
                                         R"(},"directory":"/nowhere","items":[]})");
    };
    std::vector<std::string> ids = {"11111111-1111-4111-8111-111111111111",
                                    "22222222-2222-4222-8222-222222222222",
                                    "33333333-3333-4333-8333-333333333333"};
    write_record(ids[0], 5, ids[0] + ".source.json");
    write_record(ids[1], 3, ids[1] + ".source.json");
    write_record(ids[2], 5, ids[2] + ".source.json");
    // Not listed: a different ending, a stem that is no canonical id, an inner id that differs,
    // a link named like a record, a leftover temporary.
    write_record(kAbsentId, 1, kAbsentId + ".SOURCE.JSON");
    std::string upper = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
    write_record(upper, 1, upper + ".source.json");
    // The content is valid, but its id is ids[0] while the file name carries another id.
    write_record(ids[0], 1, "44444444-4444-4444-8444-444444444444.source.json");
    fs::create_symlink(media_dir() / (ids[0] + ".source.json"),
                       media_dir() / "55555555-5555-4555-8555-555555555555.source.json");
    write_record(ids[1], 1, ids[1] + ".source.0f8fad5b-d9cb-469f-a165-70867728950e.tmp");

    // Two records share createdAt 5. Ties keep the order in which the directory yields them, which
    // differs between file systems, so the expected order is read from the directory instead of
    // being written down.
    std::vector<std::string> fives;
    for (const auto& entry : fs::directory_iterator(media_dir())) {
        std::string stem = entry.path().filename().string().substr(0, 36);
        if ((stem == ids[0] || stem == ids[2]) && entry.path().string().ends_with(".source.json"))
            fives.push_back(stem);
    }
    ASSERT_EQ(fives.size(), 2u);
    std::vector<std::string> listed;
    for (const auto& source : list())
        listed.push_back(source["sourceId"]);
    EXPECT_EQ(listed, (std::vector<std::string>{ids[1], fives[0], fives[1]}));
    // A link in a record's place is an error, unlike an absent record, which counts as removed.
    EXPECT_EQ(remove("55555555-5555-4555-8555-555555555555"), "invalid_recording_source");
}

TEST_F(SourceCommandTest, RecordSizeLimitHoldsAtExactly16MiB) {
    auto source = add(folder("R"));
    std::string id = source["sourceId"];
    std::string text = read_file(record_of(id));
    // Trailing blanks keep the JSON valid, so size alone decides: 16 × 1024 × 1024 = 16,777,216
    // bytes still load, and one byte more does not.
    write_file(record_of(id), text + std::string(16'777'216 - text.size(), ' '));
    EXPECT_EQ(list().size(), 1u);
    write_file(record_of(id), text + std::string(16'777'217 - text.size(), ' '));
    EXPECT_EQ(list(), json::array());
    // Removal loads the record first, so an oversized one is refused and stays on disk.
    EXPECT_EQ(remove(id), "invalid_recording_source");
    EXPECT_TRUE(fs::exists(record_of(id)));
}

TEST_F(SourceCommandTest, RemovalIsRepeatableAndNeverTouchesTheFolder) {
    for (const std::string& id :
         {std::string("6FA459EA-EE8A-4CA4-894E-DB77E160355E"), "{" + kAbsentId + "}",
          std::string("6fa459eaee8a4ca4894edb77e160355e"), std::string("")})
        EXPECT_EQ(remove(id), "invalid_recording_source_id") << id;
    // An id without a record answers the same as a real removal, so a caller may repeat the
    // request.
    EXPECT_EQ(remove(kAbsentId), R"({"removed":true})");
    EXPECT_EQ(remove(kAbsentId), R"({"removed":true})");

    fs::path r = folder("R");
    write_old(r / "a.m4a", "abc");
    auto source = add(r);
    std::string id = source["sourceId"];
    ASSERT_EQ(scan(id)["items"].size(), 1u);
    // The item id comes from a second scan; the unchanged file keeps its id, and the import looks
    // it up in the saved record.
    auto imported = json::parse(import_text(id, scan(id)["items"][0]["itemId"]));
    EXPECT_EQ(remove(id), R"({"removed":true})");
    EXPECT_EQ(remove(id), R"({"removed":true})");
    EXPECT_EQ(list(), json::array());
    EXPECT_EQ(read_file(r / "a.m4a"), "abc");
    // The imported copy belongs to the file cache and outlives the source it came from.
    EXPECT_TRUE(fs::exists(file_of(imported["handle"], "bin")));

    // Kept: a damaged record answers its load error and stays.
    write_file(record_of(kAbsentId), "{damaged");
    EXPECT_EQ(remove(kAbsentId), "recording_source_unavailable");
    EXPECT_TRUE(fs::exists(record_of(kAbsentId)));
}

} // namespace

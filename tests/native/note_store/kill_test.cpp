// kill -9 in the middle of a stream of saves, again and again on the same file: every save that
// was answered true is there afterwards, each note and its pending operation still agree, and
// the file passes SQLite's integrity check.
#include "note_fixture.h"
#include "note_store/note_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// gets the parent's environment.
extern char** environ;

namespace {

using note_testing::Json;
using Clock = std::chrono::steady_clock;

// One run of the saving program with its standard output on a pipe. It owns the process and the
// read end; pid_ is -1 whenever there is no process to signal or reap, which makes kill() harmless
// to repeat.
class Child {
public:
    // Failure shows through started(), as nothing is thrown: a failed pipe leaves both members at
    // -1, a failed spawn resets pid_ and keeps the read end for the destructor to close.
    explicit Child(const std::string& data_home) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 makes on its
        // standard output does not carry the flag and stays open.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        read_end_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string path = NOTE_SAVE_CHILD;
        std::vector<char*> argv = {path.data(), const_cast<char*>(data_home.c_str()), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // Once the parent's write end is closed too, the child holds the last one, so its death
        // brings end of file. Left open, it would keep read_to_end() waiting for ever.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    // Also covers a test that returns early on a failed ASSERT: the child is dead and reaped
    // before the temporary folder goes.
    ~Child() {
        kill();
        if (read_end_ >= 0)
            ::close(read_end_);
    }

    bool started() const { return pid_ > 0 && read_end_ >= 0; }

    // Reads what the child wrote for up to `limit`; false at the end of its output.
    bool read_for(std::chrono::milliseconds limit) {
        // Keeps reading until the time is up, even when output has come, and returns true then. A
        // poll that times out or is interrupted goes round again with the time left worked out
        // anew.
        auto deadline = Clock::now() + limit;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return true;
            pollfd wait{.fd = read_end_, .events = POLLIN, .revents = 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            ssize_t got = ::read(read_end_, buffer, sizeof buffer);
            if (got <= 0)
                return false;
            output_.append(buffer, static_cast<size_t>(got));
        }
    }

    // Call it after kill(): a living child never ends its output, so this would not return.
    void read_to_end() {
        while (read_for(std::chrono::seconds(5))) {
        }
    }

    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        // Waiting matters beyond clearing the zombie: when waitpid returns, the process has ended
        // and its file locks are released, so the next opener does not compete with it.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int read_end_ = -1;
    std::string output_;
};

// A last piece without a newline counts as a line too. The child writes each line with one short
// write(2), which a pipe takes whole, so a kill does not leave a shortened number to be parsed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// SQLite gives pinned as an integer, 0 or 1, and a null deleted_at leaves the field unset. The
// synced_body and purged_at columns are not carried over.
requests::Note note_of(const Json& row) {
    requests::Note note;
    note.id = row["id"].get<std::string>();
    note.body = row["body"].get<std::string>();
    note.created_at = row["created_at"].get<int64_t>();
    note.updated_at = row["updated_at"].get<int64_t>();
    if (!row["deleted_at"].is_null())
        note.deleted_at = row["deleted_at"].get<int64_t>();
    note.pinned = row["pinned"].get<int64_t>() != 0;
    note.server_revision = row["server_revision"].get<int64_t>();
    return note;
}

// Opens the file as the next start of the app would, through the plugin's load.
void expect_whole(const std::filesystem::path& data_home,
                  const std::map<std::string, int64_t>& committed) {
    note_testing::Session session(data_home);
    auto loaded = session.load();
    ASSERT_TRUE(loaded.ok) << loaded;
    auto integrity = session.select("PRAGMA integrity_check");
    ASSERT_TRUE(integrity.ok) << integrity;
    EXPECT_EQ(integrity.value(), Json::parse(R"([{"integrity_check":"ok"}])"));

    // LEFT JOIN keeps a note that has no outbox row, with a null operation, so the check below can
    // report it; an inner join would drop it from the result.
    auto rows = session.select(
        "SELECT notes.*, operation_json FROM notes LEFT JOIN outbox ON note_id = id");
    ASSERT_TRUE(rows.ok) << rows;
    std::map<std::string, int64_t> stored;
    for (const auto& row : rows.value()) {
        auto note = note_of(row);
        stored[note.id] = note.updated_at;
        ASSERT_TRUE(row["operation_json"].is_string()) << note.id << " lost its operation";
        EXPECT_TRUE(note_store::check_note_operation(note, row["operation_json"].get<std::string>())
                        .has_value())
            << note.id << " and its operation were written apart";
    }
    // At least, not equal: a kill can fall between the commit and the line that reports it. With
    // n2 reported at 7, the file may already hold 12. An id missing from the file reads as 0,
    // below any reported counter.
    for (const auto& [id, updated_at] : committed)
        EXPECT_GE(stored[id], updated_at) << id << " lost a committed save";
}

TEST(NoteStoreKillTest, EveryCommittedSaveSurvivesAKillAndTheFileStaysWhole) {
    testing_support::TempDir home;
    // The seed goes into the failure trace, so a run's delays can be drawn again.
    std::random_device seed_source;
    unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(0, 80);

    // Kept across rounds, since all children write to one file and each continues above the
    // highest updated_at it finds.
    std::map<std::string, int64_t> committed;
    size_t saves = 0;
    auto until = Clock::now() + std::chrono::seconds(4);
    // Runs 10 rounds however slow they are, then goes on until 4 seconds have passed or 60 rounds
    // are done.
    for (int round = 0; round < 60 && (round < 10 || Clock::now() < until); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child child(home.path().string());
        ASSERT_TRUE(child.started());
        // Every other round waits for a first commit, so a slow machine still kills mid-run
        // with saves behind it rather than only ever before the first one.
        const char* awaited = round % 2 == 0 ? "ready\n" : "saved ";
        while (child.output().find(awaited) == std::string::npos)
            ASSERT_TRUE(child.read_for(std::chrono::milliseconds(100))) << child.output();
        (void)child.read_for(std::chrono::milliseconds(delay_ms(random)));
        // Kill first, then drain: lines written since the last read are still in the pipe, and
        // they report commits that must be checked as well.
        child.kill();
        child.read_to_end();

        for (const auto& line : lines_of(child.output())) {
            ASSERT_NE(line.rfind("failed", 0), 0u) << line;
            std::istringstream words(line);
            std::string word, id;
            int64_t updated_at = 0;
            // "saved n2 7" sets n2 to 7; "ready" fails the word test and is skipped.
            if (words >> word && word == "saved" && words >> id >> updated_at) {
                committed[id] = updated_at;
                ++saves;
            }
        }
        expect_whole(home.path(), committed);
        // A fatal failure inside expect_whole returns from that function alone, so the loop has to
        // stop itself.
        if (HasFailure())
            return;
    }
    // Without a single reported save the checks above would have passed on nothing.
    EXPECT_GT(saves, 0u);
    RecordProperty("saves", static_cast<int>(saves));
}

} // namespace

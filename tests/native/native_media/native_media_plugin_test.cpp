/*
 * Runs the native-media plugin's setup directly on an app handle whose data home is a temporary
 * folder. The fixture sets the environment and the bundle identifier before the test body, so a
 * test can lay out files there first and then call setup. The outcome is read from the returned
 * result, the states registered on the handle and the files on disk. The last test goes on to the
 * media state's lock and what a holder that throws does to it.
 */
#include "drop_ingest/drop_state.h"
#include "native_media/media_state.h"
#include "native_media/native_media_plugin.h"
#include "support/temp_dir.h"
#include "support/test_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using native_media::MediaState;
using testing_support::TempDir;
using testing_support::TestLoop;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own data home, so the data folder is <temp>/app.tarnwick.notes.
class NativeMediaSetupTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so the old value is kept for TearDown. The
    // identifier must match the folder name in data_dir(), or the tests would prepare and check a
    // different folder from the one setup uses.
    void SetUp() override {
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);
        context_.package.bundle_identifier = "app.tarnwick.notes";
    }
    void TearDown() override {
        // An unset variable is not the same as an empty one, so the optional decides between
        // restoring and removing.
        if (saved_xdg_)
            ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    fs::path data_dir() const { return temp_.path() / "app.tarnwick.notes"; }
    fs::path media_dir() const { return data_dir() / "native-media"; }

    TempDir temp_;
    std::optional<std::string> saved_xdg_;
    shell::AppContext context_;
    TestLoop loop_;
    shell::AppHandle app_{context_, loop_};
};

TEST_F(NativeMediaSetupTest, OpensTheStoreUnderTheDataFolderAndRegistersBothStates) {
    auto result = native_media::setup_native_media_plugin(app_);
    ASSERT_TRUE(result.has_value()) << result.error();

    auto media = app_.state().try_get<MediaState>();
    ASSERT_NE(media, nullptr);
    EXPECT_NE(app_.state().try_get<drop_ingest::DropState>(), nullptr);
    auto locked = media->lock();
    ASSERT_TRUE(locked.has_value()) << locked.error();
    EXPECT_EQ(locked->store().root(), fs::canonical(media_dir()));

    // An flock lock belongs to its open file description, so this second open competes with
    // setup's lock even within one process. LOCK_NB turns the conflict into a failed call instead
    // of a hang. Without O_CREAT, the open also proves that setup made the file.
    int fd = ::open((media_dir() / ".cache-sessions.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "no shared lock is held";
    ::close(fd);
}

TEST_F(NativeMediaSetupTest, LeavesEveryExistingFileAsItIs) {
    fs::create_directories(media_dir());
    std::string handle = "3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef";
    write_file(media_dir() / (handle + ".json"), "not a record");
    write_file(media_dir() / (handle + ".json.tmp"), "{\"half");
    ASSERT_TRUE(native_media::setup_native_media_plugin(app_).has_value());
    EXPECT_EQ(read_file(media_dir() / (handle + ".json")), "not a record");
    EXPECT_EQ(read_file(media_dir() / (handle + ".json.tmp")), "{\"half");
}

TEST_F(NativeMediaSetupTest, DataFolderThatIsARegularFileFailsWithTheShellsError) {
    write_file(data_dir(), "not a folder");
    // Asking the handle first yields the expected text, so the shell's wording is not fixed here.
    auto shell_error = app_.app_data_dir();
    ASSERT_FALSE(shell_error.has_value());

    auto result = native_media::setup_native_media_plugin(app_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), shell_error.error());
    EXPECT_EQ(app_.state().try_get<MediaState>(), nullptr);
    EXPECT_EQ(app_.state().try_get<drop_ingest::DropState>(), nullptr);
}

TEST_F(NativeMediaSetupTest, StoreThatCannotOpenFailsWithItsText) {
    fs::create_directories(data_dir());
    write_file(data_dir() / "native-media", "not a folder");
    auto as_file = native_media::setup_native_media_plugin(app_);
    ASSERT_FALSE(as_file.has_value());
    // rfind from position 0 is a prefix test; the rest of the text is left open.
    EXPECT_EQ(as_file.error().rfind("native_file: ", 0), 0u) << as_file.error();

    // The plain file has to go before a folder can take its name. The link made below dangles, as
    // its target is never created.
    fs::remove(data_dir() / "native-media");
    fs::create_directories(media_dir());
    fs::create_symlink(temp_.path() / "elsewhere", media_dir() / ".cache-sessions.lock");
    auto as_link = native_media::setup_native_media_plugin(app_);
    ASSERT_FALSE(as_link.has_value());
    EXPECT_EQ(as_link.error(), "invalid_cache_session_lock");
    EXPECT_EQ(app_.state().try_get<MediaState>(), nullptr);
}

TEST_F(NativeMediaSetupTest, MediaStateAnswersLockFailedAfterAHolderFailedInside) {
    ASSERT_TRUE(native_media::setup_native_media_plugin(app_).has_value());
    auto media = app_.state().try_get<MediaState>();
    {
        auto released = media->lock();
        ASSERT_TRUE(released.has_value());
    }
    ASSERT_TRUE(media->lock().has_value()) << "an ordinary release poisoned the state";

    try {
        // The guard is still alive when the exception leaves the block, so it is released during
        // unwinding, unlike the ordinary release above.
        auto locked = media->lock();
        throw std::runtime_error("store operation failed");
    } catch (const std::runtime_error&) {
    }
    // The second attempt shows that a refusal does not clear the failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = media->lock();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "native_file_lock_failed");
    }
}

} // namespace

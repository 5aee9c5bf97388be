// The application as start-up assembles the native file cache: the native-media plugin and the
// real dispatcher, a data folder of the test's own, and dialogs answered by a DialogScript.
#pragma once

#include "common/base64.h"
#include "common/process_setup.h"
#include "lib/command_dispatcher.h"
#include "native_media/native_media_plugin.h"
#include "shell/app.h"
#include "shell/scripted_dialogs.h"
#include "support/dialog_script.h"
#include "support/temp_dir.h"
#include "support/test_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace media_testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Holds a task at a test seam until the test lets it go (or gives up: a failed test still ends).
class Gate {
public:
    ~Gate() { open(); }
    void hold() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return opened_; });
    }
    // False when no task reached the gate within a minute.
    bool wait_reached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return reached_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            opened_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool opened_ = false;
};

struct Reply {
    std::atomic<int> answers{0};
    bool ok = false;
    std::string payload;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The permission bits as octal text, so that a failure reads at once.
inline std::string mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

// The process as start-up leaves it, from a start under umask 027: narrowed to 077, the first
// umask recorded. The umask before is back afterwards.
class StartedUnderUmask027 {
public:
    StartedUnderUmask027() : previous_(::umask(027)) { common::narrow_umask(); }
    ~StartedUnderUmask027() { ::umask(previous_); }
    StartedUnderUmask027(const StartedUnderUmask027&) = delete;
    StartedUnderUmask027& operator=(const StartedUnderUmask027&) = delete;

private:
    mode_t previous_;
};

class MediaCommandTest : public ::testing::Test {
protected:
    // `earlier` are set up before the native-media plugin, so a state they register wins.
    explicit MediaCommandTest(std::vector<shell::Plugin> earlier = {}) {
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);
        context_.package.bundle_identifier = "app.tarnwick.notes";
        shell::Builder builder;
        for (shell::Plugin& plugin : earlier)
            builder.plugin(std::move(plugin));
        builder.plugin({.name = "native-media", .setup = native_media::setup_native_media_plugin})
            .invoke_handler(lib::command_dispatcher);
        auto built = builder.build(context_, loop_);
        EXPECT_TRUE(built.has_value()) << built.error();
        app_ = std::move(built).value();
        app_->handle().set_file_dialogs(
            std::make_shared<shell::ScriptedFileDialogs>(dialogs_.socket_path()));
    }
    ~MediaCommandTest() override {
        app_.reset();
        if (saved_xdg_)
            ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    fs::path media_dir() const {
        return fs::canonical(temp_.path() / "app.tarnwick.notes" / "native-media");
    }
    fs::path file_of(const std::string& handle, const std::string& extension) const {
        return media_dir() / (handle + "." + extension);
    }

    // Sends a call; the answer arrives while the loop runs.
    // `piece`: bytes that crossed beside the request, as the window's channel hands them on.
    std::shared_ptr<Reply> start(const std::string& name, json request,
                                 const std::string& window = "main",
                                 std::optional<std::string> piece = std::nullopt,
                                 std::shared_ptr<shell::PieceAnswer> piece_answer = nullptr) {
        auto reply = std::make_shared<Reply>();
        app_->invoke(
            {.command = name,
             .args = {{"request", std::move(request)}},
             .caller = {.window_label = window},
             .responder = std::make_shared<shell::Responder>(loop_,
                                                             [reply](bool ok, std::string payload) {
                                                                 reply->ok = ok;
                                                                 reply->payload =
                                                                     std::move(payload);
                                                                 reply->answers.fetch_add(1);
                                                             }),
             .piece = std::move(piece),
             .piece_answer = std::move(piece_answer)});
        return reply;
    }
    bool wait(const std::shared_ptr<Reply>& reply) {
        return loop_.run_until([&] { return reply->answers.load() > 0; }, std::chrono::minutes(2));
    }
    std::shared_ptr<Reply> call(const std::string& name, json request) {
        auto reply = start(name, std::move(request));
        EXPECT_TRUE(wait(reply)) << name;
        return reply;
    }
    std::string answer(const std::string& name, json request) {
        auto reply = call(name, std::move(request));
        EXPECT_TRUE(reply->ok) << name << " rejected " << reply->payload;
        return reply->payload;
    }
    std::string rejection(const std::string& name, json request) {
        auto reply = call(name, std::move(request));
        EXPECT_FALSE(reply->ok) << name << " answered " << reply->payload;
        return reply->payload;
    }
    // The text the page receives for one call: its answer or its rejection.
    std::string outcome(const std::string& name, json request) {
        return call(name, std::move(request))->payload;
    }

    // The store's records and files.
    std::vector<std::string> records() {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(media_dir()))
            if (item.path().extension() == ".json" || item.path().extension() == ".bin")
                names.push_back(item.path().filename().string());
        return names;
    }

    std::string create(const std::string& name, std::uint64_t length,
                       std::optional<std::string> purpose = "download",
                       const std::string& mime = "text/plain") {
        json request = {{"name", name}, {"mime", mime}, {"byteLength", length}};
        if (purpose)
            request["purpose"] = *purpose;
        return json::parse(answer("native_file_create", request))["handle"];
    }
    // With pieces_as_bytes_, a text the page's bridge would send as its bytes goes as bytes.
    std::string write(const std::string& handle, std::uint64_t offset, const std::string& data) {
        json request = {{"handle", handle}, {"offset", offset}, {"dataBase64", data}};
        std::optional<std::string> bytes;
        if (pieces_as_bytes_)
            bytes = common::base64_decode_strict(data);
        if (!bytes || bytes->empty())
            return outcome("native_file_write", std::move(request));
        request["dataBase64"] = "";
        auto reply = start("native_file_write", std::move(request), "main", std::move(bytes));
        EXPECT_TRUE(wait(reply));
        return reply->payload;
    }
    std::string read(const std::string& handle, std::uint64_t offset, std::uint64_t length) {
        return outcome("native_file_read",
                       {{"handle", handle}, {"offset", offset}, {"length", length}});
    }
    // A read whose caller takes the piece as bytes, in `piece_answer`'s file where they fit.
    std::string read_into(const std::string& handle, std::uint64_t offset, std::uint64_t length,
                          std::shared_ptr<shell::PieceAnswer> piece_answer) {
        auto reply =
            start("native_file_read", {{"handle", handle}, {"offset", offset}, {"length", length}},
                  "main", std::nullopt, std::move(piece_answer));
        EXPECT_TRUE(wait(reply));
        return reply->payload;
    }
    std::string on_handle(const std::string& command, const std::string& handle) {
        return outcome(command, {{"handle", handle}});
    }

    bool pieces_as_bytes_ = false;
    testing_support::TempDir temp_;
    std::optional<std::string> saved_xdg_;
    testing_support::DialogScript dialogs_{temp_.path() / "dialogs.sock"};
    testing_support::TestLoop loop_;
    shell::AppContext context_;
    std::unique_ptr<shell::App> app_;
};

} // namespace media_testing

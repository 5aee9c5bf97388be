/*
 * Drives the `native_image_save` command with staged files and scripted dialogs, and tests the
 * name and signature helpers directly. A typical save test creates, writes and finishes a file
 * through the command interface, queues a dialog answer and then saves, because a dialog with no
 * answer queued is held open. `save` yields either the success JSON or the error code as text, so
 * both outcomes are compared as strings. The discard test starts its save without waiting for it,
 * which lets it act while the dialog is up.
 */
#include "common/base64.h"
#include "image_export/image_export.h"
#include "native_media/media_fixture.h"

namespace {

using namespace media_testing;
using testing_support::DialogScript;

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a png";
const std::string kJpeg = "\xFF\xD8\xFF\xE0 jpeg body";

class ImageSaveTest : public MediaCommandTest {
protected:
    // The full size is declared at creation and the bytes follow in pieces of at most 8388608, so
    // 8388609 bytes take two writes, at offsets 0 and 8388608. Empty input makes no write and goes
    // straight to the finish. With `finish` false the file is left incomplete.
    std::string stage(const std::string& name, const std::string& mime, const std::string& bytes,
                      std::optional<std::string> purpose = "download", bool finish = true) {
        std::string h = create(name, bytes.size(), purpose, mime);
        for (std::size_t offset = 0; offset < bytes.size(); offset += 8388608) {
            std::string piece = bytes.substr(offset, 8388608);
            EXPECT_TRUE(call("native_file_write", {{"handle", h},
                                                   {"offset", offset},
                                                   {"dataBase64", common::base64_encode(piece)}})
                            ->ok);
        }
        if (finish) {
            EXPECT_TRUE(call("native_file_finish", {{"handle", h}})->ok);
        }
        return h;
    }
    fs::path out(const std::string& name) {
        // The destination folder has to exist before a save can write into it. Creating it again
        // does no harm, so a test may call this repeatedly for one path.
        fs::create_directories(temp_.path() / "out");
        return temp_.path() / "out" / name;
    }
    std::string save(const std::string& handle) { return on_handle("native_image_save", handle); }
};

TEST_F(ImageSaveTest, SavesTheExactBytesUnderTheProposedName) {
    // The upper-case extension shows that the dialog proposes a rebuilt name, `photo.png`, and not
    // the one given at creation.
    std::string h = stage("photo.PNG", "image/png", kPng);
    dialogs_.queue(DialogScript::choose(out("photo.png")));
    EXPECT_EQ(save(h), R"({"saved":true,"destination":"file"})");
    EXPECT_EQ(read_file(out("photo.png")), kPng);
    auto log = dialogs_.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["kind"], "save_file");
    EXPECT_EQ(log[0]["title"], "保存图片（请选择新文件名）");
    EXPECT_EQ(log[0]["proposedName"], "photo.png");
    EXPECT_TRUE(fs::exists(file_of(h, "bin"))) << "discarding is the interface's job";
}

TEST_F(ImageSaveTest, TheSavedImageGetsTheUsersModes) {
    StartedUnderUmask027 started;
    std::string h = stage("photo.png", "image/png", kPng);
    dialogs_.queue(DialogScript::choose(out("photo.png")));
    EXPECT_EQ(save(h), R"({"saved":true,"destination":"file"})");
    // 0666 under a umask of 027 leaves 0640, while the staged copy stays readable by its owner
    // alone.
    EXPECT_EQ(mode_of(out("photo.png")), "0640");
    EXPECT_EQ(mode_of(file_of(h, "bin")), "0600");
}

TEST_F(ImageSaveTest, DismissingTheDialogSavesNothing) {
    std::string h = stage("a.jpg", "image/jpeg", kJpeg);
    dialogs_.queue(DialogScript::cancel());
    // Cancelling is an ordinary answer and not an error, so `saved` is false and no error code
    // appears.
    EXPECT_EQ(save(h), R"({"saved":false,"destination":"file"})");
}

TEST_F(ImageSaveTest, TheStagedFileIsCheckedBeforeAnyDialog) {
    struct Case {
        const char* what;
        std::string handle;
        const char* code;
    };
    // Building this table stages every case before the first save runs. The codes separate content
    // that does not match the exact declared MIME type, a source that is incomplete or not a
    // download, and a size of zero or above 8388608 bytes.
    std::vector<Case> cases = {
        {"png bytes declared as jpeg", stage("a", "image/jpeg", kPng), "image_save_invalid_format"},
        {"mime in another case", stage("a", "image/PNG", kPng), "image_save_invalid_format"},
        {"no signature", stage("a", "image/png", "plain text"), "image_save_invalid_format"},
        {"two bytes", stage("a", "image/jpeg", "\xFF\xD8"), "image_save_invalid_format"},
        {"incomplete", stage("a", "image/png", kPng, "download", false),
         "image_save_invalid_source"},
        {"no purpose", stage("a", "image/png", kPng, std::nullopt), "image_save_invalid_source"},
        {"a relay chunk", stage("a", "image/png", kPng, "chunk"), "image_save_invalid_source"},
        {"empty", stage("a", "image/png", ""), "image_save_invalid_size"},
        {"one byte over 8 MiB",
         stage("a", "image/png", kPng + std::string(8388609 - kPng.size(), 'x')),
         "image_save_invalid_size"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(save(c.handle), c.code) << c.what;
    // The record still declares 21 bytes while the file now holds 22, so a finished file is
    // measured again when it is saved.
    std::string bytes_changed = stage("a", "image/png", kPng);
    write_file(file_of(bytes_changed, "bin"), kPng + "x");
    EXPECT_EQ(save(bytes_changed), "image_save_invalid_size");
    EXPECT_EQ(save("NOT-A-HANDLE"), "invalid_file_handle");
    EXPECT_TRUE(dialogs_.log().empty());

    // Exactly 8388608 bytes is still accepted. This save opens a dialog, so it has to come after
    // the check that the log is empty.
    std::string largest = stage("a", "image/png", kPng + std::string(8388608 - kPng.size(), 'x'));
    dialogs_.queue(DialogScript::choose(out("largest.png")));
    EXPECT_EQ(save(largest), R"({"saved":true,"destination":"file"})");
    EXPECT_EQ(fs::file_size(out("largest.png")), 8388608u);
}

TEST_F(ImageSaveTest, AnExistingDestinationFailsAndStaysAsItWas) {
    std::string h = stage("a.png", "image/png", kPng);
    write_file(out("taken.png"), "keep me");
    dialogs_.queue(DialogScript::choose(out("taken.png")));
    EXPECT_EQ(save(h), "image_save_failed");
    EXPECT_EQ(read_file(out("taken.png")), "keep me");
}

TEST_F(ImageSaveTest, ADiscardWhileTheDialogIsOpenFailsTheSecondCheck) {
    std::string h = stage("a.png", "image/png", kPng);
    // No answer is queued, so the dialog is held and the save stays pending. A blocking `save`
    // here would keep the test from reaching the discard.
    auto saving = start("native_image_save", {{"handle", h}});
    // Discarded only once the first check has passed and the dialog is up.
    ASSERT_TRUE(dialogs_.wait_until_held(1));
    EXPECT_EQ(on_handle("native_file_discard", h), R"({"discarded":true})");
    ASSERT_TRUE(dialogs_.release_when_held(1, DialogScript::choose(out("late.png"))));
    ASSERT_TRUE(wait(saving));
    EXPECT_FALSE(saving->ok);
    EXPECT_EQ(saving->payload.rfind("native_file: ", 0), 0u) << saving->payload;
    EXPECT_FALSE(fs::exists(out("late.png")));
}

TEST(ImageNames, SuggestedNamesKeepTheStemAndTakeTheDetectedExtension) {
    struct Case {
        std::string name;
        const char* extension;
        std::string expected;
    };
    // The last extension gives way to the detected one, and forbidden characters are dropped, not
    // replaced. A stem with nothing left gets a fallback name, and a reserved device name gets an
    // underscore even when more dots follow it, as in `COM1 .tar`. A stem of 175 letters is cut to
    // 160 before the extension is added. The literal with `\x7F` is split because the following
    // `c` would be read as another hex digit.
    const Case cases[] = {
        {"photo.PNG", "png", "photo.png"},
        {".png", "png", "png.png"},
        {"a/b:c.jpeg", "jpg", "abc.jpg"},
        {"...", "png", "Tarnwick图片.png"},
        {"", "webp", "Tarnwick图片.webp"},
        {"con.gif", "gif", "_con.gif"},
        {"COM1 .tar.png", "png", "_COM1 .tar.png"},
        {"  假期 . ", "jpg", "假期.jpg"},
        {std::string(175, 'n'), "png", std::string(160, 'n') + ".png"},
        {"a\tb\x7F"
         "c?.png",
         "png", "abc.png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(image_export::suggest_image_file_name(c.name, c.extension), c.expected) << c.name;
}

TEST(ImageNames, SignaturesAreTestedInOrder) {
    struct Case {
        std::string bytes;
        const char* mime;
    };
    // WebP needs 12 bytes: `RIFF`, four size bytes and `WEBP`; with 11 there is no match. The
    // explicit lengths keep the zero bytes, at which a plain literal would end.
    const Case cases[] = {
        {kPng, "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a....", "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
        {std::string("RIFF\x10\0\0\0WEB", 11), ""},
        {"GIF88a", ""},
        {"\xFF\xD8", ""},
    };
    for (const Case& c : cases) {
        auto type = image_export::sniff_image_type(c.bytes);
        EXPECT_EQ(type ? std::string(type->mime) : "", c.mime) << c.bytes;
    }
}

} // namespace

// The kill test's child: loads the client database as the page would and saves notes in a loop
// until it is killed, continuing from whatever an earlier child left. It writes "ready" once
// loaded and "saved <id> <updatedAt>" after each save the command answered true, with one
// write(2) each, so the parent reads a line only for a save that had committed.
#include "note_fixture.h"

#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

using note_testing::Json;

constexpr int64_t kNotes = 5;

void say(const std::string& line) {
    std::string text = line + "\n";
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, at, left);
        if (written <= 0)
            ::_exit(3);
        at += written;
        left -= static_cast<size_t>(written);
    }
}

// Bodies of many sizes, so that saves span one page or several and the log checkpoints now
// and then.
std::string body_of(int64_t counter) {
    return std::to_string(counter) + " " +
           std::string(static_cast<size_t>(40 + (counter * 977) % 9000),
                       static_cast<char>('a' + counter % 26));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 64;
    note_testing::Session session(argv[1]);
    if (!session.load().ok)
        return 65;

    std::map<std::string, std::string> pending;
    auto outbox = session.select("SELECT note_id, operation_json FROM outbox");
    auto top = session.select("SELECT coalesce(max(updated_at), 0) AS top FROM notes");
    if (!outbox.ok || !top.ok)
        return 66;
    for (const auto& row : outbox.value())
        pending[row["note_id"].get<std::string>()] = row["operation_json"].get<std::string>();
    int64_t counter = top.value()[0]["top"].get<int64_t>() + 1;

    say("ready");
    for (;; ++counter) {
        std::string id = "n" + std::to_string(counter % kNotes);
        Json saved = note_testing::note(id, body_of(counter), counter);
        saved["pinned"] = counter % 3 == 0;
        std::string operation = note_testing::operation_for(saved, "op-" + std::to_string(counter));
        Json request = {{"note", saved}, {"operationJson", operation}};
        if (auto found = pending.find(id); found != pending.end())
            request["expectedOperationJson"] = found->second;
        auto answer = session.save(request);
        if (!answer.is(true)) {
            say("failed " + answer.payload);
            return 1;
        }
        pending[id] = operation;
        say("saved " + id + " " + std::to_string(counter));
    }
}

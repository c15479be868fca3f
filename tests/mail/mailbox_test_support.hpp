#pragma once
// Shared pieces of the POP3 and IMAP client tests: a socket that records the lines it
// announces, a client that records its own notifications, and script joining.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_server.hpp"
#include "tessel/mail/pop.hpp"
#include "tessel/message/file_save.hpp"
#include "tessel/net/socket.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel::test {

// A raw fetch streamed into `path` as the tool does it: the file takes its name only when the
// message came whole.
inline bool StreamRawToFile(CPop& client, int number, const std::filesystem::path& path) {
    StagedFile file(path.string());
    if (file.File() == nullptr) return false;
    const bool fetched = client.StreamRawMail(Value(number), [&](std::string_view piece) {
        return std::fwrite(piece.data(), 1, piece.size(), file.File()) == piece.size();
    });
    return fetched && file.Commit();
}

// A fresh folder for one test's saved files, removed afterwards.
class SaveFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::path(::testing::TempDir()) /
                  ("raw_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_;
};

// The names in a folder, for showing that a failed save left nothing behind.
inline std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// A plain socket whose send notifications ("S: " + line) are kept.
class RecordingSocket : public CSocket {
  public:
    std::vector<std::string> announced;
    Value InternetStatus(std::uint32_t, std::uint32_t code, std::string_view text,
                         std::uint32_t) override {
        if (code == 31) announced.emplace_back(text);
        return Value(true);
    }
};

// A client whose own notifications are kept as "code text".
template <class Client>
class RecordingClient : public Client {
  public:
    using Client::Client;
    std::vector<std::string> notes;
    Value InternetStatus(std::uint32_t, std::uint32_t code, std::string_view text,
                         std::uint32_t) override {
        notes.push_back(std::to_string(code) + " " + std::string(text));
        return Value(true);
    }
};

// Gives the client a recording socket (with the client's time-out) and returns it.
template <class Client>
std::shared_ptr<RecordingSocket> RecordSends(Client& client) {
    auto socket = std::make_shared<RecordingSocket>();
    socket->Timeout(client.Timeout());
    client.oSocket = socket;
    return socket;
}

inline std::vector<Step> Script(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

}  // namespace tessel::test

#pragma once
// `tessel http` over CHttp and `tessel ftp` over CFtp.

#include "options.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace tessel::tool {

// What the command line parser keeps for `http` and `ftp` until the line is parsed.
struct TransferArguments {
    CLI::App* http = nullptr;
    CLI::App* ftp = nullptr;
    std::string ftp_server;
    std::vector<std::pair<CLI::App*, HttpCommand>> http_commands;
    std::vector<std::pair<CLI::App*, FtpCommand>> ftp_commands;
};

void AddTransferCommands(CLI::App& app, HttpOptions& http, FtpOptions& ftp,
                         TransferArguments& arguments);
// True when that command was given; then its options are complete.
bool FinishHttpOptions(HttpOptions& options, const TransferArguments& arguments,
                       const GlobalOptions& global);
bool FinishFtpOptions(FtpOptions& options, const TransferArguments& arguments,
                      const GlobalOptions& global);

int RunHttp(const HttpOptions& options, std::ostream& out, std::ostream& err);
int RunFtp(const FtpOptions& options, std::ostream& out, std::ostream& err);

// A progress line on standard error for a long transfer: bytes so far, rate and, when the
// size is known, time left. Shows only when standard error is a terminal and JSON is off; it is
// redrawn every 200 ms from the counts the transfer reports, and a transfer over before the
// first redraw shows none.
class ProgressLine {
  public:
    ProgressLine(std::ostream& err, bool wanted);
    ~ProgressLine() { Finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    // Starts the line for a transfer of `total` bytes (0: unknown).
    void Start(std::uint64_t total);
    // The size, when it becomes known during the transfer.
    void Total(std::uint64_t total) { total_ = total; }
    std::uint64_t Total() const { return total_; }
    // The bytes the transfer has moved so far; a count below an earlier one changes nothing.
    void Moved(std::uint64_t bytes);
    // Stops and ends the line; the result may be printed after it.
    void Finish();
    // The line's text for `done` bytes after `seconds` (`total` 0: size unknown).
    static std::string Format(std::uint64_t done, std::uint64_t total, double seconds);

  private:
    std::ostream& err_;
    bool shown_;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
    std::thread ticker_;
    std::mutex mutex_;
    std::condition_variable stop_signal_;
    bool stop_ = false;
};

}  // namespace tessel::tool

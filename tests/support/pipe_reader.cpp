#include "support/pipe_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tessel::test {

std::future<std::string> ReadPipe(const std::filesystem::path& fifo,
                                  std::chrono::milliseconds patience) {
    // Opened here, without waiting for a writer, so that the writer never waits for a reader.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return std::async(std::launch::async, [fd, patience] {
        std::string text;
        if (fd < 0) return text;
        const auto until = std::chrono::steady_clock::now() + patience;
        bool written = false;
        while (std::chrono::steady_clock::now() < until) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            char piece[4096];
            const ssize_t got = ::read(fd, piece, sizeof piece);
            if (got > 0) {
                text.append(piece, static_cast<std::size_t>(got));
                written = true;
            } else if (got == 0 && written) {
                break;  // the writer has closed it
            } else if (got == 0) {
                // No writer yet: a pipe without one reads as ended.
                ::usleep(10000);
            }
        }
        ::close(fd);
        return text;
    });
}

}  // namespace tessel::test

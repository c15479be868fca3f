#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tessel/runtime/text.hpp"

namespace tessel::tool {

// The bytes arrive in a buffer of the file's size, read in as few calls as the system
// allows; a file that is not regular (a pipe, for one) grows the buffer as it is read.
std::optional<std::string> ReadFileBytes(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::size_t expected = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        expected = static_cast<std::size_t>(st.st_size);
    std::string bytes;
    text::ReserveForFill(bytes, expected + 1);
    constexpr std::size_t kGrowth = std::size_t{1} << 16;
    std::size_t got = 0;
    for (;;) {
        // One byte more than expected, so that the end of the file shows in the first read.
        if (got == bytes.size()) bytes.resize(std::max(expected + 1, got + kGrowth));
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "error while reading " + path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

bool WriteFileBytes(const std::string& path, const std::string& bytes, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<std::string> ReadInputBytes(const std::string& path, std::string& error) {
    if (path != "-") return ReadFileBytes(path, error);
    auto bytes = ReadFileBytes("/dev/stdin", error);
    if (!bytes) error = "cannot read standard input";
    return bytes;
}

std::string FreeFileName(const std::string& dir, std::string_view name, bool overwrite) {
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string base(name);
    if (base.find_first_not_of('.') == std::string::npos) base = "attachment";
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::path folder(dir);
    if (overwrite || !fs::exists(fs::symlink_status(folder / base, ignored))) return base;
    // "archive.tar.gz" keeps its whole tail: "archive (2).tar.gz"; ".profile" has no stem.
    const auto dot = base.find('.', 1);
    const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
    const std::string tail = dot == std::string::npos ? "" : base.substr(dot);
    for (int n = 2;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + tail;
        if (!fs::exists(fs::symlink_status(folder / candidate, ignored))) return candidate;
    }
}

}  // namespace tessel::tool

#pragma once
// Helpers shared by the fuzz targets: property checks that stop the run, input split into
// parts, a sink file for decoders that write to an open file, and a private scratch
// directory that the savers write into.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/platform/system/ui.hpp"

namespace tessel::fuzz {

namespace fs = std::filesystem;

// A broken property is a finding: report it and abort, so libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}
#define TESSEL_FUZZ_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::tessel::fuzz::Fail(#cond, __FILE__, __LINE__))

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte into at most `max_parts` parts (the last one keeps the
// rest, NULs included); missing parts are empty.
inline std::vector<std::string_view> SplitParts(std::string_view input, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        const std::size_t nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        parts.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    parts.push_back(input);
    parts.resize(max_parts);
    return parts;
}

// The file decoders buffer their output and read their input in pieces of up to 64 KiB;
// inputs repeated to this size meet those boundaries with the fuzzer's bytes.
inline constexpr std::size_t kPastBufferSize = (std::size_t{1} << 17) + 1;

// `input` repeated until it is at least `size` bytes long; empty for an empty input.
inline std::string Repeated(std::string_view input, std::size_t size = kPastBufferSize) {
    std::string repeated;
    if (input.empty()) return repeated;
    repeated.reserve(size + input.size());
    while (repeated.size() < size) repeated.append(input);
    return repeated;
}

// Everything written to an open file, read back. The file is a tmpfile rewound for every use.
class CaptureFile {
  public:
    CaptureFile() : file_(std::tmpfile()) {
        if (file_ == nullptr) Fail("tmpfile()", __FILE__, __LINE__);
    }
    ~CaptureFile() { std::fclose(file_); }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // An empty file to write into.
    std::FILE* Fresh() {
        std::rewind(file_);
        if (ftruncate(fileno(file_), 0) != 0) Fail("ftruncate", __FILE__, __LINE__);
        return file_;
    }
    // Runs `decode` on an empty file: it must write `expected` and report its size.
    template <class Decode>
    void ExpectWrites(std::string_view expected, Decode decode) {
        const std::size_t written = decode(Fresh());
        TESSEL_FUZZ_CHECK(written == expected.size());
        TESSEL_FUZZ_CHECK(Contents() == expected);
    }
    std::string Contents() {
        std::fflush(file_);
        std::string bytes;
        std::rewind(file_);
        char buffer[1 << 14];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) bytes.append(buffer, got);
        return bytes;
    }

  private:
    std::FILE* file_;
};

// The write guard (write_guard.cpp, linked with -Wl,--wrap=fopen): while it watches a root,
// every fopen for writing outside that root is refused and remembered.
void WatchWrites(const fs::path& root);
// Stops watching; the first path refused since WatchWrites, empty when there was none.
std::string StopWatchingWrites();

// A private directory for the savers: <root>/out/. Check() makes sure that nothing was
// written anywhere in <root> but plain files directly in out/, and empties out/ again.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = platform::TempDirectory() + "tessel-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp", __FILE__, __LINE__);
        root_ = pattern;
        out_ = root_ / "out";
        fs::create_directory(out_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The directory with its trailing "/", as the savers' callers pass it.
    std::string Dir() const { return out_.string() + "/"; }
    const fs::path& Root() const { return root_; }

    // Runs `call` with the write guard watching this directory; a file opened for writing
    // anywhere else is a finding.
    template <class Call>
    decltype(auto) Guarded(Call call) const {
        WatchWrites(root_);
        struct Stop {
            ~Stop() {
                const std::string refused = StopWatchingWrites();
                if (!refused.empty()) {
                    std::fprintf(stderr,
                                 "file opened for writing outside the scratch directory: %s\n",
                                 refused.c_str());
                    std::abort();
                }
            }
        } stop;
        return call();
    }

    // Writes `bytes` to file `name` in the directory; returns its path.
    std::string Write(const std::string& name, std::string_view bytes) const {
        const std::string path = (out_ / name).string();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) Fail("fopen for writing", __FILE__, __LINE__);
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (std::fclose(file) != 0 || !written) Fail("writing a scratch file", __FILE__, __LINE__);
        return path;
    }
    // The bytes of file `name` in the directory.
    std::string Contents(const std::string& name) const {
        std::string bytes;
        if (std::FILE* in = std::fopen((out_ / name).c_str(), "rb")) {
            char buffer[1 << 14];
            std::size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, got);
            std::fclose(in);
        }
        return bytes;
    }

    // The names of the files written since the last call (which are then removed).
    std::vector<std::string> Check() const {
        for (const auto& entry : fs::directory_iterator(root_))
            TESSEL_FUZZ_CHECK(entry.path() == out_);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(out_)) {
            TESSEL_FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink());
            names.push_back(entry.path().filename().string());
        }
        for (const auto& name : names) fs::remove(out_ / name);
        return names;
    }

  private:
    fs::path root_;
    fs::path out_;
};

}  // namespace tessel::fuzz

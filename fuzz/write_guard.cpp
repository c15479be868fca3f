// Linked with -Wl,--wrap=fopen: every fopen of the program passes through here. While a root
// is watched, opening a file for writing outside it is refused and remembered -- except for
// the files libFuzzer itself writes when it has found something, so that the finding is kept.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fuzz_support.hpp"

namespace tessel::fuzz {
namespace {

struct Watch {
    fs::path root;
    std::string refused;
};

Watch& CurrentWatch() {
    static Watch watch;
    return watch;
}

bool Inside(const fs::path& root, const char* path) {
    const fs::path relative = fs::absolute(path).lexically_normal().lexically_relative(root);
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

bool IsFuzzerArtifact(const char* path) {
    const std::string name = fs::path(path).filename().string();
    for (const char* prefix : {"crash-", "leak-", "timeout-", "oom-", "slow-unit-"})
        if (name.starts_with(prefix)) return true;
    return false;
}

}  // namespace

void WatchWrites(const fs::path& root) {
    CurrentWatch() = {root, {}};
}

std::string StopWatchingWrites() {
    std::string refused = std::move(CurrentWatch().refused);
    CurrentWatch() = {};
    return refused;
}

}  // namespace tessel::fuzz

extern "C" std::FILE* __real_fopen(const char* path, const char* mode);

extern "C" std::FILE* __wrap_fopen(const char* path, const char* mode) {
    auto& watch = tessel::fuzz::CurrentWatch();
    const bool writes = std::strpbrk(mode, "wa+") != nullptr;
    // A directory cannot be opened for writing: such a call fails by itself.
    std::error_code ignored;
    const bool harmless = tessel::fuzz::fs::is_directory(path, ignored);
    if (writes && !harmless && !watch.root.empty() && !tessel::fuzz::Inside(watch.root, path)) {
        if (watch.refused.empty()) watch.refused = path;
        if (!tessel::fuzz::IsFuzzerArtifact(path)) {
            errno = EACCES;
            return nullptr;
        }
    }
    return __real_fopen(path, mode);
}

// Decoding throughput of the content transfer codecs on inputs of 1 MB and 64 MB, with
// coreutils `base64 -d` on the same base64 data as the yardstick.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "tessel/message/codecs.hpp"

extern char** environ;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string RandomBytes(std::size_t n) {
    std::mt19937_64 rng(42);
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        for (int k = 0; k < 8; ++k)
            bytes[i + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
    }
    return bytes;
}

// Base64 in the attachment layout, about `encoded_size` characters long.
const std::string& Base64Input(std::size_t encoded_size) {
    static std::map<std::size_t, std::string> cache;
    std::string& text = cache[encoded_size];
    if (text.empty()) tessel::AppendBase64Lines(text, RandomBytes(encoded_size / 74 * 54));
    return text;
}

// Mostly plain quoted-printable text: 72-character lines, every other one ended by a soft
// line break, one escaped byte in about fifty characters.
const std::string& QPInput(std::size_t size) {
    static std::map<std::size_t, std::string> cache;
    std::string& text = cache[size];
    if (!text.empty()) return text;
    std::mt19937 rng(7);
    const std::string_view words = "the quick brown fox jumps over a lazy dog and then some ";
    text.reserve(size + 100);
    while (text.size() < size) {
        std::size_t line = 0;
        while (line < 72) {
            if (rng() % 50 == 0) {
                text.append("=E9");
                line += 3;
            } else {
                text.push_back(words[rng() % words.size()]);
                ++line;
            }
        }
        text.append(rng() % 2 ? "=\r\n" : "\r\n");
    }
    return text;
}

// Uuencoded lines of 45 bytes each, ended by the attachment trailer.
const std::string& UUInput(std::size_t size) {
    static std::map<std::size_t, std::string> cache;
    std::string& text = cache[size];
    if (!text.empty()) return text;
    const std::string bytes = RandomBytes(size / 63 * 45);
    const std::string_view view = bytes;
    for (std::size_t at = 0; at < view.size(); at += tessel::kUULineBytes) {
        tessel::AppendUULine(text, view.substr(at, tessel::kUULineBytes));
        text.append("\r\n");
    }
    text.append(tessel::kUUTrailer).append("\r\n");
    return text;
}

struct NullFile {
    NullFile() : file(std::fopen("/dev/null", "wb")) {}
    ~NullFile() { std::fclose(file); }
    std::FILE* file;
};

template <class Decode>
void RunDecoder(benchmark::State& state, const std::string& input, Decode decode) {
    NullFile out;
    for (auto _ : state) benchmark::DoNotOptimize(decode(input, out.file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_Base64DecodeToFile(benchmark::State& state) {
    RunDecoder(state, Base64Input(static_cast<std::size_t>(state.range(0))),
               tessel::Base64DecodeToFile);
}

void BM_QPDecodeToFile(benchmark::State& state) {
    RunDecoder(state, QPInput(static_cast<std::size_t>(state.range(0))), tessel::QPDecodeToFile);
}

void BM_QPDecodeText(benchmark::State& state) {
    RunDecoder(state, QPInput(static_cast<std::size_t>(state.range(0))),
               [](const std::string& in, std::FILE*) { return tessel::QPDecodeText(in).size(); });
}

void BM_UUDecodeLines(benchmark::State& state) {
    RunDecoder(state, UUInput(static_cast<std::size_t>(state.range(0))), tessel::UUDecodeLines);
}

// coreutils `base64 -d -i` (the CR of each line end is not in its alphabet) reading the same
// data from a file, its output going to /dev/null; wall-clock time of the whole process.
void BM_CoreutilsBase64Decode(benchmark::State& state) {
    const std::string& input = Base64Input(static_cast<std::size_t>(state.range(0)));
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("codecs_bench_" + std::to_string(getpid()) + ".b64");
    std::ofstream(path, std::ios::binary)
        .write(input.data(), static_cast<std::streamsize>(input.size()));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char arg0[] = "base64", arg1[] = "-d", arg2[] = "-i";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "base64", &actions, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("base64 -d failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Base64DecodeToFile)->Apply(Sizes);
BENCHMARK(BM_CoreutilsBase64Decode)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_QPDecodeToFile)->Apply(Sizes);
BENCHMARK(BM_QPDecodeText)->Apply(Sizes);
BENCHMARK(BM_UUDecodeLines)->Apply(Sizes);

BENCHMARK_MAIN();

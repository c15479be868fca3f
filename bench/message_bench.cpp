// E-mail decoding with attachment saving, and composing, with one base64 attachment of
// 1, 16 and 128 MB. Besides the time, each run reports the peak heap the operation used on top
// of what it was handed, as a multiple of the message size ("peak_x").

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <string>

#include "tessel/message/email.hpp"

// Heap accounting: the bytes in use and their high-water mark.
namespace {
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

void* Allocate(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t now = heap_in_use += malloc_usable_size(p);
    std::size_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void Release(void* p) noexcept {
    if (!p) return;
    heap_in_use -= malloc_usable_size(p);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
    return Allocate(n);
}
void* operator new[](std::size_t n) {
    return Allocate(n);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Tracks the heap used during one operation.
class PeakMeter {
  public:
    PeakMeter() : baseline_(heap_in_use.load()) { heap_peak = baseline_; }
    std::size_t Extra() const { return heap_peak.load() - baseline_; }

  private:
    std::size_t baseline_;
};

const fs::path& ScratchDir() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "message-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

// A file of `mib` MiB of random bytes in the scratch directory.
std::string AttachmentFile(std::size_t mib) {
    const fs::path path = ScratchDir() / ("attachment-" + std::to_string(mib) + ".bin");
    if (!fs::exists(path)) {
        std::mt19937_64 rng(mib);
        std::string bytes(mib * kMiB, '\0');
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = rng();
            for (int k = 0; k < 8; ++k)
                bytes[i + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
        }
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path.string();
}

void Compose(tessel::CEmail& e, const std::string& file) {
    e.FromAddress(tessel::Value("ann@example.org"));
    e.cDestList = "bob@example.org";
    e.Subject(tessel::Value("Data"));
    e.cText = "The data is attached.";
    e.EncodeAttachment(file);
    e.EncodeEmail();
}

const std::string& MessageWithAttachment(std::size_t mib) {
    static std::map<std::size_t, std::string> cache;
    std::string& raw = cache[mib];
    if (raw.empty()) {
        tessel::CEmail e;
        Compose(e, AttachmentFile(mib));
        raw = std::move(e.cRaw);
    }
    return raw;
}

void ReportPeak(benchmark::State& state, std::size_t peak, std::size_t message_size) {
    state.counters["peak_x"] = static_cast<double>(peak) / static_cast<double>(message_size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_size));
}

void BM_DecodeAndSaveAttachment(benchmark::State& state) {
    const std::string& message = MessageWithAttachment(static_cast<std::size_t>(state.range(0)));
    const std::string out = (ScratchDir() / "saved").string();
    std::size_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string raw = message;  // what a mail client hands over
        // Each run saves a new file: replacing the last run's file would add the cost of
        // truncating it, which is not part of decoding.
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        PeakMeter meter;
        tessel::CEmail e(std::move(raw));
        const bool saved = e.SaveAttachment(out, "", 1, true);
        benchmark::DoNotOptimize(saved);
        if (!saved) state.SkipWithError("attachment not saved");
        peak = std::max(peak, meter.Extra());
    }
    ReportPeak(state, peak, message.size());
}

void BM_EncodeEmail(benchmark::State& state) {
    const std::string file = AttachmentFile(static_cast<std::size_t>(state.range(0)));
    std::size_t peak = 0;
    std::size_t size = 0;
    for (auto _ : state) {
        PeakMeter meter;
        tessel::CEmail e;
        Compose(e, file);
        size = e.cRaw.size();
        benchmark::DoNotOptimize(e.cRaw.data());
        peak = std::max(peak, meter.Extra());
    }
    ReportPeak(state, peak, size);
}

BENCHMARK(BM_DecodeAndSaveAttachment)
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncodeEmail)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(ScratchDir());
    return 0;
}

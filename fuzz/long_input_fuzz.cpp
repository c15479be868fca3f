// The file decoders on the input repeated past their output buffer and input pieces (64 KiB
// and more), so that the fuzzer's bytes meet those boundaries.
#include "base64_checks.hpp"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::CaptureFile capture;
    static const fuzz::ScratchDir scratch;
    const std::string_view input = fuzz::AsText(data, size);
    if (input.empty()) return 0;
    const std::string repeated = fuzz::Repeated(input);

    capture.ExpectWrites(QPDecodeText(repeated),
                         [&](std::FILE* out) { return QPDecodeToFile(repeated, out); });
    fuzz::CheckBase64Decoders(repeated, capture, scratch);

    // Whole lines without an empty one (which could stop decoding) decode to the same bytes
    // each time they are repeated.
    const bool whole_lines = input.ends_with("\r\n") && !input.starts_with("\r\n") &&
                             input.find("\r\n\r\n") == std::string_view::npos;
    if (whole_lines) {
        UUDecodeLines(input, capture.Fresh());
        const std::string once = capture.Contents();
        const std::size_t copies = repeated.size() / input.size();
        capture.ExpectWrites(fuzz::Repeated(once, once.size() * copies),
                             [&](std::FILE* out) { return UUDecodeLines(repeated, out); });
    }
    return 0;
}

// Encoders against decoders: base64 (whole text and attachment layout), quoted-printable and
// the uuencoded attachment layout give the input back, and keep their line lengths.
#include <algorithm>

#include "fuzz_support.hpp"
#include "tessel/message/codecs.hpp"

using namespace tessel;

namespace {

// The longest line of `text` (lines separated by CR LF).
std::size_t LongestLine(std::string_view text) {
    std::size_t longest = 0;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find("\r\n", start), text.size());
        longest = std::max(longest, end - start);
        start = end + 2;
    }
    return longest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::CaptureFile capture;
    static const fuzz::ScratchDir scratch;
    const std::string_view input = fuzz::AsText(data, size);

    const std::string base64 = Base64Encode(input);
    TESSEL_FUZZ_CHECK(Base64Decode(base64) == input);
    TESSEL_FUZZ_CHECK(LongestLine(base64) <= 76);

    std::string lines;
    AppendBase64Lines(lines, input);
    TESSEL_FUZZ_CHECK(Base64Decode(lines) == input);
    TESSEL_FUZZ_CHECK(LongestLine(lines) <= kBase64LineChars);
    TESSEL_FUZZ_CHECK(input.empty() ? lines.empty() : lines.ends_with("\r\n"));

    const std::string qp = QPEncode(input);
    TESSEL_FUZZ_CHECK(QPDecodeText(qp) == input);
    TESSEL_FUZZ_CHECK(LongestLine(qp) <= 76);

    const std::string file = scratch.Write("data.bin", input);
    TESSEL_FUZZ_CHECK(Base64EncodeFile(file) == lines);
    const std::string uu = UUEncodeFile(file);
    TESSEL_FUZZ_CHECK(uu.starts_with("begin 666 data.bin\r\n") && FindUUBegin(uu) == 1);
    const std::size_t body = uu.find("\r\n") + 2;
    capture.ExpectWrites(input, [&](std::FILE* out) {
        return UUDecodeLines(std::string_view(uu).substr(body), out);
    });
    scratch.Check();
    return 0;
}

// Quoted-printable decoding into a text, into an open file, and through the saver.
#include "fuzz_support.hpp"
#include "tessel/message/codecs.hpp"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::CaptureFile capture;
    static const fuzz::ScratchDir scratch;
    const std::string_view input = fuzz::AsText(data, size);

    const std::string decoded = QPDecodeText(input);
    // Every escape shrinks or keeps its three characters; the rest is copied.
    TESSEL_FUZZ_CHECK(decoded.size() <= input.size());
    if (input.find('=') == std::string_view::npos) TESSEL_FUZZ_CHECK(decoded == input);

    capture.ExpectWrites(decoded, [&](std::FILE* out) { return QPDecodeToFile(input, out); });

    const std::size_t saved =
        scratch.Guarded([&] { return SaveQPDecoded(scratch.Dir(), "part.txt", input); });
    TESSEL_FUZZ_CHECK(saved == (input.empty() ? 0 : decoded.size()));
    scratch.Check();
    return 0;
}

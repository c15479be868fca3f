#pragma once
// The checks of the base64 decoders, shared by the targets for short and for long inputs.

#include "fuzz_support.hpp"
#include "tessel/message/codecs.hpp"

namespace tessel::fuzz {

// The text decoder, the file decoder and the saver agree.
inline void CheckBase64Decoders(std::string_view input, CaptureFile& capture,
                                const ScratchDir& scratch) {
    const std::string decoded = Base64Decode(input);
    TESSEL_FUZZ_CHECK(decoded.size() <= input.size() / 4 * 3 + 2);

    capture.ExpectWrites(decoded, [&](std::FILE* out) { return Base64DecodeToFile(input, out); });

    // The saver decodes the text without its leading line ends, up to its first blank line.
    std::string_view lines = input;
    while (lines.starts_with("\r\n")) lines.remove_prefix(2);
    lines = lines.substr(0, lines.find("\r\n\r\n"));
    const std::size_t saved =
        scratch.Guarded([&] { return SaveBase64Decoded(scratch.Dir(), "part.bin", input); });
    const std::string file = scratch.Contents("part.bin");
    TESSEL_FUZZ_CHECK(saved == file.size());
    TESSEL_FUZZ_CHECK(file == Base64Decode(lines));
    TESSEL_FUZZ_CHECK(scratch.Check().size() == 1);
}

}  // namespace tessel::fuzz

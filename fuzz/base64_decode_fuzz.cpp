// Base64 decoding into a text, into an open file, and through the saver.
#include "base64_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessel::fuzz::CaptureFile capture;
    static const tessel::fuzz::ScratchDir scratch;
    tessel::fuzz::CheckBase64Decoders(tessel::fuzz::AsText(data, size), capture, scratch);
    return 0;
}

// Uuencode: the begin line search, line decoding into an open file, and the saver with the
// name from the begin line (which must stay inside the directory) or a name of our own.
#include "fuzz_support.hpp"
#include "tessel/message/codecs.hpp"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::CaptureFile capture;
    static const fuzz::ScratchDir scratch;
    const std::string_view input = fuzz::AsText(data, size);

    const std::size_t begin = FindUUBegin(input);
    TESSEL_FUZZ_CHECK(begin == 0 || input.substr(begin - 1).starts_with("begin"));
    TESSEL_FUZZ_CHECK(begin == 0 || begin == 1 || input.substr(begin - 3, 2) == "\r\n");

    // 63 bytes at most come from each line, and every line takes at least three characters.
    const std::size_t written = UUDecodeLines(input, capture.Fresh());
    TESSEL_FUZZ_CHECK(written == capture.Contents().size());
    TESSEL_FUZZ_CHECK(written <= input.size() / 3 * 63);

    const std::size_t named =
        scratch.Guarded([&] { return SaveUUDecoded(scratch.Dir(), {}, input); });
    const std::vector<std::string> files = scratch.Check();
    TESSEL_FUZZ_CHECK(files.size() <= 1);
    TESSEL_FUZZ_CHECK(named == 0 || files.size() == 1);
    if (begin == 0) TESSEL_FUZZ_CHECK(files.empty());

    const std::size_t own =
        scratch.Guarded([&] { return SaveUUDecoded(scratch.Dir(), "own.bin", input); });
    // Our own name gives the same bytes, unless the begin line's name cannot be created
    // (empty, ".", "..", too long, or cut short by a NUL byte).
    TESSEL_FUZZ_CHECK(named == 0 || own == named);
    scratch.Check();
    return 0;
}

// The shared text operations, with the input cut at NUL bytes into a text and its markers:
// text NUL name-or-start NUL end NUL flag.
#include <algorithm>
#include <iterator>

#include "fuzz_support.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/runtime/text.hpp"

using namespace tessel;

namespace {

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
// Only the space character counts here, so a tab or a line end at either edge still passes. The
// empty test comes first because front() and back() need at least one character.
bool IsTrimmed(std::string_view s) {
    return s.empty() || (s.front() != ' ' && s.back() != ' ');
}
// Unfolding step by step: spaces go, then tabs, then every line end becomes one space.
std::string Unfold(std::string_view value) {
    std::string kept;
    // Blanks have to go before the line ends are replaced, or the spaces made from line ends would
    // vanish too. With "a\r\n\tb c" the copy keeps "a\r\nbc", and the result is "a bc".
    std::copy_if(value.begin(), value.end(), std::back_inserter(kept),
                 [](char c) { return c != ' ' && c != '\t'; });
    return std::string(text::Trim(text::ReplaceAll(kept, "\r\n", " ")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // SplitParts resizes its result to four, so all four indexes below exist even for an input
    // without a NUL. The flag is set by any byte after the third NUL.
    const auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 4);
    const std::string_view text = parts[0];
    const std::string_view marker = parts[1];
    const std::string_view end = parts[2];
    const bool flag = !parts[3].empty();

    const std::string field = MailHeaderField(text, marker, false);
    TESSEL_FUZZ_CHECK(IsTrimmed(field) && Contains(text, field));
    const std::string unfolded = MailHeaderField(text, marker, true);
    TESSEL_FUZZ_CHECK(IsTrimmed(unfolded) && !Contains(unfolded, "\t") &&
                      !Contains(unfolded, "\r\n"));
    // The two modes must agree: unfolding the raw field with the local model has to give what the
    // operation returns when it unfolds by itself.
    TESSEL_FUZZ_CHECK(unfolded == Unfold(field));

    const std::string between = TextBetween(text, marker, end, flag);
    TESSEL_FUZZ_CHECK(Contains(text, between));
    if (flag) TESSEL_FUZZ_CHECK(!between.empty() || text.empty());

    const Array items = SplitCommaList(text);
    const auto commas = static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
    const bool tail = !text.empty() && text.back() != ',';
    // A trailing comma opens no further item: "a,b" has one comma and a tail, so two items, "a,b,"
    // has two commas and no tail, again two, and an empty text has none.
    TESSEL_FUZZ_CHECK(items.size() == commas + (tail ? 1 : 0));
    for (const Value& item : items) {
        TESSEL_FUZZ_CHECK(item.IsString());
        TESSEL_FUZZ_CHECK(IsTrimmed(item.AsString()) && !Contains(item.AsString(), ","));
    }

    const std::string safe = SafeFileName(text);
    TESSEL_FUZZ_CHECK(safe.find_first_of("/\\,?&") == std::string::npos);
    const std::string path = JoinPath(marker, text);
    if (!marker.empty()) {
        TESSEL_FUZZ_CHECK(path.starts_with(marker));
        // The comparison adds 1 when the marker lacks its own slash, to step over the separator:
        // "dir" skips 4 characters, "dir/" also 4. A path shorter than that makes substr throw. An
        // empty marker is kept out because back() needs a character.
        const std::string_view name =
            std::string_view(path).substr(marker.size() + (marker.back() != '/'));
        TESSEL_FUZZ_CHECK(name.find_first_of("/\\") == std::string_view::npos);
    }
    return 0;
}

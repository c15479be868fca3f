/*
 * Searches, cuts, trims and rebuilds byte texts by 1-based positions. Searches turn a 0-based
 * index into a position with 0 for no match, and the cutting functions subtract one again before
 * they call substr. Results of type string_view point into the caller's text and are valid just as
 * long as it is, while the case, replace and copy functions build new strings. The last part
 * prepares memory for large texts: ReserveForFill does it in one go, ReceiveRoom stepwise through
 * Grew after each append.
 */
#include "tessel/runtime/text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tessel::text {

namespace {

// The inner cast matters for bytes above 127: where char is signed they are negative, and
// std::toupper is undefined for such arguments.
char UpperChar(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
char LowerChar(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool CharEqualsNoCase(char a, char b) {
    return UpperChar(a) == UpperChar(b);
}

std::size_t ToPosition(std::size_t index) {
    return index == std::string_view::npos ? 0 : index + 1;
}

}  // namespace

std::size_t At(std::string_view needle, std::string_view text) {
    return AtFrom(needle, text, 0);
}

std::size_t AtFrom(std::string_view needle, std::string_view text, std::size_t skip) {
    // An empty needle counts as not found, although find would report it at once. The skip count
    // doubles as the 0-based start index: "a" in "banana" with skip 2 is found at index 3, which
    // is position 4.
    if (needle.empty() || skip >= text.size()) return 0;
    return ToPosition(text.find(needle, skip));
}

std::size_t AtNoCase(std::string_view needle, std::string_view text) {
    return AtNoCaseFrom(needle, text, 0);
}

std::size_t AtNoCaseFrom(std::string_view needle, std::string_view text, std::size_t skip) {
    // The second test must precede the third, since text.size() - skip would wrap around for a
    // larger skip.
    if (needle.empty() || skip >= text.size() || needle.size() > text.size() - skip) return 0;
    const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(skip), text.end(),
                                needle.begin(), needle.end(), CharEqualsNoCase);
    return it == text.end() ? 0 : static_cast<std::size_t>(it - text.begin()) + 1;
}

std::size_t RAt(std::string_view needle, std::string_view text) {
    if (needle.empty()) return 0;
    // Without the test above, rfind would place an empty needle at the end and give size + 1.
    return ToPosition(text.rfind(needle));
}

std::string_view SubStr(std::string_view text, std::size_t start, std::size_t length) {
    if (start == 0) start = 1;
    // substr throws when its start lies beyond the end, so such a start is answered with an empty
    // view here.
    if (start > text.size()) return {};
    return text.substr(start - 1, length);
}

std::string_view Slice(std::string_view text, std::size_t from, std::size_t to) {
    if (from == 0) from = 1;
    // Tested after 0 has become 1, so that from 0 and to 0 give an empty view. Both ends count: 2
    // to 4 of "hello" is length 3, "ell".
    if (to < from) return {};
    return SubStr(text, from, to - from + 1);
}

std::string_view Left(std::string_view text, std::size_t n) {
    return text.substr(0, n);
}

std::string_view Right(std::string_view text, std::size_t n) {
    return n >= text.size() ? text : text.substr(text.size() - n);
}

std::string_view Before(std::string_view text, std::string_view marker) {
    const std::size_t p = At(marker, text);
    // An empty marker is never found, so it gives the whole text here and an empty view in After.
    return p == 0 ? text : text.substr(0, p - 1);
}

std::string_view After(std::string_view text, std::string_view marker) {
    const std::size_t p = At(marker, text);
    // For "key=value" and "=", p is 4 and the rest starts at index 3 + 1, "value".
    return p == 0 ? std::string_view{} : text.substr(p - 1 + marker.size());
}

std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), UpperChar);
    return out;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), LowerChar);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many bytes from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), CharEqualsNoCase);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimLeft(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view TrimRight(std::string_view text) {
    const std::size_t last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view Trim(std::string_view text) {
    return TrimRight(TrimLeft(text));
}

std::string_view TrimWhite(std::string_view text) {
    constexpr std::string_view kWhite = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern would match at pos without moving it on, and the loop would not end.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // The search resumes behind the match in the source text, so inserted text is not searched
    // again: "aaa" with "aa" replaced by "b" gives "ba".
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
         pos = hit + from.size()) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(text.substr(pos));
    return out;
}

std::size_t Occurs(std::string_view needle, std::string_view text) {
    if (needle.empty()) return 0;
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size()))
        ++count;
    return count;
}

namespace {

// Below this size the pages mostly come from memory the allocator already holds.
constexpr std::size_t kLargeSize = std::size_t{1} << 20;

// Makes the pages that lie wholly within [from, to) of the text's room present for writing.
// Only a hint: where the system cannot do it, the pages come on first write as before.
void MakePresent([[maybe_unused]] const std::string& text, [[maybe_unused]] std::size_t from,
                 [[maybe_unused]] std::size_t to) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    // The start is rounded up and the end down to page borders. With 4096-byte pages, a text at
    // address 40976 and the range 0 to 8192, first is 45056 and end 49152, which is one page.
    const std::uintptr_t first = (start + from + page - 1) / page * page;
    const std::uintptr_t end = (start + to) / page * page;
    // A range without a whole page gives end <= first, and the subtraction would wrap. The call
    // leaves the bytes already in the pages unchanged.
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

void ReserveForFill(std::string& text, std::size_t size) {
    text.reserve(size);
    if (size >= kLargeSize) MakePresent(text, 0, size);
}

// Keeps a reference to the text, which must outlive this object. For a small size room_ stays
// null, which turns later calls of Grew into no-ops.
ReceiveRoom::ReceiveRoom(std::string& text, std::size_t size) : text_(text) {
    text_.reserve(size);
    if (size < kLargeSize) return;
    room_ = text_.data();
    Grew();
}

void ReceiveRoom::Grew() {
    if (room_ == nullptr) return;
    if (room_ != text_.data()) {
        // The text went beyond the room and was moved: growing is the allocator's business now.
        room_ = nullptr;
        return;
    }
    const std::size_t size = text_.size();
    // Waiting until less than half a step is left keeps small appends from causing a system call
    // each time. With 4 MiB ready, nothing happens up to a size of 2 MiB; at 3 MiB the range from
    // 4 to 7 MiB follows, if the capacity reaches that far.
    if (ready_ >= size + kStep / 2) return;
    // One large append may have passed ready_; the pages it wrote are present already.
    const std::size_t from = std::max(ready_, size);
    const std::size_t to = std::min(text_.capacity(), size + kStep);
    if (to <= from) return;
    MakePresent(text_, from, to);
    ready_ = to;
}

std::string CopyOfText(std::string_view text) {
    std::string copy;
    ReserveForFill(copy, text.size());
    copy.assign(text);
    return copy;
}

}  // namespace tessel::text

#pragma once
// Byte-text primitives with the run-time's 1-based positions. Every algorithm of the message
// and protocol code is written in these terms; positions are 1-based and 0 means "not found".

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel::text {

inline constexpr std::string_view kCRLF = "\r\n";

// Position of the first occurrence of `needle` in `text`, 0 when there is none.
std::size_t At(std::string_view needle, std::string_view text);
// "Search X in T skipping k characters": the first occurrence of `needle` that starts at
// position skip + 1 or later, as a position in `text`; 0 when there is none.
std::size_t AtFrom(std::string_view needle, std::string_view text, std::size_t skip);
// The same, comparing both texts upper-cased.
std::size_t AtNoCase(std::string_view needle, std::string_view text);
std::size_t AtNoCaseFrom(std::string_view needle, std::string_view text, std::size_t skip);
// Position of the last occurrence, 0 when there is none.
std::size_t RAt(std::string_view needle, std::string_view text);

// The text from 1-based position `start`, at most `length` characters; clamped to the text.
std::string_view SubStr(std::string_view text, std::size_t start,
                        std::size_t length = std::string_view::npos);
// The text from position `from` up to and including position `to` (empty when to < from).
std::string_view Slice(std::string_view text, std::size_t from, std::size_t to);
std::string_view Left(std::string_view text, std::size_t n);
std::string_view Right(std::string_view text, std::size_t n);

// The text before the first `marker`; the whole text when it does not occur.
std::string_view Before(std::string_view text, std::string_view marker);
// The text after the first `marker`; empty when it does not occur.
std::string_view After(std::string_view text, std::string_view marker);

// ASCII case conversion and comparison (bytes above 127 are left alone).
std::string Upper(std::string_view text);
std::string Lower(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Trimming of spaces only (the run-time's AllTrim, LTrim, RTrim).
std::string_view Trim(std::string_view text);
std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);
// Trimming of spaces, tabs, CR and LF.
std::string_view TrimWhite(std::string_view text);

// Every occurrence of `from` replaced by `to` (nothing happens for an empty `from`).
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// Number of non-overlapping occurrences of `needle`.
std::size_t Occurs(std::string_view needle, std::string_view text);

// Reserves room for `size` bytes in `text`. Fresh memory of message size gets its pages from
// the system one page fault at a time as it is first written; for large sizes they are made
// present all at once here, which costs much less.
void ReserveForFill(std::string& text, std::size_t size);
// A copy of `text`, reserved with ReserveForFill.
std::string CopyOfText(std::string_view text);

// Room for a text that receives fill up to a size a peer announced. All of it is reserved, so
// the text is not copied as it grows, but its pages are made present only a step ahead of
// what has arrived: a size that is not true commits no memory for the bytes that never come.
class ReceiveRoom {
  public:
    // How far ahead of the text's end the pages are made present.
    static constexpr std::size_t kStep = std::size_t{4} << 20;

    ReceiveRoom(std::string& text, std::size_t size);
    // To be called after the text has grown (by appending, within the room).
    void Grew();

  private:
    std::string& text_;
    const char* room_ = nullptr;  // where the reserved room is; another when the text moved
    std::size_t ready_ = 0;       // pages up to this offset are present
};

}  // namespace tessel::text

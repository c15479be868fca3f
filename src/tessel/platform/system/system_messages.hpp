#pragma once
// Texts for error numbers: the system's message texts (socket library and system numbers) and
// the program's own string table (Internet, news, mail and message numbers).

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

namespace platform {

// The system's message text for an error number, ending with CR LF as a system message does;
// empty text when the system has none.
std::string SystemMessageText(std::uint32_t number);

// The program's string-table entry with the number as identifier, at most 259 characters;
// empty text when there is none.
std::string StringTableText(std::uint32_t number);

}  // namespace platform

// Text for an error number: the default for 0; else the system's message, else the program's
// string-table entry, else the default.
std::string SystemErrorText(std::uint32_t number, std::string_view default_text);

}  // namespace tessel

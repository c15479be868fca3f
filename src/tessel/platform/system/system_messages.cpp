/*
 * Turns an error number into readable text from two constant tables, one of system and socket
 * messages and one of the program's own short strings. Both tables are sorted by number, which is
 * checked at compile time, and both are searched by the same binary search. SystemErrorText joins
 * them: it tries the system table, then the string table, and falls back to the caller's default.
 * An empty text means "not found" all the way through, so no table entry may have an empty text.
 */
#include "tessel/platform/system/system_messages.hpp"

#include <algorithm>
#include <iterator>

namespace tessel {

namespace platform {

namespace {

// One table row. The text is a view of a string literal, which lives as long as the program, so a
// row owns nothing and a view handed out by Find stays valid.
struct NumberedText {
    std::uint32_t number;
    std::string_view text;
};

// The system's texts for the socket library's numbers and the system numbers the library meets.
constexpr NumberedText kSystemMessages[] = {
    {1, "The function called is not valid."},
    {2, "The file could not be found."},
    {3, "The path could not be found."},
    {4, "Too many files are open."},
    {5, "Access was denied."},
    {6, "The handle is not valid."},
    {8, "There is not enough memory to carry out this command."},
    {14, "There is not enough memory to finish this operation."},
    {18, "No more files are left."},
    {32, "The file is in use by another process and cannot be reached."},
    {33, "Another process has locked a part of the file."},
    {80, "The file already exists."},
    {87, "A parameter is not correct."},
    {112, "The disk does not have enough space left."},
    {123, "The file name, directory name or volume label is not valid."},
    {183, "The file cannot be created because it already exists."},
    {258, "The wait ran out of time."},
    {995, "The operation was cancelled because a thread ended or the program asked for it."},
    {1460, "The operation ended because its time-out ran out."},
    {10004, "A blocking call was interrupted."},
    {10009, "The file handle given is not valid."},
    {10013, "The socket could not be reached with the access rights given."},
    {10014, "A socket call was given an address that is not valid."},
    {10022, "A socket call was given an argument that is not valid."},
    {10024, "Too many sockets are open."},
    {10035, "The operation on the non-blocking socket cannot finish at once."},
    {10036, "A blocking operation is in progress."},
    {10037, "An operation is already in progress on the non-blocking socket."},
    {10038, "The operation was tried on something that is not a socket."},
    {10039, "The socket operation needs a destination address."},
    {10040, "The datagram is larger than the buffer or the network allows."},
    {10041, "The protocol does not fit the socket type asked for."},
    {10042, "The socket option or level is unknown, not valid or not supported."},
    {10043, "The protocol asked for is not configured on this system."},
    {10044, "The socket type is not supported in this address family."},
    {10045, "The operation is not supported for this kind of socket."},
    {10046, "The protocol family is not configured on this system."},
    {10047, "The address does not fit the protocol asked for."},
    {10048, "The socket address is already in use."},
    {10049, "The address asked for is not valid in this context."},
    {10050, "The network is down."},
    {10051, "The network cannot be reached."},
    {10052, "The connection was broken while keeping it alive."},
    {10053, "This machine's software aborted the connection."},
    {10054, "The remote host reset the connection."},
    {10055, "The socket operation found no buffer space or its queue full."},
    {10056, "The socket is already connected."},
    {10057, "The socket is not connected."},
    {10058, "The socket has been shut down in that direction."},
    {10059, "Too many references to a kernel object."},
    {10060, "The connected party did not answer in time, or the connection stopped answering."},
    {10061, "The target machine refused the connection."},
    {10062, "The name cannot be translated."},
    {10063, "A name or name component is too long."},
    {10064, "The destination host is down."},
    {10065, "The host cannot be reached."},
    {10067, "Too many processes are using the socket library."},
    {10091, "The network subsystem is not ready."},
    {10092, "The socket library does not support the version asked for."},
    {10093, "The socket library has not been started."},
    {10101, "The remote party is ending the connection in order."},
    {11001, "The host is not known."},
    {11002, "The host name server did not answer; try again later."},
    {11003, "The name server failed in a way that cannot be recovered."},
    {11004, "The name is valid but has no data of the kind asked for."},
};

// The program's string table.
constexpr NumberedText kStringTable[] = {
    {12001, "Out of handles"},
    {12002, "Timeout"},
    {12003, "Extended Error"},
    {12004, "Internal Error"},
    {12005, "Invalid URL"},
    {12006, "Unrecognized scheme"},
    {12007, "Name not resolved"},
    {12008, "Protocol not found"},
    {12009, "Invalid option"},
    {12010, "Bad option length"},
    {12011, "Option not settable"},
    {12012, "Shutdown"},
    {12013, "Incorrect user name"},
    {12014, "Incorrect password"},
    {12015, "Login failure"},
    {12016, "Invalid operation"},
    {12017, "Operation cancelled"},
    {12018, "Incorrect handle type"},
    {12019, "Incorrect handle state"},
    {12020, "Not proxy request"},
    {12021, "Registry value not found"},
    {12022, "Bad registry parameter"},
    {12023, "No direct access"},
    {12024, "No context"},
    {12025, "No callback"},
    {12026, "Request pending"},
    {12027, "Incorrect format"},
    {12028, "Item not found"},
    {12029, "Cannot connect"},
    {12030, "Connection aborted"},
    {12031, "Connection reset"},
    {12032, "Force retry"},
    {12033, "Invalid proxy request"},
    {12034, "Need ui"},
    {12036, "Handle exists"},
    {12037, "Sec cert date invalid"},
    {12038, "Sec cert cn invalid"},
    {12039, "Http to https on redir"},
    {12040, "Https to http on redir"},
    {12041, "Mixed security"},
    {12042, "Chg post is non secure"},
    {12043, "Post is non secure"},
    {12044, "Client auth cert needed"},
    {12045, "Invalid ca"},
    {12046, "Client auth not setup"},
    {12047, "Async thread failed"},
    {12048, "Redirect scheme change"},
    {12110, "Transfer in progress"},
    {12111, "Ftp dropped"},
    {12130, "Protocol error"},
    {12131, "Not file"},
    {12132, "Data error"},
    {12133, "End of data"},
    {12134, "Invalid locator"},
    {12135, "Incorrect locator type"},
    {12136, "Not gopher plus"},
    {12137, "Attribute not found"},
    {12138, "Unknown locator"},
    {12150, "Header not found"},
    {12151, "Downlevel server"},
    {12152, "Invalid server response"},
    {12153, "Invalid header"},
    {12154, "Invalid query request"},
    {12155, "Header already exists"},
    {12156, "Redirect failed"},
    {12157, "Security channel error"},
    {12158, "Unable to cache file"},
    {12159, "TCP/IP not installed"},
    {12160, "Not redirected"},
    {12223, "Logon failed"},
    {12224, "Remote file already exists"},
    {12225, "Unknown encoding type"},
    {12258, "Wait timout error"},
    {12411, "No such a news group"},
    {12412, "No newsgroup has been selected"},
    {12420, "No current article has been selected"},
    {12423, "No such article number in this group"},
    {12430, "No such article found"},
};

// Compares neighbours by number only. Equal numbers would pass this check too, and the search
// would then give the first of them, so a duplicate row added later is not rejected here but
// simply never found.
constexpr bool Ascending(const auto& table) {
    return std::is_sorted(
        std::begin(table), std::end(table),
        [](const NumberedText& a, const NumberedText& b) { return a.number < b.number; });
}
// The binary search in Find is right only on sorted rows, so a row inserted out of order stops the
// build instead of making some numbers unfindable at run time.
static_assert(Ascending(kSystemMessages) && Ascending(kStringTable));

// A string-table entry holds at most this many characters.
constexpr std::size_t kStringTableLimit = 259;

// Taking the table as an array reference keeps its length in the type, so one function serves both
// tables without a separate count. The result is empty when the number has no row.
template <std::size_t N>
std::string_view Find(const NumberedText (&table)[N], std::uint32_t number) {
    // Gives the first row whose number is not below the wanted one, which need not be a match: 7
    // is absent from the system table, so the search for it stops at the row for 8.
    const auto it = std::lower_bound(
        std::begin(table), std::end(table), number,
        [](const NumberedText& entry, std::uint32_t wanted) { return entry.number < wanted; });
    // The end test must come first, because a number above the last row, such as 20000, leaves
    // nothing to dereference. The equality test then turns away near misses like 7, which stopped
    // at 8.
    return it != std::end(table) && it->number == number ? it->text : std::string_view();
}

}  // namespace

// Only found texts get the line end. An unknown number must give a wholly empty string, since
// SystemErrorText takes emptiness as the sign to go on to the next table.
std::string SystemMessageText(std::uint32_t number) {
    const std::string_view text = Find(kSystemMessages, number);
    return text.empty() ? std::string() : std::string(text) + "\r\n";
}

// Unlike a system message, the entry comes back without a line end: 12002 gives just "Timeout". A
// caller that joins texts has to allow for both forms.
std::string StringTableText(std::uint32_t number) {
    // A missing entry is an empty view, and substr from position 0 is valid on that as well, so no
    // separate test is needed. Longer entries would be cut at the limit without notice.
    return std::string(Find(kStringTable, number).substr(0, kStringTableLimit));
}

}  // namespace platform

// Worked cases: 10061 gives the refused-connection message with CR LF, 12007 gives "Name not
// resolved" without it, and 7 is in neither table and gives default_text.
std::string SystemErrorText(std::uint32_t number, std::string_view default_text) {
    // Zero is answered before any lookup, so a row numbered 0 would never be used.
    if (number == 0) return std::string(default_text);
    std::string text = platform::SystemMessageText(number);
    // The system numbers end at 11004 and the string table begins at 12001, so the order of the
    // two lookups matters only if a number is ever added to both.
    if (text.empty()) text = platform::StringTableText(number);
    return text.empty() ? std::string(default_text) : text;
}

}  // namespace tessel

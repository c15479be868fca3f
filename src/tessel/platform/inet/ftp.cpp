#include "tessel/platform/inet/ftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "tessel/platform/inet/handles.hpp"
#include "tessel/platform/inet/http.hpp"
#include "tessel/platform/inet/transfer.hpp"
#include "tessel/platform/socket/socket.hpp"
#include "tessel/platform/system/system.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::platform {

namespace {

namespace err = inet::error;

constexpr std::uint32_t kDiskFull = 112;

// Accepts a decimal number only when it fills the whole text: "4096" gives 4096, while "12a",
// "+5", " 5", an empty text or a value beyond 64 bits give nothing. A minus sign is accepted, so
// callers check the sign themselves.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Gives 1 to 12 for a three-letter English month in any letter case ("mar" gives 3) and 0 for
// anything else. ParseUnixLine relies on the 0 to tell owner and group words from the month.
int MonthNumber(std::string_view token) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    if (token.size() != 3) return 0;
    const std::string upper = text::Upper(token);
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == upper) return static_cast<int>(i) + 1;
    return 0;
}

// gmtime_r fills the caller's own struct, so threads parsing listings at the same time share no
// static buffer.
std::tm CalendarOf(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// Reads the fields as UTC, whatever the time zone of the process. timegm carries excess days over,
// so 31 February becomes a day in March instead of failing; the parsers check days only against
// 31.
std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&tm));
}

// "HH:MM" as hour and minute.
bool ClockTime(std::string_view token, int& hour, int& minute) {
    const std::size_t colon = token.find(':');
    if (colon == std::string_view::npos) return false;
    const auto h = WholeNumber(token.substr(0, colon));
    const auto m = WholeNumber(token.substr(colon + 1));
    // The outputs are written only after this check, so a refused token leaves the caller's hour
    // and minute as they were.
    if (!h || !m || *h > 23 || *m > 59 || *h < 0 || *m < 0) return false;
    hour = static_cast<int>(*h);
    minute = static_cast<int>(*m);
    return true;
}

// The text is a view into the line that was split, so a Word must not outlive that line. The end
// offset lets a parser go back to the line and take a name with its inner spaces.
struct Word {
    std::string_view text;
    std::size_t end = 0;  // offset just past the word in its line
};

// Splits at runs of spaces only; a tab counts as part of a word. Leading and trailing spaces yield
// no empty words.
std::vector<Word> Words(std::string_view line) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) words.push_back({line.substr(start, i - start), i});
    }
    return words;
}

// The name that follows the word ending at `end`, separated from it by one space.
std::string_view NameAfter(std::string_view line, std::size_t end) {
    // Only one space is dropped, so a name that itself begins with a space keeps it: what follows
    // "12:00" in "12:00  a" is " a".
    std::string_view name = line.substr(end);
    if (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    return name;
}

// drwxr-xr-x 2 owner group 4096 Mar 05 12:00 name   (the group may be missing)
std::optional<FtpFindData> ParseUnixLine(std::string_view line, std::int64_t now) {
    const std::vector<Word> words = Words(line);
    // The shortest line accepted has mode, size, month, day, time and name, which makes six words.
    if (words.size() < 6) return std::nullopt;
    const std::string_view mode = words[0].text;
    // The first letter must be a known file type. This turns away lines such as "total 12" and DOS
    // style dates.
    if (mode.size() < 10 || std::string_view("-dlcbps").find(mode[0]) == std::string_view::npos)
        return std::nullopt;
    // The columns before the date vary, so the month is searched for instead of taken from a fixed
    // place. In "drwxr-xr-x 2 owner group 4096 Mar 05 12:00 name" it is found at m = 5, with the
    // size at 4, the day at 6 and the time at 7; without the group it is found at 4. The bound m +
    // 3 keeps at least one word for the name.
    for (std::size_t m = 2; m + 3 < words.size(); ++m) {
        const int month = MonthNumber(words[m].text);
        const auto size = WholeNumber(words[m - 1].text);
        const auto day = WholeNumber(words[m + 1].text);
        // A month word counts only between a size and a day, so an owner or group that happens to
        // be called "mar" does not end the search by itself.
        if (month == 0 || !size || *size < 0 || !day || *day < 1 || *day > 31) continue;
        int hour = 0;
        int minute = 0;
        int year = 0;
        const std::string_view when = words[m + 2].text;
        // A clock time stands in place of the year for recent files, so the year comes from now. A
        // date that would lie in the future belongs to the year before: with now at 1 March 2024,
        // "Dec 25 10:00" is read as 25 December 2023.
        if (ClockTime(when, hour, minute)) {
            year = CalendarOf(now).tm_year + 1900;
            if (UtcSeconds(year, month, static_cast<int>(*day), hour, minute) > now) --year;
        } else if (const auto y = WholeNumber(when); y && *y >= 1900 && *y < 10000) {
            year = static_cast<int>(*y);
        } else {
            continue;
        }
        // The name is cut from the line and not rebuilt from the words, which keeps runs of spaces
        // inside it.
        std::string_view name = NameAfter(line, words[m + 2].end);
        // A link is listed as "name -> target" and only the part before the arrow is kept. Without
        // an arrow, find gives npos and substr keeps the whole name.
        if (mode[0] == 'l') name = name.substr(0, name.find(" -> "));
        if (name.empty()) return std::nullopt;
        FtpFindData entry;
        entry.name = std::string(name);
        entry.size = static_cast<std::uint64_t>(*size);
        entry.last_write = UtcSeconds(year, month, static_cast<int>(*day), hour, minute);
        if (mode[0] == 'd')
            entry.attributes = kAttributeDirectory;
        else if (mode[0] == '-')
            entry.attributes = kAttributeArchive;
        // mode[2] is the owner's write permission: "-r--r--r--" is read-only and "-rw-r--r--" is
        // not. The letters of a link say nothing of its target, so links are left out.
        if (mode[0] != 'l' && mode[2] != 'w') entry.attributes |= kAttributeReadOnly;
        return entry;
    }
    return std::nullopt;
}

// 03-05-09  12:00PM       <DIR>          name
// 03-05-2009  09:15AM          1234 name
std::optional<FtpFindData> ParseDosLine(std::string_view line) {
    const std::vector<Word> words = Words(line);
    if (words.size() < 4) return std::nullopt;
    const std::string_view date = words[0].text;
    // The length check comes first, as it makes the indexes 2 and 5 and the substr calls below
    // valid.
    if (date.size() < 8 || date[2] != '-' || date[5] != '-') return std::nullopt;
    const auto month = WholeNumber(date.substr(0, 2));
    const auto day = WholeNumber(date.substr(3, 2));
    auto year = WholeNumber(date.substr(6));
    if (!month || !day || !year || *month < 1 || *month > 12 || *day < 1 || *day > 31)
        return std::nullopt;
    // A date of eight characters has a two-digit year, with 70 as the turning point: "09" becomes
    // 2009, "69" becomes 2069 and "85" becomes 1985. Longer dates give the year in full.
    if (date.size() == 8) *year += *year < 70 ? 2000 : 1900;
    std::string time = text::Upper(words[1].text);
    const bool pm = time.ends_with("PM");
    if (pm || time.ends_with("AM")) time.resize(time.size() - 2);
    int hour = 0;
    int minute = 0;
    if (!ClockTime(time, hour, minute) || hour > 12) return std::nullopt;
    // Twelve counts as zero before the PM half-day is added: 12:30AM becomes 00:30, 12:00PM
    // becomes 12:00 and 09:15PM becomes 21:15.
    if (hour == 12) hour = 0;
    if (pm) hour += 12;
    FtpFindData entry;
    // The third column is either the folder mark or a size. Any other word there means the line is
    // not in this format.
    if (words[2].text == "<DIR>") {
        entry.attributes = kAttributeDirectory;
    } else if (const auto size = WholeNumber(words[2].text); size && *size >= 0) {
        entry.attributes = kAttributeArchive;
        entry.size = static_cast<std::uint64_t>(*size);
    } else {
        return std::nullopt;
    }
    // All spaces before the name are taken as column padding, so unlike in a Unix line a leading
    // space of the name is not kept.
    const std::string_view name = text::TrimLeft(line.substr(words[2].end));
    if (name.empty()) return std::nullopt;
    entry.name = std::string(name);
    entry.last_write = UtcSeconds(static_cast<int>(*year), static_cast<int>(*month),
                                  static_cast<int>(*day), hour, minute);
    return entry;
}

// Folds the errno of a failed local file call into the few codes callers are given; whatever is
// not listed, EINVAL included, comes out as access denied. Call it before anything else can change
// errno.
std::uint32_t FileErrorFromErrno(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ENOTDIR:
            return err::kFileNotFound;
        case EEXIST:
            return err::kFileExists;
        case ENOSPC:
            return kDiskFull;
        default:
            return err::kAccessDenied;
    }
}

// A file descriptor closed when it goes out of scope.
class FileDescriptor {
  public:
    // Takes ownership of the descriptor. A negative one, from a failed open, may be passed in:
    // callers test get() afterwards and the destructor leaves it alone.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes early so that the caller can see a failed close, which may be the first news of a
    // failed write. The member is set to -1 before the close, so neither a second call nor the
    // destructor closes a number that another thread may have been given since. Closing again
    // counts as success.
    bool Close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

}  // namespace

// Strips the line end, then tries the Unix form before the DOS form. The time in now is used only
// for Unix lines, whose dates may lack a year. Lines that fit neither form, such as a "total"
// line, give nothing.
std::optional<FtpFindData> ParseListingLine(std::string_view line, std::int64_t now) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    if (auto entry = ParseUnixLine(line, now)) return entry;
    return ParseDosLine(line);
}

// Goes through the text line by line; a last line without a line feed still counts. Lines that
// cannot be read are skipped without an error, and the entries for the folder itself and its
// parent are dropped.
std::vector<FtpFindData> ParseListing(std::string_view listing, std::int64_t now) {
    std::vector<FtpFindData> entries;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        auto entry = ParseListingLine(line, now);
        if (entry && entry->name != "." && entry->name != "..") entries.push_back(*entry);
    }
    return entries;
}

// Turns CR LF into LF and leaves a lone CR in place. A CR is held back until the next character is
// known, even across calls: the pieces "a\r" and "\nb" give "a" and "\nb". Of CR CR LF the first
// CR is kept and the pair becomes LF. Once the data ends, FinishFromWire must be called or a CR
// held last is lost.
std::string AsciiLineEnds::FromWire(std::string_view piece) {
    std::string out;
    // A CR held from the piece before may come out ahead of this one, hence the extra character.
    out.reserve(piece.size() + 1);
    for (const char c : piece) {
        if (pending_cr_) {
            pending_cr_ = false;
            if (c == '\n') {
                out += '\n';
                continue;
            }
            out += '\r';
        }
        if (c == '\r')
            pending_cr_ = true;
        else
            out += c;
    }
    return out;
}

// Hands out the CR still held back, if there is one, and clears it, so a second call gives an
// empty text.
std::string AsciiLineEnds::FinishFromWire() {
    return std::exchange(pending_cr_, false) ? "\r" : "";
}

// Puts a CR before each LF that does not already follow one: "a\nb\r\nc" becomes "a\r\nb\r\nc".
// The last character is remembered between calls, so a CR LF split over two pieces is not given a
// second CR.
std::string AsciiLineEnds::ToWire(std::string_view piece) {
    std::string out;
    out.reserve(piece.size() + piece.size() / 16);
    for (const char c : piece) {
        if (c == '\n' && !last_was_cr_) out += '\r';
        out += c;
        last_was_cr_ = c == '\r';
    }
    return out;
}

// --- the connection handle -----------------------------------------------------------------

namespace {

using namespace inet_detail;

constexpr std::string_view kAnonymous = "anonymous";

// The directory a PWD reply names: 257 "/a ""quoted"" name" is current.
std::optional<std::string> QuotedDirectory(std::string_view reply) {
    std::size_t i = reply.find('"');
    if (i == std::string_view::npos) return std::nullopt;
    std::string directory;
    for (++i; i < reply.size(); ++i) {
        if (reply[i] == '"') {
            // Inside the quoted name a doubled quote stands for one quote character; a single one
            // ends the name. A reply whose closing quote never comes gives nothing.
            if (i + 1 < reply.size() && reply[i + 1] == '"') {
                directory += '"';
                ++i;
                continue;
            }
            return directory;
        }
        directory += reply[i];
    }
    return std::nullopt;
}

// A list of texts for the QUOTE option.
class CommandList {
  public:
    // Owns a libcurl string list and frees it on destruction. libcurl keeps just the pointer it is
    // given for QUOTE, so the object must live until the transfer that uses it has finished.
    explicit CommandList(std::initializer_list<std::string> commands) {
        for (const std::string& command : commands) Add(command);
    }
    // curl_slist_append copies the text, so the string passed in may go away afterwards. It
    // returns the head of the list, which is null before the first text.
    void Add(const std::string& command) { list_ = curl_slist_append(list_, command.c_str()); }
    ~CommandList() { curl_slist_free_all(list_); }
    CommandList(const CommandList&) = delete;
    CommandList& operator=(const CommandList&) = delete;
    curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// One logged-on FTP connection with the single transfer that its operations and its open file
// share. Except in Start and Abort, which take the lock themselves, the caller must hold the lock
// around its methods and public fields.
class FtpConnectionObject : public ConnectionObject {
  public:
    bool Start() override;
    void Abort() override {
        // With another thread inside a call the connection closes when the object goes.
        std::unique_lock guard(lock, std::try_to_lock);
        if (guard.owns_lock()) Close();
    }

    // Records the outcome of a call as the thread's last error and last response.
    bool Finish(std::uint32_t error) const {
        if (error == 0) {
            RecordSuccess(transfer.LastReply());
            return true;
        }
        return inet_detail::Fail(error, transfer.LastReply());
    }
    // 87 for a name that is empty or would break a command line; 12110 while a file is open.
    std::uint32_t Ready(std::initializer_list<std::string_view> names) const;
    // The name as an absolute path under the current directory (as given when that is unknown).
    std::string Absolute(std::string_view name) const;
    // Prepares the easy handle for an operation on the path ("" for none).
    void Configure(std::string_view path, bool ascii);
    // A command list sent after logging on, with nothing transferred.
    std::uint32_t Commands(std::initializer_list<std::string> commands);
    // Expects the lock to be held. It also marks an open file as gone, so later reads and writes
    // through that file's handle fail with a wrong-state error.
    void Close();

    // Not recursive: code run through OnConnection already holds it and must not take it again.
    std::mutex lock;
    CurlTransfer transfer;
    std::string cwd;  // as the server names it; empty when it did not say
    // True from a successful FtpOpenFile until the file is aborted or the connection closed. While
    // it is set, Ready refuses other operations, because the transfer belongs to the file. The
    // file_ fields after it have meaning only during that time.
    bool file_open = false;
    bool file_write = false;
    bool file_ascii = false;
    AsciiLineEnds file_line_ends;
    // Set once a read has met the end of the data. It stops further reads from the transfer and
    // lets Abort tell a finished download from one broken off.
    bool file_ended = false;

  private:
    // Scheme, host and port without a trailing slash. Start works out this and the fields below
    // once, and Configure applies them again for each operation.
    std::string base_url_;
    std::string login_user_;
    bool explicit_tls_ = false;
    std::string http_proxy_;
};

std::uint32_t FtpConnectionObject::Ready(std::initializer_list<std::string_view> names) const {
    if (file_open) return err::kTransferInProgress;
    for (const std::string_view name : names)
        if (name.empty() || HasControlCharacter(name)) return err::kInvalidParameter;
    return 0;
}

// Joins the name to the directory kept in cwd: "/pub" and "a" give "/pub/a", "/" and "a" give
// "/a". Sending whole paths matters because a connection that libcurl has to open anew starts in
// the log-on directory. If cwd does not begin with a slash, the server's path style is unknown and
// the name goes out unchanged.
std::string FtpConnectionObject::Absolute(std::string_view name) const {
    if (name.starts_with('/') || cwd.empty() || !cwd.starts_with('/')) return std::string(name);
    std::string path = cwd;
    if (!path.ends_with('/')) path += '/';
    return path + std::string(name);
}

// Starts from a reset transfer, so options of the operation before do not linger. Options for one
// operation, such as UPLOAD, NOBODY, QUOTE or a sink, must therefore be set after this call.
void FtpConnectionObject::Configure(std::string_view path, bool ascii) {
    TransferLimits limits;
    limits.connect_ms = connect_timeout_ms;
    limits.reply_ms = receive_timeout_ms;
    limits.low_speed_bytes = low_speed_bytes;
    transfer.Reset(this, CurlTransfer::Protocol::Ftp, limits);
    transfer.SetHost(server);
    CURL* easy = transfer.Easy();
    std::string url = base_url_ + "/";
    // A leading "/" of an absolute path is "%2F": libcurl then names the path from the root.
    if (path.starts_with('/')) {
        url += "%2F";
        path.remove_prefix(1);
    }
    url += EncodeName(path);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, login_user_.c_str());
    // The customary anonymous password is sent only when both user and password are empty; a named
    // user without a password gets an empty one.
    curl_easy_setopt(easy, CURLOPT_PASSWORD,
                     password.empty() && user.empty() ? "anonymous@" : password.c_str());
    // libcurl would otherwise change directory step by step along the path. With NOCWD it puts the
    // whole path in the command.
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    // A name with ".." means what the server makes of it.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // PASV on IPv4 (libcurl takes EPSV on IPv6 of its own accord), PORT for active mode.
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 0L);
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPRT, 0L);
    // Data connections go to the host of the control connection, not to the address in the PASV
    // reply, which behind address translation may be out of reach.
    curl_easy_setopt(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // "-" has libcurl offer the machine's default address in the PORT command.
    if (!(flags & inet::kFlagPassive)) curl_easy_setopt(easy, CURLOPT_FTPPORT, "-");
    if (explicit_tls_) {
        // TLS is required for both control and data connections: if the server does not offer it,
        // the operation fails and does not go on in clear text.
        curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(easy, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
    }
    ApplyTrust(easy, session->trust);
    ApplyHttpProxy(easy, http_proxy_);
    // Without a tunnel libcurl would turn the FTP request into an HTTP one for the proxy, and raw
    // commands such as those of Commands could not be sent.
    if (!http_proxy_.empty()) curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (ascii) curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, 1L);
}

// Sends the commands in order over the logged-on connection and then judges each by the reply kept
// under its verb. All are sent even if an early one is refused; the first refusal in the list
// becomes the last reply and gives kExtendedError. A verb without any reply counts as a bad
// response. Since replies are looked up by verb, one list should not use the same verb twice.
std::uint32_t FtpConnectionObject::Commands(std::initializer_list<std::string> commands) {
    Configure({}, false);
    // "*" lets libcurl go on when the server refuses a command: a refusal is judged here by
    // its reply, and libcurl keeps the connection instead of dropping it.
    std::vector<std::string> lenient;
    for (const std::string& command : commands) lenient.push_back("*" + command);
    CommandList list({});
    for (const std::string& command : lenient) list.Add(command);
    curl_easy_setopt(transfer.Easy(), CURLOPT_QUOTE, list.get());
    curl_easy_setopt(transfer.Easy(), CURLOPT_NOBODY, 1L);
    if (const std::uint32_t error = transfer.Finish()) return error;
    for (const std::string& command : commands) {
        const std::string& reply = transfer.ReplyTo(command.substr(0, command.find(' ')));
        if (reply.empty()) return err::kInvalidServerResponse;
        if (reply.starts_with('4') || reply.starts_with('5')) {
            transfer.SetLastReply(reply);
            return err::kExtendedError;
        }
    }
    return 0;
}

// Works out address, log-on name, TLS mode and proxy, then logs on by running a transfer without a
// body. An ftps scheme means TLS from the first byte, while the secure flag on another scheme asks
// for it after connecting, so the two are never both on.
bool FtpConnectionObject::Start() {
    std::lock_guard guard(lock);
    if (HasControlCharacter(user) || HasControlCharacter(password))
        return inet_detail::Fail(err::kInvalidParameter);
    const std::string name = user.empty() ? std::string(kAnonymous) : user;
    const bool implicit_tls = scheme == "ftps";
    explicit_tls_ = !implicit_tls && (flags & inet::kFlagSecure) != 0;
    // An IPv6 address needs brackets before a port can follow it: "::1" with port 21 becomes
    // "[::1]:21".
    std::string host = server.find(':') != std::string::npos && !server.starts_with('[')
                           ? "[" + server + "]"
                           : server;
    const std::string server_address = host + ":" + std::to_string(port);
    base_url_ = std::string(implicit_tls ? "ftps://" : "ftp://") + server_address;
    login_user_ = name;
    const UrlParts target{"ftp", {}, {}, server, port, "/"};
    if (UsesFtpProxy(*session, target)) {
        const ProxyServer gate = *ProxyFor(session->proxy, "ftp");
        if (gate.scheme == "ftp") {
            // An FTP gateway: log on to it as user@server.
            base_url_ = "ftp://" + gate.host + ":" + std::to_string(gate.port);
            // The gateway learns the real server from the user name. The port is added only when
            // it is not the default: "joe@host", but "joe@host:2121".
            login_user_ = name + "@" + (port == inet::kDefaultFtpPort ? host : server_address);
        } else {
            http_proxy_ = "http://" + gate.host + ":" + std::to_string(gate.port);
        }
    }
    Configure({}, false);
    curl_easy_setopt(transfer.Easy(), CURLOPT_NOBODY, 1L);
    SetLastSocketError(0);
    const std::uint32_t error = transfer.Finish();
    if (error != 0) return Finish(error);
    char* entry = nullptr;
    curl_easy_getinfo(transfer.Easy(), CURLINFO_FTP_ENTRY_PATH, &entry);
    // libcurl asks for the directory after logging on and gives null if it could not make out an
    // answer. An empty cwd then makes names go out as given until a PWD reply fills it.
    cwd = entry != nullptr ? entry : "";
    // The caller asked to log on: its last response is the log-on's.
    const std::string& logon =
        transfer.ReplyTo("PASS").empty() ? transfer.ReplyTo("USER") : transfer.ReplyTo("PASS");
    RecordSuccess(logon.empty() ? transfer.LastReply() : logon);
    return true;
}

void FtpConnectionObject::Close() {
    file_open = false;
    // QUIT now, while the handle is there to hear of the closing.
    transfer.DropConnections();
}

std::shared_ptr<ConnectionObject> MakeFtpConnection() {
    return std::make_shared<FtpConnectionObject>();
}

// Registers the factory as a side effect of initializing this constant at program start; the comma
// expression only supplies a value for it.
const bool kFtpServiceRegistered =
    (RegisterConnectionFactory(inet::kServiceFtp, &MakeFtpConnection), true);

std::shared_ptr<FtpConnectionObject> FtpConnectionOf(InternetHandle handle) {
    auto connection = FindHandle<ConnectionObject>(handle, HandleType::Connection);
    if (!connection) {
        inet_detail::Fail(InternetLastError());
        return nullptr;
    }
    if (connection->service != inet::kServiceFtp) {
        inet_detail::Fail(err::kIncorrectHandleType);
        return nullptr;
    }
    // The service check above is what permits this cast: the factory registered for the FTP
    // service creates objects of this class.
    return std::static_pointer_cast<FtpConnectionObject>(connection);
}

// Runs one call of the connection under its lock and records its outcome.
template <class Call>
bool OnConnection(InternetHandle handle, Call call) {
    // The shared pointer keeps the connection alive for the whole call, even if its handle is
    // closed by another thread meanwhile. The call returns 0 or an error code, and Finish turns
    // that into the result and the thread's last error.
    const auto connection = FtpConnectionOf(handle);
    if (!connection) return false;
    std::lock_guard guard(connection->lock);
    return connection->Finish(call(*connection));
}

// A file opened on a connection. It keeps the connection object alive but holds no transfer state:
// position, mode and line-end state are in the connection, guarded by its lock.
class FtpFileObject : public InternetObject {
  public:
    explicit FtpFileObject(std::shared_ptr<FtpConnectionObject> owner)
        : InternetObject(HandleType::FtpFile), connection(std::move(owner)) {}
    bool Read(char* buffer, std::size_t size, std::size_t& read) override;
    void Abort() override;
    std::shared_ptr<FtpConnectionObject> connection;
};

bool FtpFileObject::Read(char* buffer, std::size_t size, std::size_t& read) {
    read = 0;
    std::lock_guard guard(connection->lock);
    FtpConnectionObject& c = *connection;
    if (!c.file_open || c.file_write) return inet_detail::Fail(err::kIncorrectHandleState);
    // A zero count tells the caller that the file has ended. In ASCII mode a piece made up of one
    // CR converts to nothing for now, so the loop reads on until there is text or the data really
    // ends.
    while (read == 0 && !c.file_ended) {
        const std::uint32_t error = c.transfer.Read(buffer, size, read);
        if (error != 0) return c.Finish(error);
        if (read == 0) {
            c.file_ended = true;
            if (c.file_ascii) {
                const std::string rest = c.file_line_ends.FinishFromWire();
                std::copy(rest.begin(), rest.end(), buffer);
                read = rest.size();
            }
        } else if (c.file_ascii) {
            // CR LF becomes LF: the text only shrinks.
            const std::string converted = c.file_line_ends.FromWire(std::string_view(buffer, read));
            std::copy(converted.begin(), converted.end(), buffer);
            read = converted.size();
        }
    }
    return c.Finish(0);
}

// Ends the borrowed transfer in the way that fits its state: an upload is completed, a download
// read to its end is finished normally, and any other is stopped. It waits for the lock, so a read
// or write under way in another thread completes first. If the connection was closed before, there
// is nothing left to end.
void FtpFileObject::Abort() {
    std::lock_guard guard(connection->lock);
    FtpConnectionObject& c = *connection;
    if (!c.file_open) return;
    c.file_open = false;
    if (c.file_write) {
        if (c.file_ascii) {
            // The data written may have ended in a CR that the converter still holds; it is sent
            // before the upload is completed.
            const std::string rest = c.file_line_ends.FinishFromWire();
            if (!rest.empty()) c.transfer.Write(rest);
        }
        c.Finish(c.transfer.FinishUpload());
    } else if (c.file_ended) {
        c.Finish(c.transfer.Finish());
    } else {
        // Closed before its end: the transfer is broken off.
        c.transfer.Stop();
        RecordSuccess(c.transfer.LastReply());
    }
}

// Holds a whole listing fetched in advance. Stepping through it needs neither the connection nor
// its lock, so other operations may run between two steps.
class FtpFindObject : public InternetObject {
  public:
    FtpFindObject() : InternetObject(HandleType::FtpFind) {}
    std::vector<FtpFindData> entries;
    std::size_t next = 0;
    std::mutex lock;
};

// A scratch name beside `path` that no other download of this process uses.
std::string ScratchNameFor(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".part" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Receives into a scratch file and gives it the final name only once everything has been written
// and closed, so a failed download leaves an existing local file untouched. Devices and pipes
// cannot be replaced that way and are written directly. The caller holds the connection's lock.
std::uint32_t DownloadTo(FtpConnectionObject& c, std::string_view remote, const std::string& local,
                         bool fail_if_exists, std::uint32_t flags) {
    if (const std::uint32_t refused = c.Ready({remote})) return refused;
    if (local.empty() || local.find('\0') != std::string::npos) return err::kInvalidParameter;
    struct stat info {};
    // An early answer that spares the transfer. It does not settle the matter, as the file may
    // still appear during the download; the link call further down covers that case.
    if (fail_if_exists && ::stat(local.c_str(), &info) == 0) return err::kFileExists;
    // A device or a pipe is written straight through; a file goes in under a scratch name.
    const platform::SaveTarget target = platform::SaveTargetOf(local);
    if (target == platform::SaveTarget::kRefuse) return FileErrorFromErrno(EINVAL);
    const bool through = target == platform::SaveTarget::kWriteThrough;
    const std::string scratch = through ? local : ScratchNameFor(local);
    // O_EXCL makes the open fail if the scratch name already exists, so a file left by another
    // process is not overwritten. O_NOCTTY keeps a terminal device from becoming the controlling
    // terminal.
    FileDescriptor file(through ? ::open(local.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)
                                : ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                         0666));
    if (file.get() < 0) return FileErrorFromErrno(errno);
    // Closes the file, removes the scratch file and passes the error through. The error is worked
    // out from errno before the call, so the close and unlink here cannot change it. A device
    // written straight through is never unlinked.
    const auto discard = [&](std::uint32_t error) {
        file.Close();
        if (!through) ::unlink(scratch.c_str());
        return error;
    };
    // The low two bits of the flags select the transfer type; the other bits are ignored here.
    const bool ascii = (flags & 3u) == inet::kTransferAscii;
    AsciiLineEnds line_ends;
    std::uint32_t write_error = 0;
    c.Configure(c.Absolute(remote), ascii);
    c.transfer.SetSink([&](std::string_view piece) {
        const bool written =
            ascii ? WriteAll(file.get(), line_ends.FromWire(piece)) : WriteAll(file.get(), piece);
        if (!written) write_error = FileErrorFromErrno(errno);
        return written;
    });
    std::uint32_t error = c.transfer.Finish();
    // A sink that returns false makes the transfer fail with an error of its own. The local cause,
    // such as a full disk, says more and takes its place.
    if (write_error != 0) error = write_error;
    if (error == 0 && ascii && !WriteAll(file.get(), line_ends.FinishFromWire()))
        error = FileErrorFromErrno(errno);
    // The file is closed before it gets its name, so a write failure reported only at closing
    // still counts as a failed download.
    if (error == 0 && !file.Close()) error = FileErrorFromErrno(errno);
    if (error != 0) return discard(error);
    if (through) return 0;
    // With the fail flag the file appears only when no other took its name meanwhile.
    const int placed = fail_if_exists ? ::link(scratch.c_str(), local.c_str())
                                      : ::rename(scratch.c_str(), local.c_str());
    if (placed != 0) return discard(FileErrorFromErrno(errno));
    if (fail_if_exists) ::unlink(scratch.c_str());
    return 0;
}

// Sends a local file, replacing the remote one or adding to its end. Binary data goes out as read.
// ASCII data first has its CR LF pairs reduced to LF, since libcurl puts the CR back on sending.
// The caller holds the connection's lock.
std::uint32_t UploadFrom(FtpConnectionObject& c, const std::string& local, std::string_view remote,
                         std::uint32_t flags, bool append) {
    if (const std::uint32_t refused = c.Ready({remote})) return refused;
    FileDescriptor file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return FileErrorFromErrno(errno);
    const bool ascii = (flags & 3u) == inet::kTransferAscii;
    AsciiLineEnds line_ends;
    std::string converted;
    std::size_t converted_taken = 0;
    c.Configure(c.Absolute(remote), ascii);
    CURL* easy = c.transfer.Easy();
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    if (append) curl_easy_setopt(easy, CURLOPT_APPEND, 1L);
    struct stat info {};
    // The size is announced only in binary mode, because the line-end conversion changes how many
    // bytes are sent.
    if (!ascii && ::fstat(file.get(), &info) == 0)
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    const int fd = file.get();
    // Fills libcurl's buffer, where a count of 0 means the end of the file. In ASCII mode the
    // buffer first serves for the raw read; the converted text is then handed out from converted,
    // over several calls if it does not fit. Text that converts to nothing, such as a single CR,
    // leads to another read and not to a false end.
    c.transfer.SetSource([&, fd](char* buffer, std::size_t size, std::uint32_t& error) {
        for (;;) {
            if (converted_taken < converted.size()) {
                const std::size_t n = std::min(size, converted.size() - converted_taken);
                std::memcpy(buffer, converted.data() + converted_taken, n);
                converted_taken += n;
                return n;
            }
            const ssize_t got = ::read(fd, buffer, size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error = FileErrorFromErrno(errno);
                return std::size_t{0};
            }
            // At the end of the file a CR still held back is sent first. The next read meets the
            // end again, finds nothing held and returns 0.
            if (ascii && got == 0) {
                converted = line_ends.FinishFromWire();
                converted_taken = 0;
                if (!converted.empty()) continue;
            }
            if (!ascii || got == 0) return static_cast<std::size_t>(got);
            // libcurl sends each LF as CR LF in ASCII mode: a CR LF of the file stays one.
            converted = line_ends.FromWire(std::string_view(buffer, static_cast<std::size_t>(got)));
            converted_taken = 0;
        }
    });
    return c.transfer.Finish();
}

// Fetches a listing and replaces entries with what could be parsed, only on success. An empty
// pattern, "*" and "*.*" all mean the whole current directory; any other pattern is sent to the
// server, which does the matching. FtpFileExists relies on the directory being taken from cwd.
std::uint32_t ListTo(FtpConnectionObject& c, std::string_view pattern,
                     std::vector<FtpFindData>& entries) {
    if (const std::uint32_t refused = c.Ready({})) return refused;
    if (HasControlCharacter(pattern)) return err::kInvalidParameter;
    const bool everything = pattern.empty() || pattern == "*" || pattern == "*.*";
    // The folder by its absolute name, so that a name such as "-la" is never read as options.
    const std::string argument = everything ? c.cwd : c.Absolute(pattern);
    std::string listing;
    const std::size_t limit = c.response_limit;
    // With an empty path the URL ends in a slash, which libcurl takes as a request for a listing;
    // the custom request below then replaces the command it would send.
    c.Configure({}, true);
    const std::string command = argument.empty() ? "LIST" : "LIST " + argument;
    curl_easy_setopt(c.transfer.Easy(), CURLOPT_CUSTOMREQUEST, command.c_str());
    bool too_long = false;
    c.transfer.SetSink([&](std::string_view piece) {
        // Limits the memory a server can make this call use. The piece that would pass the limit
        // is not stored, and false ends the transfer.
        if (listing.size() + piece.size() > limit) {
            too_long = true;
            return false;
        }
        listing.append(piece);
        return true;
    });
    const std::uint32_t error = c.transfer.Finish();
    // Tested before error, because refusing the piece also makes the transfer fail and would hide
    // the real reason.
    if (too_long) return err::kInvalidServerResponse;
    if (error != 0) return error;
    entries = ParseListing(listing, static_cast<std::int64_t>(std::time(nullptr)));
    return 0;
}

// An ftp:// or ftps:// URL opened for reading.
class FtpUrlObject : public InternetObject {
  public:
    FtpUrlObject() : InternetObject(HandleType::FtpFile) {}
    bool Read(char* buffer, std::size_t size, std::size_t& read) override {
        std::lock_guard guard(lock);
        const std::uint32_t error = transfer.Read(buffer, size, read);
        if (error != 0) return inet_detail::Fail(error, transfer.LastReply());
        return true;
    }
    void Abort() override {
        // Does not wait for a read in another thread: if the lock is taken, Abort returns at once
        // without stopping the transfer.
        std::unique_lock guard(lock, std::try_to_lock);
        if (guard.owns_lock()) transfer.Stop();
    }
    std::mutex lock;
    CurlTransfer transfer;
};

// Opens the URL and returns a handle once the transfer has begun, leaving the data to Read. The
// handle is added first, so each later failure has to close it again before returning. The
// object's lock is held during the setup, as the handle already exists.
InternetHandle OpenFtpUrl(const std::shared_ptr<SessionObject>& session, const UrlParts& url,
                          std::string_view /*headers*/, std::uint32_t /*flags*/,
                          std::uint32_t context) {
    auto object = std::make_shared<FtpUrlObject>();
    const InternetHandle handle = AddHandle(object, session->Handle(), context);
    if (handle == kNoInternetHandle) {
        inet_detail::Fail(InternetLastError());
        return kNoInternetHandle;
    }
    std::lock_guard guard(object->lock);
    TransferLimits limits;
    limits.connect_ms = object->connect_timeout_ms;
    limits.reply_ms = object->receive_timeout_ms;
    limits.low_speed_bytes = object->low_speed_bytes;
    object->transfer.Reset(object.get(), CurlTransfer::Protocol::Ftp, limits);
    object->transfer.SetHost(url.host);
    CURL* easy = object->transfer.Easy();
    const std::string host = url.host.find(':') != std::string::npos && !url.host.starts_with('[')
                                 ? "[" + url.host + "]"
                                 : url.host;
    // Port 0 means the URL named none, and libcurl then uses the default of the scheme.
    const std::string address = url.port != 0 ? host + ":" + std::to_string(url.port) : host;
    const std::string full = url.scheme + "://" + address + EncodePath(url.path);
    curl_easy_setopt(easy, CURLOPT_URL, full.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, session->cache->Share());
    curl_easy_setopt(easy, CURLOPT_USERNAME, url.user.empty() ? "anonymous" : url.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD,
                     url.user.empty() ? "anonymous@" : url.password.c_str());
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 0L);
    curl_easy_setopt(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    ApplyTrust(easy, session->trust);
    ApplyHttpProxy(easy, {});
    const std::uint32_t error = object->transfer.Begin();
    if (error != 0) {
        // The reply is saved before the transfer is stopped and the handle closed; Fail comes last
        // so that its error is the one the caller sees.
        const std::string reply = object->transfer.LastReply();
        object->transfer.Stop();
        InternetCloseHandle(handle);
        inet_detail::Fail(error, reply);
        return kNoInternetHandle;
    }
    RecordSuccess(object->transfer.LastReply());
    return handle;
}

// Both schemes share one opener; the scheme is passed on in the URL, which is how libcurl learns
// whether to use TLS.
const bool kFtpUrlsRegistered =
    (RegisterUrlOpener("ftp", &OpenFtpUrl), RegisterUrlOpener("ftps", &OpenFtpUrl), true);

}  // namespace

bool FtpSetCurrentDirectory(InternetHandle connection, std::string_view directory) {
    return OnConnection(connection, [&](FtpConnectionObject& c) -> std::uint32_t {
        if (const std::uint32_t refused = c.Ready({directory})) return refused;
        const std::string target = c.Absolute(directory);
        // PWD follows in the same run, so cwd takes the server's own spelling: after "CWD /pub/.."
        // it can become "/". If either command is refused, cwd stays as it was. A PWD reply
        // without a quoted name falls back to the path that was asked for.
        if (const std::uint32_t error = c.Commands({"CWD " + target, "PWD"})) return error;
        const auto named = QuotedDirectory(c.transfer.ReplyTo("PWD"));
        c.cwd = named ? *named : target;
        return 0;
    });
}

bool FtpGetCurrentDirectory(InternetHandle connection, std::string& directory,
                            std::size_t capacity) {
    std::string current;
    if (!OnConnection(connection, [&](FtpConnectionObject& c) -> std::uint32_t {
            if (const std::uint32_t refused = c.Ready({})) return refused;
            // The server is asked only if the directory is not yet known; the answer is kept for
            // later calls and for Absolute.
            if (c.cwd.empty()) {
                if (const std::uint32_t error = c.Commands({"PWD"})) return error;
                const auto named = QuotedDirectory(c.transfer.ReplyTo("PWD"));
                if (!named) return err::kInvalidServerResponse;
                c.cwd = *named;
            }
            current = c.cwd;
            return 0;
        }))
        return false;
    // The capacity must exceed the length by at least one: "/pub" needs 5. When it is too small
    // the caller's string is left unchanged, and this error replaces the success just recorded.
    if (current.size() >= capacity) return inet_detail::Fail(err::kInsufficientBuffer);
    directory = current;
    return true;
}

bool FtpCreateDirectory(InternetHandle connection, std::string_view directory) {
    return OnConnection(connection, [&](FtpConnectionObject& c) -> std::uint32_t {
        if (const std::uint32_t refused = c.Ready({directory})) return refused;
        return c.Commands({"MKD " + c.Absolute(directory)});
    });
}

bool FtpRemoveDirectory(InternetHandle connection, std::string_view directory) {
    return OnConnection(connection, [&](FtpConnectionObject& c) -> std::uint32_t {
        if (const std::uint32_t refused = c.Ready({directory})) return refused;
        return c.Commands({"RMD " + c.Absolute(directory)});
    });
}

bool FtpDeleteFile(InternetHandle connection, std::string_view name) {
    return OnConnection(connection, [&](FtpConnectionObject& c) -> std::uint32_t {
        if (const std::uint32_t refused = c.Ready({name})) return refused;
        return c.Commands({"DELE " + c.Absolute(name)});
    });
}

bool FtpRenameFile(InternetHandle connection, std::string_view from, std::string_view to) {
    return OnConnection(connection, [&](FtpConnectionObject& c) -> std::uint32_t {
        if (const std::uint32_t refused = c.Ready({from, to})) return refused;
        // The two commands form one rename and go out in one run. If RNFR is refused, its reply is
        // the one reported, as it is judged first.
        return c.Commands({"RNFR " + c.Absolute(from), "RNTO " + c.Absolute(to)});
    });
}

// Tells whether a file or folder is there: first by SIZE, then by looking for the name in a
// listing of its folder. A name that is not found is a success with exists set to false; a false
// result means the question could not be answered.
bool FtpFileExists(InternetHandle connection, std::string_view name, bool& exists) {
    exists = false;
    return OnConnection(connection, [&](FtpConnectionObject& c) -> std::uint32_t {
        if (const std::uint32_t refused = c.Ready({name})) return refused;
        const std::string path = c.Absolute(name);
        c.Configure(path, false);
        // A transfer without a body makes libcurl ask for the size of the path without fetching
        // it. A 213 reply proves the file is there, whatever the transfer's own result.
        curl_easy_setopt(c.transfer.Easy(), CURLOPT_NOBODY, 1L);
        const std::uint32_t error = c.transfer.Finish();
        const std::string& size_reply = c.transfer.ReplyTo("SIZE");
        if (size_reply.starts_with("213")) {
            exists = true;
            return 0;
        }
        // Without any reply to SIZE the failure lies elsewhere, for example in the connection, and
        // is reported. If the server did answer, the error is only its refusal and the listing
        // decides.
        if (error != 0 && size_reply.empty()) return error;
        // No size (servers refuse SIZE for folders, in ASCII mode, or not at all): look for
        // the name in a listing of its folder.
        const std::size_t slash = path.rfind('/');
        // "/pub/a" splits into "/pub" and "a", and "/a" into "/" and "a". A name without a slash
        // leaves the folder empty, which ListTo sends as a plain LIST.
        const std::string folder = slash == std::string::npos ? std::string()
                                   : slash == 0               ? std::string("/")
                                                              : path.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        std::vector<FtpFindData> entries;
        const std::string saved = c.cwd;
        // ListTo lists whatever cwd names, so the folder is put there for this one call and the
        // old value restored before the result is looked at. The lock held by OnConnection keeps
        // other threads from seeing the change.
        c.cwd = folder;
        const std::uint32_t listed = ListTo(c, {}, entries);
        c.cwd = saved;
        if (listed != 0) return listed;
        exists = std::any_of(entries.begin(), entries.end(),
                             [&](const FtpFindData& entry) { return entry.name == leaf; });
        return 0;
    });
}

bool FtpGetFile(InternetHandle connection, std::string_view remote, const std::string& local,
                bool fail_if_exists, std::uint32_t /*attributes*/, std::uint32_t flags,
                std::uint32_t /*context*/) {
    return OnConnection(connection, [&](FtpConnectionObject& c) {
        return DownloadTo(c, remote, local, fail_if_exists, flags);
    });
}

bool FtpPutFile(InternetHandle connection, const std::string& local, std::string_view remote,
                std::uint32_t flags, std::uint32_t /*context*/) {
    return OnConnection(connection, [&](FtpConnectionObject& c) {
        return UploadFrom(c, local, remote, flags, false);
    });
}

bool FtpAppendFile(InternetHandle connection, const std::string& local, std::string_view remote,
                   std::uint32_t flags, std::uint32_t /*context*/) {
    return OnConnection(connection, [&](FtpConnectionObject& c) {
        return UploadFrom(c, local, remote, flags, true);
    });
}

// Begins a transfer and leaves it running for reads or writes through the new handle. The
// connection stays reserved for that file until the handle is closed.
InternetHandle FtpOpenFile(InternetHandle connection_handle, std::string_view name,
                           std::uint32_t access, std::uint32_t flags, std::uint32_t context) {
    const bool write = (access & kGenericWrite) != 0;
    // Exactly one of read and write must be asked for; the two tests are equal when both or
    // neither are set.
    if (write == ((access & kGenericRead) != 0)) {
        inet_detail::Fail(err::kInvalidParameter);
        return kNoInternetHandle;
    }
    const auto connection = FtpConnectionOf(connection_handle);
    if (!connection) return kNoInternetHandle;
    {
        std::lock_guard guard(connection->lock);
        FtpConnectionObject& c = *connection;
        std::uint32_t error = c.Ready({name});
        if (error == 0) {
            c.file_ascii = (flags & 3u) == inet::kTransferAscii;
            // A fresh converter, so that a CR held back by an earlier file cannot slip into this
            // one.
            c.file_line_ends = AsciiLineEnds();
            c.file_ended = false;
            c.file_write = write;
            c.Configure(c.Absolute(name), c.file_ascii);
            if (write) {
                curl_easy_setopt(c.transfer.Easy(), CURLOPT_UPLOAD, 1L);
                c.transfer.UploadInPieces();
                error = c.transfer.BeginUpload();
            } else {
                error = c.transfer.Begin();
            }
            if (error != 0) c.transfer.Stop();
        }
        if (!c.Finish(error)) return kNoInternetHandle;
        // Set only after the transfer has begun; a failed open leaves the connection free for the
        // next operation.
        c.file_open = true;
    }
    const InternetHandle handle =
        AddHandle(std::make_shared<FtpFileObject>(connection), connection_handle, context);
    // Without a handle nobody could end the transfer that is already running, so the whole
    // connection is closed, which also clears file_open. The error is read beforehand and recorded
    // again afterwards.
    if (handle == kNoInternetHandle) {
        const std::uint32_t error = InternetLastError();
        std::lock_guard guard(connection->lock);
        connection->Close();
        inet_detail::Fail(error);
    }
    return handle;
}

bool InternetWriteFile(InternetHandle file_handle, std::string_view data, std::size_t& written) {
    written = 0;
    const auto file = FindHandle<FtpFileObject>(file_handle, HandleType::FtpFile);
    if (!file) return inet_detail::Fail(InternetLastError());
    std::lock_guard guard(file->connection->lock);
    FtpConnectionObject& c = *file->connection;
    if (!c.file_open || !c.file_write) return inet_detail::Fail(err::kIncorrectHandleState);
    // libcurl sends each LF as CR LF in ASCII mode: a CR LF of the data stays one.
    const std::string converted = c.file_ascii ? c.file_line_ends.FromWire(data) : std::string();
    if (!c.Finish(c.transfer.Write(c.file_ascii ? std::string_view(converted) : data)))
        return false;
    // Counts the caller's bytes, not the converted ones: for "a\r\nb" in ASCII mode three
    // characters go to the transfer, but 4 is reported.
    written = data.size();
    return true;
}

// Fetches the complete listing, returns its first entry and keeps the rest under a handle of its
// own for InternetFindNextFile. An empty listing is reported as kNoMoreFiles and creates no
// handle.
InternetHandle FtpFindFirstFile(InternetHandle connection_handle, std::string_view pattern,
                                FtpFindData& entry, std::uint32_t /*flags*/,
                                std::uint32_t context) {
    const auto connection = FtpConnectionOf(connection_handle);
    if (!connection) return kNoInternetHandle;
    auto find = std::make_shared<FtpFindObject>();
    {
        std::lock_guard guard(connection->lock);
        if (!connection->Finish(ListTo(*connection, pattern, find->entries)))
            return kNoInternetHandle;
    }
    if (find->entries.empty()) {
        inet_detail::Fail(err::kNoMoreFiles, connection->transfer.LastReply());
        return kNoInternetHandle;
    }
    entry = find->entries.front();
    // The first entry has just been given out, so the next call continues with the second.
    find->next = 1;
    return AddHandle(std::move(find), connection_handle, context);
}

// Walks the stored entries without contacting the server, so files changed since the search began
// do not show. At the end it fails with kNoMoreFiles and leaves entry unchanged, and further calls
// do the same.
bool InternetFindNextFile(InternetHandle find_handle, FtpFindData& entry) {
    const auto find = FindHandle<FtpFindObject>(find_handle, HandleType::FtpFind);
    if (!find) return inet_detail::Fail(InternetLastError());
    std::lock_guard guard(find->lock);
    if (find->next >= find->entries.size()) return inet_detail::Fail(err::kNoMoreFiles);
    entry = find->entries[find->next++];
    RecordSuccess();
    return true;
}

}  // namespace tessel::platform

#include "tessel/platform/inet/ftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "tessel/platform/inet/handles.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::platform {

namespace {

namespace err = inet::error;

constexpr std::size_t kPieceSize = 64 * 1024;
// Longest reply (all its lines) and longest reply line the connection accepts.
constexpr std::size_t kReplyLimit = 64 * 1024;
constexpr std::uint32_t kDiskFull = 112;

// A name that would end the command line early or start another.
bool BreaksCommandLine(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::int64_t> WholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

int MonthNumber(std::string_view token) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    if (token.size() != 3) return 0;
    const std::string upper = text::Upper(token);
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == upper) return static_cast<int>(i) + 1;
    return 0;
}

std::tm CalendarOf(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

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
    if (!h || !m || *h > 23 || *m > 59 || *h < 0 || *m < 0) return false;
    hour = static_cast<int>(*h);
    minute = static_cast<int>(*m);
    return true;
}

struct Word {
    std::string_view text;
    std::size_t end = 0;  // offset just past the word in its line
};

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
    std::string_view name = line.substr(end);
    if (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    return name;
}

// drwxr-xr-x 2 owner group 4096 Mar 05 12:00 name   (the group may be missing)
std::optional<FtpFindData> ParseUnixLine(std::string_view line, std::int64_t now) {
    const std::vector<Word> words = Words(line);
    if (words.size() < 6) return std::nullopt;
    const std::string_view mode = words[0].text;
    if (mode.size() < 10 || std::string_view("-dlcbps").find(mode[0]) == std::string_view::npos)
        return std::nullopt;
    for (std::size_t m = 2; m + 3 < words.size(); ++m) {
        const int month = MonthNumber(words[m].text);
        const auto size = WholeNumber(words[m - 1].text);
        const auto day = WholeNumber(words[m + 1].text);
        if (month == 0 || !size || *size < 0 || !day || *day < 1 || *day > 31) continue;
        int hour = 0;
        int minute = 0;
        int year = 0;
        const std::string_view when = words[m + 2].text;
        if (ClockTime(when, hour, minute)) {
            year = CalendarOf(now).tm_year + 1900;
            if (UtcSeconds(year, month, static_cast<int>(*day), hour, minute) > now) --year;
        } else if (const auto y = WholeNumber(when); y && *y >= 1900 && *y < 10000) {
            year = static_cast<int>(*y);
        } else {
            continue;
        }
        std::string_view name = NameAfter(line, words[m + 2].end);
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
    if (date.size() < 8 || date[2] != '-' || date[5] != '-') return std::nullopt;
    const auto month = WholeNumber(date.substr(0, 2));
    const auto day = WholeNumber(date.substr(3, 2));
    auto year = WholeNumber(date.substr(6));
    if (!month || !day || !year || *month < 1 || *month > 12 || *day < 1 || *day > 31)
        return std::nullopt;
    if (date.size() == 8) *year += *year < 70 ? 2000 : 1900;
    std::string time = text::Upper(words[1].text);
    const bool pm = time.ends_with("PM");
    if (pm || time.ends_with("AM")) time.resize(time.size() - 2);
    int hour = 0;
    int minute = 0;
    if (!ClockTime(time, hour, minute) || hour > 12) return std::nullopt;
    if (hour == 12) hour = 0;
    if (pm) hour += 12;
    FtpFindData entry;
    if (words[2].text == "<DIR>") {
        entry.attributes = kAttributeDirectory;
    } else if (const auto size = WholeNumber(words[2].text); size && *size >= 0) {
        entry.attributes = kAttributeArchive;
        entry.size = static_cast<std::uint64_t>(*size);
    } else {
        return std::nullopt;
    }
    const std::string_view name = text::TrimLeft(line.substr(words[2].end));
    if (name.empty()) return std::nullopt;
    entry.name = std::string(name);
    entry.last_write = UtcSeconds(static_cast<int>(*year), static_cast<int>(*month),
                                  static_cast<int>(*day), hour, minute);
    return entry;
}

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
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool Close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A scratch name beside `path` that no other download of this process uses.
std::string ScratchNameFor(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".part" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

std::optional<FtpFindData> ParseListingLine(std::string_view line, std::int64_t now) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    if (auto entry = ParseUnixLine(line, now)) return entry;
    return ParseDosLine(line);
}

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

std::string AsciiLineEnds::FromWire(std::string_view piece) {
    std::string out;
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

std::string AsciiLineEnds::FinishFromWire() {
    return std::exchange(pending_cr_, false) ? "\r" : "";
}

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

// --- the connection ------------------------------------------------------------------------

FtpConnection::~FtpConnection() {
    DropData();
    DropControl();
}

bool FtpConnection::Fail(std::uint32_t error) {
    error_ = error;
    return false;
}

void FtpConnection::Report(std::uint32_t status, std::string_view information) {
    if (report_) report_(status, information);
}

std::uint32_t FtpConnection::TransportError() const {
    switch (LastSocketError()) {
        case wsa::kTimedOut:
        case wsa::kWaitTimeout:
            return err::kTimeout;
        case wsa::kConnectionReset:
            return err::kConnectionReset;
        default:
            return err::kConnectionAborted;
    }
}

void FtpConnection::DropControl() {
    if (control_ != kInvalidSocket) CloseSocket(control_);
    control_ = kInvalidSocket;
    inbox_.clear();
}

void FtpConnection::DropData() {
    if (data_ != kInvalidSocket) CloseSocket(data_);
    data_ = kInvalidSocket;
    read_ahead_.clear();
}

bool FtpConnection::SendCommand(std::string_view command) {
    if (control_ == kInvalidSocket) return Fail(err::kConnectionAborted);
    Report(inet::kStatusSendingRequest);
    std::string line(command);
    line += "\r\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        const long sent = SendBytes(control_, rest.data(), rest.size());
        if (sent <= 0) {
            Fail(TransportError());
            DropControl();
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    Report(inet::kStatusRequestSent, std::to_string(line.size()));
    return true;
}

bool FtpConnection::ReadLine(std::string& line) {
    std::size_t searched = 0;
    for (;;) {
        const std::size_t end = inbox_.find('\n', searched);
        if (end != std::string::npos) {
            line.assign(inbox_, 0, end + 1);
            inbox_.erase(0, end + 1);
            return true;
        }
        searched = inbox_.size();
        if (inbox_.size() > kReplyLimit) return Fail(err::kInvalidServerResponse);
        std::array<char, 4096> buffer{};
        const long got = ReceiveBytes(control_, buffer.data(), buffer.size());
        if (got <= 0) {
            Fail(got == 0 ? err::kConnectionAborted : TransportError());
            DropControl();
            return false;
        }
        inbox_.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

int FtpConnection::ReadReply() {
    if (control_ == kInvalidSocket) return Fail(err::kConnectionAborted), 0;
    Report(inet::kStatusReceivingResponse);
    std::string line;
    if (!ReadLine(line)) return 0;
    const auto code = WholeNumber(std::string_view(line).substr(0, 3));
    if (line.size() < 4 || !code || *code < 100 || *code > 599) {
        Fail(err::kInvalidServerResponse);
        DropControl();
        return 0;
    }
    std::string reply = line;
    if (line[3] == '-') {
        const std::string last = line.substr(0, 3) + " ";
        do {
            if (!ReadLine(line)) return 0;
            reply += line;
            if (reply.size() > kReplyLimit) {
                Fail(err::kInvalidServerResponse);
                DropControl();
                return 0;
            }
        } while (!line.starts_with(last));
    }
    last_response_ = std::move(reply);
    Report(inet::kStatusResponseReceived, std::to_string(last_response_.size()));
    return static_cast<int>(*code);
}

int FtpConnection::Exchange(std::string_view command, int expected_class) {
    if (!SendCommand(command)) return 0;
    const int code = ReadReply();
    if (code == 0) return 0;
    if (code / 100 != expected_class) return Fail(err::kExtendedError), 0;
    error_ = 0;
    return code;
}

bool FtpConnection::Ready(std::initializer_list<std::string_view> names) {
    if (control_ == kInvalidSocket) return Fail(err::kIncorrectHandleState);
    if (data_ != kInvalidSocket) return Fail(err::kTransferInProgress);
    for (const std::string_view name : names)
        if (name.empty() || BreaksCommandLine(name)) return Fail(err::kInvalidParameter);
    return true;
}

bool FtpConnection::Connect(const FtpLogon& logon) {
    if (control_ != kInvalidSocket) return Fail(err::kIncorrectHandleState);
    if (BreaksCommandLine(logon.user) || BreaksCommandLine(logon.password))
        return Fail(err::kInvalidParameter);
    timeout_ms_ = logon.timeout_ms;
    passive_ = logon.passive;
    SetLastSocketError(0);

    Report(inet::kStatusResolvingName, logon.host);
    std::string address_text = logon.host;
    if (!ParseDottedAddress(address_text)) address_text = ResolveHostName(logon.host);
    const auto address = ParseDottedAddress(address_text);
    if (address_text.empty() || !address) return Fail(err::kNameNotResolved);
    Report(inet::kStatusNameResolved, address_text);

    const SocketHandle socket = OpenSocket(kSocketStream);
    if (socket == kInvalidSocket) return Fail(err::kCannotConnect);
    Report(inet::kStatusConnectingToServer, address_text);
    const std::uint16_t port = logon.port == 0 ? inet::kDefaultFtpPort : logon.port;
    const std::uint32_t connect_error =
        ConnectWithin(socket, MakeSocketAddress(*address, port), logon.connect_timeout_ms);
    if (connect_error != 0) {
        CloseSocket(socket);
        if (connect_error == wsa::kWaitTimeout) {
            SetLastSocketError(wsa::kTimedOut);
            return Fail(err::kTimeout);
        }
        SetLastSocketError(connect_error);
        return Fail(connect_error == wsa::kTimedOut ? err::kTimeout : err::kCannotConnect);
    }
    Report(inet::kStatusConnectedToServer, address_text);
    SetSocketTimeouts(socket, timeout_ms_);
    control_ = socket;

    int code = ReadReply();
    while (code == 120) code = ReadReply();
    if (code != 220) {
        if (code != 0) Fail(err::kExtendedError);
        DropControl();
        return false;
    }
    const std::string user = logon.user.empty() ? "anonymous" : logon.user;
    if (!SendCommand("USER " + user)) return false;
    code = ReadReply();
    if (code == 331) {
        const std::string password =
            logon.password.empty() && user == "anonymous" ? "anonymous@" : logon.password;
        if (!SendCommand("PASS " + password)) return false;
        code = ReadReply();
        if (code == 530) Fail(err::kIncorrectPassword);
    } else if (code == 530) {
        Fail(err::kIncorrectUserName);
    }
    if (code != 230) {
        if (code != 0 && code != 530) Fail(err::kLoginFailure);
        DropControl();
        return false;
    }
    error_ = 0;
    return true;
}

void FtpConnection::Close() {
    DropData();
    if (control_ == kInvalidSocket) return;
    Report(inet::kStatusClosingConnection);
    if (SendCommand("QUIT")) ReadReply();
    DropControl();
    Report(inet::kStatusConnectionClosed);
}

bool FtpConnection::SetCurrentDirectory(std::string_view directory) {
    return Ready({directory}) && Exchange("CWD " + std::string(directory), 2) != 0;
}

std::optional<std::string> FtpConnection::CurrentDirectory() {
    if (!Ready({}) || Exchange("PWD", 2) == 0) return std::nullopt;
    // 257 "/a ""quoted"" name" is the current directory
    const std::string_view reply = last_response_;
    std::size_t i = reply.find('"');
    if (i == std::string_view::npos) return Fail(err::kInvalidServerResponse), std::nullopt;
    std::string directory;
    for (++i; i < reply.size(); ++i) {
        if (reply[i] == '"') {
            if (i + 1 < reply.size() && reply[i + 1] == '"') {
                directory += '"';
                ++i;
                continue;
            }
            return directory;
        }
        directory += reply[i];
    }
    return Fail(err::kInvalidServerResponse), std::nullopt;
}

bool FtpConnection::CreateDirectory(std::string_view directory) {
    return Ready({directory}) && Exchange("MKD " + std::string(directory), 2) != 0;
}

bool FtpConnection::RemoveDirectory(std::string_view directory) {
    return Ready({directory}) && Exchange("RMD " + std::string(directory), 2) != 0;
}

bool FtpConnection::DeleteFile(std::string_view name) {
    return Ready({name}) && Exchange("DELE " + std::string(name), 2) != 0;
}

bool FtpConnection::RenameFile(std::string_view from, std::string_view to) {
    return Ready({from, to}) && Exchange("RNFR " + std::string(from), 3) != 0 &&
           Exchange("RNTO " + std::string(to), 2) != 0;
}

bool FtpConnection::OpenPassive() {
    if (Exchange("PASV", 2) != 227) return error_ != 0 ? false : Fail(err::kInvalidServerResponse);
    // 227 Entering Passive Mode (h1,h2,h3,h4,p1,p2): only the port is taken; the data
    // connection goes to the server of the control connection whatever address the reply names.
    std::string_view numbers = std::string_view(last_response_).substr(4);
    numbers.remove_prefix(std::min(numbers.size(), numbers.find_first_of("0123456789")));
    std::array<std::int64_t, 6> fields{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t end = numbers.find_first_not_of("0123456789");
        const auto value = WholeNumber(numbers.substr(0, end));
        if (!value || *value > 255 ||
            (i < 5 && (end == std::string_view::npos || numbers[end] != ',')))
            return Fail(err::kInvalidServerResponse);
        fields[i] = *value;
        numbers.remove_prefix(i < 5 ? end + 1 : numbers.size());
    }
    SocketAddress peer{};
    if (PeerAddress(control_, peer) != 0) return Fail(err::kFtpDropped);
    const auto port = static_cast<std::uint16_t>(fields[4] * 256 + fields[5]);
    const SocketHandle socket = OpenSocket(kSocketStream);
    if (socket == kInvalidSocket) return Fail(err::kCannotConnect);
    const std::uint32_t connect_error =
        ConnectWithin(socket, MakeSocketAddress(AddressValue(peer), port), timeout_ms_);
    if (connect_error != 0) {
        CloseSocket(socket);
        return Fail(connect_error == wsa::kWaitTimeout ? err::kTimeout : err::kCannotConnect);
    }
    SetSocketTimeouts(socket, timeout_ms_);
    data_ = socket;
    return true;
}

bool FtpConnection::OpenActive(SocketHandle& listener) {
    SocketAddress local{};
    if (LocalAddress(control_, local) != 0) return Fail(err::kFtpDropped);
    listener = OpenSocket(kSocketStream);
    SocketAddress bound{};
    if (listener == kInvalidSocket ||
        BindSocket(listener, MakeSocketAddress(AddressValue(local), 0)) != 0 ||
        ListenSocket(listener, 1) != 0 || LocalAddress(listener, bound) != 0)
        return Fail(err::kCannotConnect);
    const std::string address =
        text::ReplaceAll(FormatDottedAddress(AddressValue(local)), ".", ",");
    const std::uint16_t port = AddressPort(bound);
    return Exchange("PORT " + address + "," + std::to_string(port / 256) + "," +
                        std::to_string(port % 256),
                    2) != 0;
}

bool FtpConnection::StartTransfer(std::string_view command, std::uint32_t flags) {
    ascii_ = (flags & 3u) == inet::kTransferAscii;
    line_ends_ = AsciiLineEnds();
    read_ended_ = false;
    if (Exchange(ascii_ ? "TYPE A" : "TYPE I", 2) == 0) return false;
    SocketHandle listener = kInvalidSocket;
    const bool ready = passive_ ? OpenPassive() : OpenActive(listener);
    const auto give_up = [&] {
        if (listener != kInvalidSocket) CloseSocket(listener);
        DropData();
        return false;
    };
    if (!ready || !SendCommand(command)) return give_up();
    const int code = ReadReply();
    if (code == 0) return give_up();
    if (code / 100 != 1) {
        Fail(err::kExtendedError);
        return give_up();
    }
    if (!passive_) {
        SetSocketTimeouts(listener, timeout_ms_);
        data_ = AcceptSocket(listener);
        CloseSocket(listener);
        listener = kInvalidSocket;
        if (data_ == kInvalidSocket) {
            Fail(LastSocketError() == wsa::kWouldBlock ? err::kTimeout : err::kFtpDropped);
            return FinishTransfer(false);
        }
        SetSocketTimeouts(data_, timeout_ms_);
    }
    error_ = 0;
    return true;
}

bool FtpConnection::FinishTransfer(bool data_ok) {
    DropData();
    const std::uint32_t data_error = error_;
    const int code = ReadReply();
    if (!data_ok) return Fail(data_error);
    if (code == 0) return false;
    if (code / 100 != 2) return Fail(err::kExtendedError);
    error_ = 0;
    return true;
}

bool FtpConnection::ReceiveData(const std::function<bool(std::string_view)>& sink) {
    std::vector<char> buffer(kPieceSize);
    for (;;) {
        const long got = ReceiveBytes(data_, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) return Fail(TransportError());
        if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return false;
    }
}

bool FtpConnection::GetFile(std::string_view remote, const std::string& local, bool fail_if_exists,
                            std::uint32_t flags) {
    if (!Ready({remote})) return false;
    if (local.empty() || local.find('\0') != std::string::npos) return Fail(err::kInvalidParameter);
    struct stat info {};
    if (fail_if_exists && ::stat(local.c_str(), &info) == 0) return Fail(err::kFileExists);
    const std::string scratch = ScratchNameFor(local);
    FileDescriptor file(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.get() < 0) return Fail(FileErrorFromErrno(errno));
    const auto discard = [&] {
        file.Close();
        ::unlink(scratch.c_str());
        return false;
    };
    if (!StartTransfer("RETR " + std::string(remote), flags)) return discard();
    bool ok = ReceiveData([&](std::string_view piece) {
        const bool written =
            ascii_ ? WriteAll(file.get(), line_ends_.FromWire(piece)) : WriteAll(file.get(), piece);
        return written || Fail(FileErrorFromErrno(errno));
    });
    if (ok && ascii_ && !WriteAll(file.get(), line_ends_.FinishFromWire()))
        ok = Fail(FileErrorFromErrno(errno));
    if (!FinishTransfer(ok) || !file.Close()) return discard();
    // With the fail flag the file appears only when no other took its name meanwhile.
    const int placed = fail_if_exists ? ::link(scratch.c_str(), local.c_str())
                                      : ::rename(scratch.c_str(), local.c_str());
    if (placed != 0) {
        Fail(FileErrorFromErrno(errno));
        ::unlink(scratch.c_str());
        return false;
    }
    if (fail_if_exists) ::unlink(scratch.c_str());
    return true;
}

bool FtpConnection::PutFile(const std::string& local, std::string_view remote, std::uint32_t flags,
                            bool append) {
    if (!Ready({remote})) return false;
    FileDescriptor file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return Fail(FileErrorFromErrno(errno));
    writing_ = true;
    if (!StartTransfer((append ? "APPE " : "STOR ") + std::string(remote), flags)) return false;
    bool ok = true;
    std::vector<char> buffer(kPieceSize);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) break;
        if (got < 0) {
            ok = Fail(FileErrorFromErrno(errno));
            break;
        }
        if (!SendData(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            ok = false;
            break;
        }
    }
    return FinishTransfer(ok);
}

std::optional<std::vector<FtpFindData>> FtpConnection::List(std::string_view pattern) {
    if (!Ready({})) return std::nullopt;
    if (BreaksCommandLine(pattern)) return Fail(err::kInvalidParameter), std::nullopt;
    const bool everything = pattern.empty() || pattern == "*" || pattern == "*.*";
    if (!StartTransfer(everything ? "LIST" : "LIST " + std::string(pattern), inet::kTransferAscii))
        return std::nullopt;
    std::string listing;
    const bool ok = ReceiveData([&](std::string_view piece) {
        listing += piece;
        return true;
    });
    if (!FinishTransfer(ok)) return std::nullopt;
    return ParseListing(listing, static_cast<std::int64_t>(std::time(nullptr)));
}

bool FtpConnection::OpenFile(std::string_view remote, bool write, std::uint32_t flags) {
    if (!Ready({remote})) return false;
    writing_ = write;
    return StartTransfer((write ? "STOR " : "RETR ") + std::string(remote), flags);
}

long FtpConnection::ReadFile(char* buffer, std::size_t size) {
    if (data_ == kInvalidSocket || writing_) return Fail(err::kIncorrectHandleState), -1;
    std::vector<char> piece(std::max<std::size_t>(size, 1));
    while (read_ahead_.empty() && !read_ended_) {
        const long got = ReceiveBytes(data_, piece.data(), piece.size());
        if (got < 0) return Fail(TransportError()), -1;
        const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
        if (got == 0) {
            read_ended_ = true;
            if (ascii_) read_ahead_ = line_ends_.FinishFromWire();
        } else {
            read_ahead_ = ascii_ ? line_ends_.FromWire(bytes) : std::string(bytes);
        }
    }
    const std::size_t n = std::min(size, read_ahead_.size());
    std::copy_n(read_ahead_.data(), n, buffer);
    read_ahead_.erase(0, n);
    error_ = 0;
    return static_cast<long>(n);
}

bool FtpConnection::WriteFile(std::string_view data) {
    if (data_ == kInvalidSocket || !writing_) return Fail(err::kIncorrectHandleState);
    return SendData(data);
}

bool FtpConnection::SendData(std::string_view data) {
    const std::string converted = ascii_ ? line_ends_.ToWire(data) : std::string();
    std::string_view rest = ascii_ ? std::string_view(converted) : data;
    while (!rest.empty()) {
        const long sent = SendBytes(data_, rest.data(), rest.size());
        if (sent <= 0) return Fail(TransportError());
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool FtpConnection::CloseFile() {
    if (data_ == kInvalidSocket) return Fail(err::kIncorrectHandleState);
    const bool read_early = !writing_ && !read_ended_;
    if (!read_early) return FinishTransfer(true);
    // A file closed before its end: the server answers the broken transfer with 426 or 451;
    // the control connection stays usable.
    DropData();
    if (ReadReply() == 0) return false;
    error_ = 0;
    return true;
}

// --- handles -------------------------------------------------------------------------------

namespace {

using namespace inet_detail;

constexpr std::uint32_t kInsufficientBuffer = 122;

int Milliseconds(std::uint32_t ms) {
    return static_cast<int>(std::min<std::uint32_t>(ms, 0x7FFFFFFF));
}

class FtpConnectionObject : public ConnectionObject {
  public:
    bool Start() override {
        std::lock_guard guard(lock);
        ftp.SetStatusReport([this](std::uint32_t status, std::string_view information) {
            Notify(*this, status, information);
        });
        FtpLogon logon;
        logon.host = server;
        logon.port = port;
        logon.user = user;
        logon.password = password;
        logon.passive = (flags & inet::kFlagPassive) != 0;
        logon.connect_timeout_ms = Milliseconds(connect_timeout_ms);
        logon.timeout_ms = Milliseconds(receive_timeout_ms);
        return Finish(ftp.Connect(logon));
    }
    void Abort() override {
        // With another thread inside a call the sockets close when the object goes.
        std::unique_lock guard(lock, std::try_to_lock);
        if (guard.owns_lock()) ftp.Close();
    }
    // Records the outcome of a call as the thread's last error and last response.
    bool Finish(bool ok) const {
        if (ok) {
            RecordSuccess(ftp.LastResponse());
            return true;
        }
        return inet_detail::Fail(ftp.Error(), ftp.LastResponse());
    }

    std::mutex lock;
    FtpConnection ftp;
};

class FtpFileObject : public InternetObject {
  public:
    explicit FtpFileObject(std::shared_ptr<FtpConnectionObject> owner)
        : InternetObject(HandleType::FtpFile), connection(std::move(owner)) {}
    bool Read(char* buffer, std::size_t size, std::size_t& read) override {
        std::lock_guard guard(connection->lock);
        const long got = connection->ftp.ReadFile(buffer, size);
        read = got > 0 ? static_cast<std::size_t>(got) : 0;
        return connection->Finish(got >= 0);
    }
    void Abort() override {
        std::lock_guard guard(connection->lock);
        if (connection->ftp.FileOpen()) connection->Finish(connection->ftp.CloseFile());
    }
    std::shared_ptr<FtpConnectionObject> connection;
};

class FtpFindObject : public InternetObject {
  public:
    FtpFindObject() : InternetObject(HandleType::FtpFind) {}
    std::vector<FtpFindData> entries;
    std::size_t next = 0;
    std::mutex lock;
};

std::shared_ptr<ConnectionObject> MakeFtpConnection() {
    return std::make_shared<FtpConnectionObject>();
}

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
    return std::static_pointer_cast<FtpConnectionObject>(connection);
}

// Runs one call of the connection under its lock and records its outcome.
template <class Call>
bool OnConnection(InternetHandle handle, Call call) {
    const auto connection = FtpConnectionOf(handle);
    if (!connection) return false;
    std::lock_guard guard(connection->lock);
    return connection->Finish(call(connection->ftp));
}

}  // namespace

bool FtpSetCurrentDirectory(InternetHandle connection, std::string_view directory) {
    return OnConnection(connection,
                        [&](FtpConnection& ftp) { return ftp.SetCurrentDirectory(directory); });
}

bool FtpGetCurrentDirectory(InternetHandle connection, std::string& directory,
                            std::size_t capacity) {
    std::optional<std::string> current;
    if (!OnConnection(connection, [&](FtpConnection& ftp) {
            current = ftp.CurrentDirectory();
            return current.has_value();
        }))
        return false;
    if (current->size() >= capacity) return inet_detail::Fail(kInsufficientBuffer);
    directory = *current;
    return true;
}

bool FtpCreateDirectory(InternetHandle connection, std::string_view directory) {
    return OnConnection(connection,
                        [&](FtpConnection& ftp) { return ftp.CreateDirectory(directory); });
}

bool FtpRemoveDirectory(InternetHandle connection, std::string_view directory) {
    return OnConnection(connection,
                        [&](FtpConnection& ftp) { return ftp.RemoveDirectory(directory); });
}

bool FtpDeleteFile(InternetHandle connection, std::string_view name) {
    return OnConnection(connection, [&](FtpConnection& ftp) { return ftp.DeleteFile(name); });
}

bool FtpRenameFile(InternetHandle connection, std::string_view from, std::string_view to) {
    return OnConnection(connection, [&](FtpConnection& ftp) { return ftp.RenameFile(from, to); });
}

bool FtpGetFile(InternetHandle connection, std::string_view remote, const std::string& local,
                bool fail_if_exists, std::uint32_t /*attributes*/, std::uint32_t flags,
                std::uint32_t /*context*/) {
    return OnConnection(connection, [&](FtpConnection& ftp) {
        return ftp.GetFile(remote, local, fail_if_exists, flags);
    });
}

bool FtpPutFile(InternetHandle connection, const std::string& local, std::string_view remote,
                std::uint32_t flags, std::uint32_t /*context*/) {
    return OnConnection(connection,
                        [&](FtpConnection& ftp) { return ftp.PutFile(local, remote, flags); });
}

bool FtpAppendFile(InternetHandle connection, const std::string& local, std::string_view remote,
                   std::uint32_t flags, std::uint32_t /*context*/) {
    return OnConnection(
        connection, [&](FtpConnection& ftp) { return ftp.PutFile(local, remote, flags, true); });
}

InternetHandle FtpOpenFile(InternetHandle connection_handle, std::string_view name,
                           std::uint32_t access, std::uint32_t flags, std::uint32_t context) {
    const bool write = (access & kGenericWrite) != 0;
    if (write == ((access & kGenericRead) != 0)) {
        inet_detail::Fail(err::kInvalidParameter);
        return kNoInternetHandle;
    }
    const auto connection = FtpConnectionOf(connection_handle);
    if (!connection) return kNoInternetHandle;
    {
        std::lock_guard guard(connection->lock);
        if (!connection->Finish(connection->ftp.OpenFile(name, write, flags)))
            return kNoInternetHandle;
    }
    const InternetHandle handle =
        AddHandle(std::make_shared<FtpFileObject>(connection), connection_handle, context);
    if (handle == kNoInternetHandle) {
        const std::uint32_t error = InternetLastError();
        std::lock_guard guard(connection->lock);
        connection->ftp.CloseFile();
        inet_detail::Fail(error);
    }
    return handle;
}

bool InternetWriteFile(InternetHandle file_handle, std::string_view data, std::size_t& written) {
    written = 0;
    const auto file = FindHandle<FtpFileObject>(file_handle, HandleType::FtpFile);
    if (!file) return inet_detail::Fail(InternetLastError());
    std::lock_guard guard(file->connection->lock);
    if (!file->connection->Finish(file->connection->ftp.WriteFile(data))) return false;
    written = data.size();
    return true;
}

InternetHandle FtpFindFirstFile(InternetHandle connection_handle, std::string_view pattern,
                                FtpFindData& entry, std::uint32_t /*flags*/,
                                std::uint32_t context) {
    const auto connection = FtpConnectionOf(connection_handle);
    if (!connection) return kNoInternetHandle;
    auto find = std::make_shared<FtpFindObject>();
    {
        std::lock_guard guard(connection->lock);
        auto listing = connection->ftp.List(pattern);
        if (!connection->Finish(listing.has_value())) return kNoInternetHandle;
        find->entries = std::move(*listing);
    }
    if (find->entries.empty()) {
        inet_detail::Fail(err::kNoMoreFiles, connection->ftp.LastResponse());
        return kNoInternetHandle;
    }
    entry = find->entries.front();
    find->next = 1;
    return AddHandle(std::move(find), connection_handle, context);
}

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

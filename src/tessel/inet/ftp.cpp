/*
 * Carries out FTP work through the engine's calls and puts argument checks, defaults and error
 * bookkeeping around them. ConnectRemote has to succeed first, since the operations work on
 * connect_handle_. One-step commands take their error number straight from the engine, while
 * transfers call SetResponseStatus once the engine returns. A listing turns each entry into a row
 * after its year has been checked, and the last part registers the class for use by name.
 */
#include "tessel/inet/ftp.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

#include "tessel/platform/inet/ftp.hpp"
#include "tessel/platform/socket/socket.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

using platform::kNoInternetHandle;
namespace inet = platform::inet;

// Buffer of the current directory query.
constexpr std::size_t kDirectoryCapacity = 260;

// A number given by the caller wins even when it is 0; a value that is not a number, such as an
// omitted argument, takes the fallback.
std::uint32_t FlagsOr(const Value& flags, std::uint32_t fallback) {
    return flags.IsNumber() ? static_cast<std::uint32_t>(flags.AsInt()) : fallback;
}

const std::string& TextOf(const Value& v) {
    return v.AsString();
}

// The part of a path after its last "/" or "\".
std::string_view LastPathPart(std::string_view path) {
    // "docs\a/b.txt" gives "b.txt". A path without a separator comes back whole, and one that ends
    // in a separator gives an empty text, which callers have to expect.
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool LocalFileExists(const std::string& path) {
    struct stat info {};
    // Only a regular file counts, so a directory is refused before a transfer starts; stat follows
    // a symbolic link to its target.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::tm UtcCalendar(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// The minutes from `now` to `written` for two times at most a day apart across a month's end.
int MinutesBetween(const std::tm& now, const std::tm& written) {
    // Days that differ count as one day, 1440 minutes, and a 1st on either side marks the turn of
    // the month. From the 31st at 23:50 to the 1st at 00:10 this gives 1440 + (0 - 23) * 60 + (10
    // - 50) = 20.
    int minutes = 0;
    if (written.tm_mday > now.tm_mday)
        minutes = now.tm_mday == 1 ? -1440 : 1440;
    else if (written.tm_mday < now.tm_mday)
        minutes = written.tm_mday == 1 ? 1440 : -1440;
    return minutes + (written.tm_hour - now.tm_hour) * 60 + (written.tm_min - now.tm_min);
}

Array ListingRow(const platform::FtpFindData& entry) {
    std::string_view name = entry.name;
    if (const std::size_t space = name.rfind(' '); space != std::string_view::npos)
        name.remove_prefix(space + 1);
    std::uint32_t attributes = entry.attributes;
    // With no attribute bits to go by, a name without a dot is taken for a directory: "pub" gets
    // D, while "a.txt" keeps an empty attribute text.
    if (attributes == 0 && name.find('.') == std::string_view::npos)
        attributes = platform::kAttributeDirectory;
    const auto t = static_cast<std::time_t>(entry.last_write);
    std::tm when{};
    // Row times are local; UTC is the fallback when the system cannot convert the time.
    if (localtime_r(&t, &when) == nullptr) when = UtcCalendar(entry.last_write);
    std::array<char, 16> clock{};
    std::snprintf(clock.data(), clock.size(), "%02d:%02d:%02d", when.tm_hour, when.tm_min,
                  when.tm_sec);
    // A tm counts years from 1900 and months from 0, hence the two additions.
    return Array{Value(std::string(name)), Value(static_cast<std::uint32_t>(entry.size)),
                 Value(Date::FromYMD(when.tm_year + 1900, when.tm_mon + 1, when.tm_mday)),
                 Value(std::string(clock.data())), Value(AttributeText(attributes))};
}

}  // namespace

// With now at 10:00 on 15 March, a time of 10:30 on 15 March last year is 30 minutes ahead once
// the year is left aside, so it moves to this year. A time of 09:30 is 30 minutes behind and stays
// in last year.
std::int64_t CorrectListingYear(std::int64_t written, std::int64_t now) {
    std::tm f = UtcCalendar(written);
    const std::tm n = UtcCalendar(now);
    // Only a time in exactly the year before, and in a month not earlier than the present one, can
    // be such a wrong guess.
    if (f.tm_year != n.tm_year - 1 || f.tm_mon < n.tm_mon) return written;
    const int months_ahead = f.tm_mon - n.tm_mon;
    if (months_ahead == 0 && f.tm_mday != n.tm_mday) return written;
    if (months_ahead == 1 && f.tm_mday != 1) return written;
    if (months_ahead > 1) return written;
    if (MinutesBetween(n, f) <= 0) return written;
    f.tm_year = n.tm_year;
    // timegm reads the fields as UTC, just as UtcCalendar made them, so the local time zone does
    // not shift the result.
    return static_cast<std::int64_t>(timegm(&f));
}

std::string AttributeText(std::uint32_t attributes) {
    static constexpr std::array<std::pair<std::uint32_t, char>, 7> kLetters = {{{0x01, 'R'},
                                                                                {0x02, 'H'},
                                                                                {0x04, 'S'},
                                                                                {0x10, 'D'},
                                                                                {0x20, 'A'},
                                                                                {0x80, 'N'},
                                                                                {0x100, 'T'}}};
    std::string letters;
    // The order of the table is the order of the letters, so 0x21 gives "RA"; bits that are not in
    // the table are left out.
    for (const auto& [bit, letter] : kLetters)
        if ((attributes & bit) != 0) letters += letter;
    return letters;
}

// Arguments of the wrong type are replaced before the session sees them, so a port given as text
// ends up as 21.
CFtp::CFtp(const Value& agent, const Value& port, const Value& status_report)
    : CSession(agent.IsString() ? agent : Value(std::string(kDefaultAgent)),
               port.IsNumber() ? port : Value(kDefaultPort), status_report) {
    AccessType(Value(inet::kAccessDirect));
}

const std::string& CFtp::Proxy(const Value& proxy) {
    if (proxy.IsString() && !proxy.AsString().empty() && text::At("=", proxy.AsString()) == 0)
        return CSession::Proxy(Value("ftp=ftp://" + proxy.AsString()));
    return CSession::Proxy(proxy);
}

bool CFtp::ConnectRemote(const Value& host, const Value& user, const Value& password,
                         const Value& active) {
    // The base call below takes no name or password, so both are stored first; an omitted one is
    // stored as empty and does not linger from an earlier connection.
    Password(password.IsString() ? password : Value(""));
    UserName(user.IsString() ? user : Value(""));
    // Only a logical TRUE selects active mode; a number such as 1 leaves the connection passive.
    const bool active_mode = active.IsLogical() && active.AsBool();
    std::uint32_t flags = active_mode ? 0 : inet::kFlagPassive;
    if (TlsMode() == kInetTlsRequired) flags |= inet::kFlagSecure;
    // Implicit TLS: the server named as ftps://.
    Value server = host;
    if (TlsMode() == kInetTlsImplicit && host.IsString() && text::At("//", host.AsString()) == 0)
        server = Value("ftps://" + host.AsString());
    const bool ok = CSession::ConnectRemote(server, inet::kServiceFtp, flags, __GetStatusContext());
    // Without a connection the closed status is reported through the virtual InternetStatus, so a
    // derived class hears of it before error_ is settled.
    if (!Connected()) {
        InternetStatus(__GetStatusContext(), inet::kStatusConnectionClosed, {}, 0);
        // The socket library's number when it has one; else the engine's (a refused log-on
        // stays a log-on failure).
        if (const std::uint32_t socket_error = platform::LastSocketError(); socket_error != 0)
            error_ = socket_error;
        else if (error_ == 0)
            error_ = inet::error::kNameNotResolved;
    }
    return ok;
}

bool CFtp::Ready(std::initializer_list<const Value*> names) const {
    // A failed check leaves error_ as it was, so the caller gets FALSE without a new error number.
    if (!Connected()) return false;
    for (const Value* name : names)
        if (!name->IsString() || name->AsString().empty()) return false;
    return true;
}

bool CFtp::Simple(bool ok) {
    // The last error is read right after the engine's call, before another call can replace it.
    // Success does not clear an earlier error_.
    if (!ok) error_ = platform::InternetLastError();
    return ok;
}

bool CFtp::SetCurDir(const Value& directory) {
    // Ready comes first because && stops at false: neither the engine nor TextOf, which needs a
    // string, is reached with a bad argument. The other one-step commands rely on the same order.
    return Ready({&directory}) &&
           Simple(platform::FtpSetCurrentDirectory(connect_handle_, TextOf(directory)));
}

bool CFtp::CreateDir(const Value& directory) {
    return Ready({&directory}) &&
           Simple(platform::FtpCreateDirectory(connect_handle_, TextOf(directory)));
}

bool CFtp::RemoveDir(const Value& directory) {
    return Ready({&directory}) &&
           Simple(platform::FtpRemoveDirectory(connect_handle_, TextOf(directory)));
}

bool CFtp::RemoveFile(const Value& name) {
    return Ready({&name}) && Simple(platform::FtpDeleteFile(connect_handle_, TextOf(name)));
}

bool CFtp::RenameFile(const Value& from, const Value& to) {
    return Ready({&from, &to}) &&
           Simple(platform::FtpRenameFile(connect_handle_, TextOf(from), TextOf(to)));
}

Value CFtp::GetCurDir() {
    if (!Connected()) return Value(false);
    platform::InternetStatusCallback callback = nullptr;
    // While status reporting is on, the callback is taken off for the length of the query and put
    // back afterwards, whether the query worked or not.
    if (lStatusReport) callback = platform::InternetSetStatusCallback(connect_handle_, nullptr);
    std::string directory;
    const bool ok =
        platform::FtpGetCurrentDirectory(connect_handle_, directory, kDirectoryCapacity);
    // Saved before the callback is restored, since that further engine call could change the last
    // error.
    const std::uint32_t error = platform::InternetLastError();
    if (lStatusReport) platform::InternetSetStatusCallback(connect_handle_, callback);
    if (!ok) {
        error_ = error;
        return Value("");
    }
    return Value("/" + directory);
}

bool CFtp::GetFile(const Value& remote, const Value& local, const Value& fail_if_exists,
                   const Value& flags) {
    if (!Ready({&remote})) return false;
    std::string target = local.IsString() ? local.AsString() : std::string();
    if (target.empty()) {
        // A name the server chose must not lead the file out of the working directory.
        target = std::string(LastPathPart(TextOf(remote)));
        // "pub/" leaves nothing after its separator, and "." and ".." are directories, so none of
        // them can name the new file. The check concerns the derived name; a local name from the
        // caller is used as given.
        if (target.empty() || target == "." || target == "..") {
            error_ = inet::error::kInvalidParameter;
            return false;
        }
    }
    // The engine itself is told whether an existing local file must be left alone, so there is no
    // separate check as in PutFile.
    const bool ok = platform::FtpGetFile(connect_handle_, TextOf(remote), target,
                                         fail_if_exists.IsLogical() && fail_if_exists.AsBool(),
                                         platform::kAttributeArchive,
                                         FlagsOr(flags, kFtpBinaryTransfer), __GetStatusContext());
    SetResponseStatus();
    return ok;
}

bool CFtp::PutFile(const Value& local, const Value& remote, const Value& fail_if_exists,
                   const Value& flags) {
    // A missing connection or local file answers FALSE before anything is sent, and error_ stays
    // as it was.
    if (!Connected() || !local.IsString() || !LocalFileExists(local.AsString())) return false;
    const std::string& source = local.AsString();
    std::string target = remote.IsString() ? remote.AsString() : std::string();
    if (target.empty()) target = std::string(LastPathPart(source));
    if (fail_if_exists.IsLogical() && fail_if_exists.AsBool()) {
        // The name is not handed to LIST: a name such as "-la" would be read as options.
        bool exists = false;
        // A failed query is not taken to mean that the file is absent: the upload is given up with
        // the engine's error number.
        if (!platform::FtpFileExists(connect_handle_, target, exists)) {
            error_ = platform::InternetLastError();
            return false;
        }
        if (exists) {
            error_ = kErrorRemoteFileExists;
            return false;
        }
        // The check passed, so a number left by an earlier call is cleared before the upload.
        error_ = 0;
    }
    const bool ok = platform::FtpPutFile(connect_handle_, source, target,
                                         FlagsOr(flags, kFtpBinaryTransfer), __GetStatusContext());
    SetResponseStatus();
    return ok;
}

InternetHandle CFtp::OpenFile(const Value& name, const Value& access, const Value& flags) {
    if (!name.IsString() || name.AsString().empty()) return kNoInternetHandle;
    std::uint32_t rights = FlagsOr(access, 0);
    // An access of 0, an omitted one and one that is not a number all mean reading, because
    // FlagsOr turns the last two into 0.
    if (rights == 0) rights = platform::kGenericRead;
    const InternetHandle file =
        platform::FtpOpenFile(connect_handle_, name.AsString(), rights,
                              FlagsOr(flags, kFtpOpenFileFlags), __GetStatusContext());
    // Only a handle that was really opened is passed to __SetStatus; a failure records the
    // engine's number instead.
    if (file == kNoInternetHandle)
        error_ = platform::InternetLastError();
    else
        __SetStatus(file);
    return file;
}

bool CFtp::Append(const Value& local, const Value& flags) {
    if (!Connected() || !local.IsString() || !LocalFileExists(local.AsString())) return false;
    // The remote name is the last part of the local path: "/tmp/day.log" is appended to "day.log"
    // in the server's current directory.
    const bool ok =
        platform::FtpAppendFile(connect_handle_, local.AsString(), LastPathPart(local.AsString()),
                                FlagsOr(flags, kFtpBinaryTransfer), __GetStatusContext());
    SetResponseStatus();
    return ok;
}

Array CFtp::ListDir(const Value& pattern, const Value& flags) {
    Array rows;
    if (!Connected()) return rows;
    const std::string wanted = pattern.IsString() ? pattern.AsString() : std::string("*.*");
    // Taken once, so every row of a listing is judged against the same moment.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    platform::FtpFindData entry;
    const InternetHandle search = platform::FtpFindFirstFile(
        connect_handle_, wanted, entry, FlagsOr(flags, kFtpListFlags), __GetStatusContext());
    // No handle can mean a failure or a listing without a match; the caller tells them apart by
    // error_.
    if (search == kNoInternetHandle) {
        error_ = platform::InternetLastError();
        return rows;
    }
    __SetStatus(search);
    // The first entry came with the search handle, so each pass adds the current entry before it
    // asks for the next.
    for (;;) {
        entry.last_write = CorrectListingYear(entry.last_write, now);
        rows.emplace_back(ListingRow(entry));
        if (!platform::InternetFindNextFile(search, entry)) {
            // The error number is read before the handle is closed. Running out of entries is the
            // normal end and becomes 0; with another number the rows gathered so far are still
            // returned.
            error_ = platform::InternetLastError();
            if (error_ == inet::error::kNoMoreFiles) error_ = 0;
            platform::InternetCloseHandle(search);
            __DelStatus(search);
            break;
        }
    }
    return rows;
}

Value CFtp::InternetStatus(std::uint32_t, std::uint32_t code, std::string_view, std::uint32_t) {
    // Context, information and length play no part here; the code alone picks the text.
    switch (code) {
        case inet::kStatusResolvingName:
            return Value("Resolving Name ... ");
        case inet::kStatusNameResolved:
            return Value("Name resolved");
        case inet::kStatusConnectingToServer:
            return Value("Connecting to Server ... ");
        case inet::kStatusConnectedToServer:
            return Value("Connected to Server");
        case inet::kStatusRequestSent:
            return Value("Request sent");
        case inet::kStatusResponseReceived:
            return Value("Response received");
        case 43:
            return Value("Prefetch");
        case inet::kStatusClosingConnection:
            return Value("Closing Connection ...");
        case inet::kStatusConnectionClosed:
            return Value("Connection closed");
        case inet::kStatusRequestComplete:
            return Value("Request complete");
        case inet::kStatusRedirect:
            return Value("Redirect");
        // Known codes without a text of their own: they give an empty value and so do not reach
        // the default text.
        case inet::kStatusSendingRequest:
        case inet::kStatusReceivingResponse:
        case inet::kStatusControlResponseReceived:
        case inet::kStatusHandleCreated:
        case inet::kStatusHandleClosing:
            return Value();
        default:
            return Value("Unkown FTP Status");
    }
}

// ---- registration -------------------------------------------------------------------------

namespace {

// The initialiser runs the registration at start-up. The wrappers read their arguments by
// position, counted from 1, and leave it to the methods to check types and fill in defaults.
const bool kCFtpRegistered =
    ClassDef<CFtp>("CFtp", "CSession")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<CFtp>(Arg(a, 1), Arg(a, 2), Arg(a, 3));
        })
        .Property(
            "Proxy", [](const CFtp& s) { return Value(s.Proxy()); },
            [](CFtp& s, const Value& v) { s.Proxy(v); })
        .Method("ConnectRemote",
                [](CFtp& s, Array& a) {
                    return Value(s.ConnectRemote(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4)));
                })
        .Method("SetCurDir", [](CFtp& s, Array& a) { return Value(s.SetCurDir(Arg(a, 1))); })
        .Method("CreateDir", [](CFtp& s, Array& a) { return Value(s.CreateDir(Arg(a, 1))); })
        .Method("RemoveDir", [](CFtp& s, Array& a) { return Value(s.RemoveDir(Arg(a, 1))); })
        .Method("RemoveFile", [](CFtp& s, Array& a) { return Value(s.RemoveFile(Arg(a, 1))); })
        .Method("RenameFile",
                [](CFtp& s, Array& a) { return Value(s.RenameFile(Arg(a, 1), Arg(a, 2))); })
        .Method("GetCurDir", [](CFtp& s, Array&) { return s.GetCurDir(); })
        .Method("GetFile",
                [](CFtp& s, Array& a) {
                    return Value(s.GetFile(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4)));
                })
        .Method("PutFile",
                [](CFtp& s, Array& a) {
                    return Value(s.PutFile(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4)));
                })
        .Method(
            "OpenFile",
            [](CFtp& s, Array& a) { return Value(s.OpenFile(Arg(a, 1), Arg(a, 2), Arg(a, 3))); })
        .Method("Append", [](CFtp& s, Array& a) { return Value(s.Append(Arg(a, 1), Arg(a, 2))); })
        .Method("ListDir", [](CFtp& s, Array& a) { return Value(s.ListDir(Arg(a, 1), Arg(a, 2))); })
        .Register();

}  // namespace

}  // namespace tessel

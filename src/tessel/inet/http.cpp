/*
 * Fetches HTTP documents on top of the session's handles. One way connects to a server and then
 * opens, sends, reads and closes a request on that connection; the other opens a URL straight from
 * the session handle and opens the session first when needed. Both ways leave the open request in
 * hRequest, and body reading runs through one loop that either collects the text in memory or
 * passes pieces to a callback. A failed read is remembered in read_failed_ and error_, so that a
 * saved file or a caller can tell a cut body from a whole one. The end of the code makes the class
 * known to the runtime by name.
 */
#include "tessel/inet/http.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "tessel/message/codecs.hpp"
#include "tessel/message/file_save.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/line_reader.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/settings.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

using platform::kNoInternetHandle;

constexpr std::string_view kHttpProxyPrefix = "http=http://";
constexpr std::string_view kListingDateFormat = "MM/DD/YY";

// Any number counts as given, so an explicit 0 means no flags; the fallback is used just for
// values that are not numbers.
std::uint32_t FlagsOr(const Value& flags, std::uint32_t fallback) {
    return flags.IsNumber() ? static_cast<std::uint32_t>(flags.AsInt()) : fallback;
}

// The result is a view of the value's own text, so the value must outlive it. GetFile copies the
// names into strings because it keeps and changes them.
std::string_view StringOf(const Value& v) {
    return v.IsString() ? std::string_view(v.AsString()) : std::string_view();
}

// The error_code overload does not throw; a path that cannot be examined counts as not existing.
bool FileExists(const std::string& name) {
    std::error_code ignored;
    return std::filesystem::exists(name, ignored);
}

// Reads the body of the request in pieces of `size` bytes and hands each to `take` until the
// body ends or `take` says stop; false when a read failed (the number is the last error).
bool ReadBody(InternetHandle request, std::size_t size,
              const std::function<bool(std::string_view)>& take) {
    std::vector<char> piece(size);
    for (;;) {
        std::size_t read = 0;
        if (!platform::InternetReadFile(request, piece.data(), piece.size(), read)) return false;
        // The end of the body is tested first, so `take` is not called with an empty piece. A stop
        // asked for by `take` also returns true, so true alone does not prove that the body was
        // complete; GetResponse records its own stop in too_long.
        if (read == 0 || !take(std::string_view(piece.data(), read))) return true;
    }
}

// The listing time in 24 hours: "11:05PM" gives "23:05:00", "09:15AM" "09:15:00".
std::string TwentyFourHourTime(std::string_view time) {
    std::string upper = text::Upper(time);
    // Text positions count from 1 and 0 means not found. For "11:05PM" the hour is 11 + 12 = 23,
    // the text from position 3 is ":05PM", and without the "PM" the parts join to "23:05".
    if (text::At("PM", upper) > 0) {
        const int hour = TextValueAs<int>(text::Left(upper, 2)) + 12;
        std::string hour_text = std::to_string(hour);
        if (hour_text.size() < 2) hour_text.insert(hour_text.begin(), '0');
        upper = hour_text + text::ReplaceAll(text::SubStr(upper, 3), "PM", "");
    } else {
        upper = text::ReplaceAll(upper, "AM", "");
    }
    // Five characters means "HH:MM", which gets its seconds here; any other length is left as it
    // is.
    if (upper.size() == 5) upper += ":00";
    return upper;
}

// One row of a proxy's listing page from the line holding the link at position `link`.
Array ListingRow(std::string_view line, std::size_t link) {
    // The text before the link is cut at spaces into date, time and a size or directory mark. With
    // a time of 11:05PM, a size of 1,234 and a link to "/pub/a.txt", the row holds "a.txt", 1234,
    // the date, "23:05:00" and "A".
    Array row(5);
    const std::string_view head = text::Left(line, link - 1);
    const std::string name = TextBetween(text::SubStr(line, link), "\"", "\"", false);
    // An empty array tells ListDir to drop the line. This differs from the early returns below,
    // which give a five-element row with the later fields unset.
    if (name.empty() || name == "..") return {};
    const std::size_t date_end = text::At(" ", head);
    if (date_end == 0) return row;
    // The date is read while ListDir has DATEFORMAT set to the listing's order; a new caller has
    // to do the same.
    row[2] = TextToDate(text::Left(head, date_end - 1));
    const std::string_view after_date = text::SubStr(head, date_end + 1);
    const std::size_t time_end = text::At(" ", after_date);
    if (time_end == 0) return row;
    row[3] = TwentyFourHourTime(text::Left(after_date, time_end - 1));
    const std::string_view after_time = text::SubStr(after_date, time_end + 1);
    if (text::AtNoCase("DIR", after_time) > 0) {
        row[4] = "D";
        // The last character of a directory link is dropped, so that "/pub/docs/" becomes
        // "/pub/docs" and the part after its last "/" is "docs". The name is known not to be empty
        // here, so the length cannot wrap below zero. The size field stays unset for directories.
        const std::string_view directory = text::Left(name, name.size() - 1);
        row[0] = std::string(text::SubStr(directory, text::RAt("/", directory) + 1));
    } else {
        row[0] = std::string(text::SubStr(name, text::RAt("/", name) + 1));
        row[4] = "A";
        // Thousands separators go first, so that "1,234" is read as 1234.
        row[1] = TextValueAs<std::int64_t>(text::ReplaceAll(after_time, ",", ""));
    }
    return row;
}

}  // namespace

// A default replaces an argument of the wrong type only; an empty agent string is passed on as
// given.
CHttp::CHttp(const Value& agent, const Value& port, const Value& status_report)
    : CSession(agent.IsString() ? agent : Value(kDefaultAgent),
               port.IsNumber() ? port : Value(kDefaultPort), status_report) {
    AccessType(Value(platform::inet::kAccessDirect));
}

// The request is closed here because this body runs before the base class destructor, while the
// session members that CloseRequest uses are still alive.
CHttp::~CHttp() {
    CloseRequest();
}

// A value that is not logical changes nothing and just reads the setting. The setting affects the
// scheme that ConnectRemote puts before the host, so a change shows in cServerURL after the next
// successful connection.
bool CHttp::FtpRequest(const Value& on) {
    if (on.IsLogical()) ftp_request_ = on.AsBool();
    return ftp_request_;
}

const std::string& CHttp::Proxy(const Value& proxy) {
    if (proxy.IsString() && !proxy.AsString().empty() && text::At("=", proxy.AsString()) == 0)
        return CSession::Proxy(Value(std::string(kHttpProxyPrefix) + proxy.AsString()));
    return CSession::Proxy(proxy);
}

bool CHttp::Open(const Value& flags, const Value& proxy, const Value& bypass) {
    Value used_proxy = proxy;
    // The override is called for its result, so the base class opens with the prefixed text and
    // not with the raw argument.
    if (proxy.IsString() && !proxy.AsString().empty()) used_proxy = Proxy(proxy);
    return CSession::Open(flags, used_proxy, bypass);
}

bool CHttp::ConnectRemote(const Value& host, const Value& user_name, const Value& password) {
    // Both credentials are set on every call, to empty when not given, so those of an earlier
    // connection are not carried over to this one.
    Password(password.IsString() ? password : Value(""));
    UserName(user_name.IsString() ? user_name : Value(""));
    const bool ok = CSession::ConnectRemote(host, platform::inet::kServiceHttp, 0, 0);
    if (ok) {
        const std::string& server = RemoteHost();
        if (text::At("//", server) > 0)
            cServerURL = server;
        else
            cServerURL = (ftp_request_                ? "ftp://"
                          : TlsMode() != kInetTlsNone ? "https://"
                                                      : "http://") +
                         server;
    }
    return ok;
}

// Needs a connection from ConnectRemote. The new handle overwrites hRequest without closing an
// earlier one, so CloseRequest has to come before a second call. The status object is set up
// before the engine call, which receives its context, and is removed on success and failure alike.
bool CHttp::OpenRequest(const Value& verb, const Value& object, const Value& flags) {
    __SetStatusObject();
    std::uint32_t request_flags = FlagsOr(flags, kDefaultRequestFlags);
    // The secure flag is added to the caller's flags too, so passing own flags does not turn TLS
    // off for the request.
    if (TlsMode() != kInetTlsNone) request_flags |= platform::inet::kFlagSecure;
    hRequest =
        platform::HttpOpenRequest(connect_handle_, StringOf(verb), StringOf(object), "HTTP/1.0", {},
                                  {"*/*"}, request_flags, __GetStatusContext());
    const bool ok = hRequest != kNoInternetHandle;
    if (ok) __SetStatus(hRequest);
    __DelStatusObject();
    return ok;
}

bool CHttp::AddRequestHeaders(const Value& headers, const Value& modifiers) {
    if (hRequest == kNoInternetHandle) return false;
    return platform::HttpAddRequestHeaders(hRequest, StringOf(headers), FlagsOr(modifiers, 0));
}

bool CHttp::SendRequest(const Value& headers, const Value& data, const Value& length) {
    std::string_view body;
    // A negative length counts as 0, and a missing one as "no limit". For the string "abcdef",
    // length 3 sends "abc", 10 sends all six bytes and -1 sends none.
    const std::size_t given =
        length.IsNumber() ? static_cast<std::size_t>(std::max<std::int64_t>(length.AsInt(), 0))
                          : std::string_view::npos;
    if (data.IsString()) {
        // The body is a view, not a copy, so the data must stay unchanged until the send call
        // returns.
        body = std::string_view(data.AsString()).substr(0, given);
    } else if (data.IsPointer() && data.AsPointer() != nullptr && length.IsNumber()) {
        // A bare pointer carries no size, so it is used only together with a length, and the
        // caller answers for that many readable bytes. Without a length the request goes out with
        // no body.
        body = std::string_view(static_cast<const char*>(data.AsPointer()), given);
    }
    return platform::HttpSendRequest(hRequest, StringOf(headers), body);
}

std::string CHttp::GetResponseHeader() {
    std::size_t length = 0;
    // The first query has no buffer and serves to learn the needed length; the second fills a
    // buffer of that size.
    platform::HttpQueryInfo(hRequest, platform::inet::kQueryRawHeadersCrLf, nullptr, length);
    if (length == 0) return {};
    std::string text(length, '\0');
    if (platform::HttpQueryInfo(hRequest, platform::inet::kQueryRawHeadersCrLf, text.data(),
                                length))
        text.resize(std::min(length, text.size()));
    else
        text.clear();
    response_header_ = text;
    return text;
}

std::string CHttp::GetResponse() {
    std::string collected;
    // What one answer may make us hold: the engine's response limit of the request.
    std::uint32_t limit = platform::inet::kDefaultResponseLimit;
    platform::InternetQueryOption(hRequest, platform::inet::kOptionResponseLimit, limit);
    bool too_long = false;
    // A body cut short is not the whole document: say so.
    read_failed_ = !ReadBody(hRequest, kReadPiece, [&](std::string_view piece) {
        // The test comes before the append, so the collected text never exceeds the limit, while a
        // body of exactly the limit is accepted. With a limit of 5000, two pieces of 2500 fit and
        // one more byte stops the reading.
        too_long = collected.size() + piece.size() > limit;
        if (!too_long) collected.append(piece);
        return !too_long;
    });
    if (read_failed_) error_ = platform::InternetLastError();
    if (too_long) {
        // Not the document, and not kept as if it were one.
        read_failed_ = true;
        error_ = platform::inet::error::kInvalidServerResponse;
        collected.clear();
    }
    response_ = collected;
    return collected;
}

bool CHttp::CloseRequest() {
    if (hRequest == kNoInternetHandle) return false;
    // The status entry is removed while the handle it is looked up by is still open. Resetting
    // hRequest afterwards makes a repeated call, such as the destructor's, return false and do
    // nothing.
    __DelStatus(hRequest);
    platform::InternetCloseHandle(hRequest);
    hRequest = kNoInternetHandle;
    return true;
}

// Keeps cCurDir starting and ending with "/", which the ".." step and __GetURL rely on. A value
// that is not a string only reads the current directory.
const std::string& CHttp::SetCurDir(const Value& directory) {
    if (!directory.IsString()) return cCurDir;
    std::string_view name = directory.AsString();
    if (name.empty() || name == "/") {
        cCurDir = "/";
    } else if (name == cCurDir) {
        // unchanged
    } else if (name == "..") {
        // The closing "/" is left out before the search for the parent: "/pub/docs/" gives
        // "/pub/docs", whose last "/" is at position 5, so "/pub/" remains. At "/" nothing is
        // found and the result is "/" again.
        const std::string_view path = text::Left(cCurDir, cCurDir.size() - 1);
        const std::size_t last = text::RAt("/", path);
        cCurDir = last > 0 ? std::string(text::Left(path, last)) : std::string("/");
    } else {
        // One "/" at each end is removed and the rest is appended, so "docs", "docs/" and "/docs"
        // all lead from "/pub/" to "/pub/docs/".
        if (name.starts_with('/')) name.remove_prefix(1);
        if (name.ends_with('/')) name.remove_suffix(1);
        cCurDir += std::string(name) + "/";
    }
    return cCurDir;
}

std::string CHttp::__GetURL(const Value& file) const {
    std::string_view server = cServerURL;
    // cCurDir brings its own leading "/", so one at the end of the server text is dropped to avoid
    // a double slash.
    if (server.ends_with('/')) server.remove_suffix(1);
    std::string url = std::string(server) + cCurDir;
    if (file.IsString()) url += file.AsString();
    return url;
}

// Needs an open session handle. The status object is still set on return, whether or not the
// opening worked, so each caller has to call __DelStatusObject itself.
InternetHandle CHttp::OpenUrlWithAccept(std::string_view url, std::uint32_t flags) {
    ApplyTrust();
    __SetStatusObject();
    const InternetHandle handle =
        platform::InternetOpenUrl(handle_, url, kAcceptHeader, flags, __GetStatusContext());
    if (handle != kNoInternetHandle) __SetStatus(handle);
    return handle;
}

InternetHandle CHttp::OpenFile(const Value& file) {
    if (handle_ == kNoInternetHandle && !Open(Value(), Proxy(), ProxyBypass()))
        return kNoInternetHandle;
    // The handle is not stored in hRequest, so neither CloseRequest nor the destructor closes it;
    // it belongs to the caller.
    const InternetHandle handle = OpenUrlWithAccept(__GetURL(file), kOpenFileFlags);
    __DelStatusObject();
    return handle;
}

std::string CHttp::GetDocumentByURL(const Value& url, const Value& flags) {
    const std::string target = url.IsString() ? url.AsString() : cServerURL;
    // The address of the connected server itself is fetched by a connection and a request for the
    // empty object name. The flags play no part on that path, and it clears the user name and
    // password because none are passed on.
    if (target == cServerURL) return GetDocumentFromServer(Value(target));
    if (handle_ == kNoInternetHandle && !Open(Value(), Proxy(), ProxyBypass())) return {};
    std::string document;
    hRequest = OpenUrlWithAccept(target, FlagsOr(flags, kDefaultUrlFlags));
    if (hRequest != kNoInternetHandle) {
        GetResponseHeader();
        document = GetResponse();
        CloseRequest();
    }
    __DelStatusObject();
    return document;
}

std::string CHttp::GetDocumentFromServer(const Value& server, const Value& object,
                                         const Value& user_name, const Value& password) {
    // Reset here because the early returns below never reach GetResponse, and GetFile reads this
    // flag after the call.
    read_failed_ = false;
    ConnectRemote(server.IsString() ? server : Value(kLocalServer), user_name, password);
    if (!Connected()) return {};
    std::string document;
    if (OpenRequest("GET", object.IsString() ? object : Value(""))) {
        if (SendRequest()) {
            GetResponseHeader();
            document = GetResponse();
        }
        // The request is closed before the connection it was opened on. CloseRemote then ends that
        // connection, so step-by-step calls need a new ConnectRemote afterwards.
        CloseRequest();
    }
    CloseRemote();
    return document;
}

bool CHttp::GetFile(const Value& remote, const Value& local, const Value& fail_if_exists) {
    const std::string remote_name(StringOf(remote));
    if (remote_name.empty()) return false;
    std::string local_name(StringOf(local));
    if (local_name.empty()) local_name = remote_name;
    // The check precedes the staged file and the network access, so a refusal leaves both
    // untouched.
    if (fail_if_exists.AsBool() && FileExists(local_name)) return false;
    const std::string url = __GetURL(Value(remote_name));
    // The body goes to the file as it arrives, through a fresh file beside it: the file
    // appears (or is replaced) only when the whole document came.
    StagedFile file(local_name);
    if (file.File() == nullptr) return false;
    if (url == cServerURL) {
        const std::string document = GetDocumentByURL(Value(url));
        if (document.empty() || read_failed_) return false;
        return std::fwrite(document.data(), 1, document.size(), file.File()) == document.size() &&
               file.Commit();
    }
    std::uint64_t total = 0;
    const bool whole = ReadDocumentByURL(Value(url), [&](std::string_view piece) {
        total += piece.size();
        return std::fwrite(piece.data(), 1, piece.size(), file.File()) == piece.size();
    });
    // An empty document is no document; one cut short is not saved as if it were whole.
    return whole && total > 0 && file.Commit();
}

// `take` runs while hRequest is open, so it must not start another request on this object: that
// would overwrite hRequest, and the closing step here would then act on the wrong handle.
bool CHttp::ReadDocumentByURL(const Value& url, const std::function<bool(std::string_view)>& take) {
    if (handle_ == kNoInternetHandle && !Open(Value(), Proxy(), ProxyBypass())) return false;
    hRequest = OpenUrlWithAccept(StringOf(url), kDefaultUrlFlags);
    __DelStatusObject();
    if (hRequest == kNoInternetHandle) {
        error_ = platform::InternetLastError();
        return false;
    }
    // The headers are fetched before the body so that `take` can already look at ResponseHeader
    // during the first piece.
    GetResponseHeader();
    // Emptied so that Response does not go on showing the document of an earlier call.
    response_.clear();
    read_failed_ = !ReadBody(hRequest, kFilePiece, take);
    // The number is saved before CloseRequest, whose engine calls could replace the last error.
    if (read_failed_) error_ = platform::InternetLastError();
    CloseRequest();
    return !read_failed_;
}

Array CHttp::ListDir() {
    Array rows;
    const std::string page = GetDocumentByURL(Value(__GetURL()));
    LineReader reader(page, LineReader::kDefaultMaxLength);
    for (std::string_view line = reader.Next(); !line.empty(); line = reader.Next()) {
        const std::size_t link = text::AtNoCase("<A HREF=", line);
        if (link == 0) continue;
        // The date format is a shared setting, so it is switched just for the parsing of one row
        // and put back at once, before anything else can read dates by it.
        const Value format_before = SetSetting("DATEFORMAT", Value(kListingDateFormat));
        Array row = ListingRow(line, link);
        SetSetting("DATEFORMAT", format_before);
        if (!row.empty()) rows.emplace_back(std::move(row));
    }
    return rows;
}

// ---- registration -------------------------------------------------------------------------

struct HttpRegistration {
    // A friend struct does the registration because __GetURL is protected and is still offered to
    // the runtime by name. Arguments are counted from 1, and hRequest, Response and ResponseHeader
    // get a getter without a setter.
    static bool Register() {
        return ClassDef<CHttp>("CHttp", "CSession")
            .Factory([](Array& a) -> ObjectPtr {
                return std::make_shared<CHttp>(Arg(a, 1), Arg(a, 2), Arg(a, 3));
            })
            .Field("cCurDir", &CHttp::cCurDir)
            .Field("cServerURL", &CHttp::cServerURL)
            .Property("hRequest", [](const CHttp& h) { return Value(h.hRequest); })
            .Property("Response", [](const CHttp& h) { return Value(h.Response()); })
            .Property("ResponseHeader", [](const CHttp& h) { return Value(h.ResponseHeader()); })
            .Property(
                "FtpRequest", [](const CHttp& h) { return Value(h.FtpRequest()); },
                [](CHttp& h, const Value& v) { h.FtpRequest(v); })
            .Property(
                "Proxy", [](const CHttp& h) { return Value(h.Proxy()); },
                [](CHttp& h, const Value& v) { h.Proxy(v); })
            .Method("Open", [](CHttp& h,
                               Array& a) { return Value(h.Open(Arg(a, 1), Arg(a, 2), Arg(a, 3))); })
            .Method("ConnectRemote",
                    [](CHttp& h, Array& a) {
                        return Value(h.ConnectRemote(Arg(a, 1), Arg(a, 2), Arg(a, 3)));
                    })
            .Method("OpenRequest",
                    [](CHttp& h, Array& a) {
                        return Value(h.OpenRequest(Arg(a, 1), Arg(a, 2), Arg(a, 3)));
                    })
            .Method(
                "AddRequestHeaders",
                [](CHttp& h, Array& a) { return Value(h.AddRequestHeaders(Arg(a, 1), Arg(a, 2))); })
            .Method("SendRequest",
                    [](CHttp& h, Array& a) {
                        return Value(h.SendRequest(Arg(a, 1), Arg(a, 2), Arg(a, 3)));
                    })
            .Method("GetResponseHeader",
                    [](CHttp& h, Array&) { return Value(h.GetResponseHeader()); })
            .Method("GetResponse", [](CHttp& h, Array&) { return Value(h.GetResponse()); })
            .Method("CloseRequest", [](CHttp& h, Array&) { return Value(h.CloseRequest()); })
            .Method("GetCurDir", [](CHttp& h, Array&) { return Value(h.GetCurDir()); })
            .Method("SetCurDir", [](CHttp& h, Array& a) { return Value(h.SetCurDir(Arg(a, 1))); })
            .Method("__GetURL", [](CHttp& h, Array& a) { return Value(h.__GetURL(Arg(a, 1))); })
            .Method("OpenFile", [](CHttp& h, Array& a) { return Value(h.OpenFile(Arg(a, 1))); })
            .Method("GetFile",
                    [](CHttp& h, Array& a) {
                        return Value(h.GetFile(Arg(a, 1), Arg(a, 2), Arg(a, 3)));
                    })
            .Method("GetDocumentFromServer",
                    [](CHttp& h, Array& a) {
                        return Value(
                            h.GetDocumentFromServer(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4)));
                    })
            .Method(
                "GetDocumentByURL",
                [](CHttp& h, Array& a) { return Value(h.GetDocumentByURL(Arg(a, 1), Arg(a, 2))); })
            .Method("ListDir", [](CHttp& h, Array&) { return Value(h.ListDir()); })
            .Register();
    }
};

namespace {
// The initialiser runs during static initialisation and registers the class without an explicit
// call. The constant is needed for that effect, not for its value.
const bool kCHttpRegistered = HttpRegistration::Register();
}  // namespace

}  // namespace tessel

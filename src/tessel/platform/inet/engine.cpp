/*
 * Keeps the table that maps internet handles to shared objects and offers the calls that open,
 * connect, configure, read and close them. A session is opened first; connections and opened URLs
 * hang below it, take over its options and callback when they are added, and are closed along with
 * it. One mutex guards the table and is released before status callbacks run, because they may
 * call the engine again. Error number and last response are kept per thread, so a result must be
 * asked for on the thread that made the call.
 */
#include "tessel/platform/inet/engine.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/platform/inet/handles.hpp"
#include "tessel/platform/inet/http.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::platform {

namespace inet_detail {

namespace {

namespace err = inet::error;

// Live handles at most; past that a new one fails with 12001.
constexpr std::size_t kHandleLimit = 1u << 16;

// The callback sits beside the object, not in it, so that it is read and replaced under the
// table's lock.
struct Entry {
    std::shared_ptr<InternetObject> object;
    InternetStatusCallback callback = nullptr;
};

// The lock guards all the other members. It is not recursive: code that holds it must not call
// Notify, FindObject, AddHandle or anything else that takes it, or the thread would block on
// itself.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<InternetHandle, Entry> entries;
    InternetHandle next = 1;
    std::map<std::uint32_t, ConnectionFactory> factories;
    std::map<std::string, UrlOpener, std::less<>> url_openers;
};

// Created on first use, so a registration made from another file's static initialiser finds a
// table that is already built.
HandleTable& Table() {
    static HandleTable table;
    return table;
}

// `any` tells a thread with no recorded result yet from one whose last result was a success with
// empty text.
struct LastResponse {
    bool any = false;
    std::uint32_t error = 0;
    std::string text;
};

thread_local std::uint32_t t_last_error = 0;
thread_local LastResponse t_last_response;

// Copies the pointer out so that the caller can run the callback after the lock is released.
InternetStatusCallback CallbackOf(InternetHandle handle) {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    const auto it = table.entries.find(handle);
    return it == table.entries.end() ? nullptr : it->second.callback;
}

// HTTP is built in; other services need a registered factory, and one without gives null. The
// factory runs with the table's lock held, so it must only create the object and not call the
// engine.
std::shared_ptr<ConnectionObject> MakeConnection(std::uint32_t service) {
    if (service == inet::kServiceHttp) return std::make_shared<ConnectionObject>();
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    const auto it = table.factories.find(service);
    return it == table.factories.end() ? nullptr : it->second();
}

// Services other than FTP get the HTTP port.
std::uint16_t DefaultPort(std::uint32_t service) {
    return service == inet::kServiceFtp ? inet::kDefaultFtpPort : inet::kDefaultHttpPort;
}

// The one mapping of option numbers to fields, shared by setting and querying. The pointer goes
// into the object, so the caller must hold the object while using it; null means an unknown
// option.
std::uint32_t* OptionField(InternetObject& object, std::uint32_t option) {
    switch (option) {
        case inet::kOptionConnectTimeout:
            return &object.connect_timeout_ms;
        case inet::kOptionSendTimeout:
            return &object.send_timeout_ms;
        case inet::kOptionReceiveTimeout:
            return &object.receive_timeout_ms;
        case inet::kOptionResponseLimit:
            return &object.response_limit;
        case inet::kOptionLowSpeedBytes:
            return &object.low_speed_bytes;
        default:
            return nullptr;
    }
}

}  // namespace

// The answer for kinds of object that have nothing to read; readable kinds override it.
bool InternetObject::Read(char*, std::size_t, std::size_t& read) {
    read = 0;
    SetInternetLastError(err::kIncorrectHandleType);
    return false;
}

// Gives the object a number, lets it take over its parent's settings and announces it. The table
// shares ownership from here until InternetCloseHandle. When the table is full, only the error
// number is set; callers that also want the last response filled pass that number on to Fail.
InternetHandle AddHandle(std::shared_ptr<InternetObject> object, InternetHandle parent,
                         std::uint32_t context) {
    HandleTable& table = Table();
    // Taken before the pointer is moved into the entry, since `object` is empty after that.
    InternetObject& added = *object;
    {
        std::lock_guard guard(table.lock);
        if (table.entries.size() >= kHandleLimit) {
            SetInternetLastError(err::kOutOfHandles);
            return kNoInternetHandle;
        }
        while (table.next == kNoInternetHandle || table.entries.contains(table.next)) ++table.next;
        // The counter only moves forward, so the number of a handle just closed is not given out
        // again at once, and stale copies of it fail the lookup.
        const InternetHandle handle = table.next++;
        Entry entry{std::move(object), nullptr};
        // The settings are a snapshot: changing the parent later does not reach this object. A
        // session passes the "no handle" value as its parent, which is never in the table, so it
        // keeps its own defaults.
        if (const auto it = table.entries.find(parent); it != table.entries.end()) {
            entry.callback = it->second.callback;
            const InternetObject& from = *it->second.object;
            added.connect_timeout_ms = from.connect_timeout_ms;
            added.send_timeout_ms = from.send_timeout_ms;
            added.receive_timeout_ms = from.receive_timeout_ms;
            added.response_limit = from.response_limit;
            added.low_speed_bytes = from.low_speed_bytes;
        }
        // Filled in before the entry goes into the table, so another thread that finds the handle
        // sees a complete object.
        added.handle_ = handle;
        added.parent_ = parent;
        added.context_ = context;
        table.entries.emplace(handle, std::move(entry));
    }
    // Goes to the callback taken over from the parent. A new session has none yet, so its creation
    // is not reported.
    Notify(added, inet::kStatusHandleCreated);
    return added.Handle();
}

// For calls made with a program's handle: an unknown one sets the thread's error number. The
// shared pointer returned keeps the object alive even if another thread closes the handle
// meanwhile.
std::shared_ptr<InternetObject> FindObject(InternetHandle handle) {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    const auto it = table.entries.find(handle);
    if (it == table.entries.end()) {
        SetInternetLastError(err::kInvalidHandle);
        return nullptr;
    }
    return it->second.object;
}

// The silent twin of FindObject: an unknown handle gives null and leaves the error number alone.
std::shared_ptr<InternetObject> LookUp(InternetHandle handle) {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    const auto it = table.entries.find(handle);
    return it == table.entries.end() ? nullptr : it->second.object;
}

// The callback is looked up by handle at each call, so an object that is not in the table, or no
// longer, reports nothing.
void Notify(const InternetObject& object, std::uint32_t status, std::string_view information) {
    // Called without the table's lock: a callback may call the engine again.
    if (const InternetStatusCallback callback = CallbackOf(object.Handle()))
        callback(object.Handle(), object.Context(), status, information);
}

// Clears the error in the last response but not the thread's error number, so InternetLastError
// still gives the last failure after a success.
void RecordSuccess(std::string_view response) {
    t_last_response.any = true;
    t_last_response.error = 0;
    t_last_response.text.assign(response);
}

// Sets both the error number and the last response, and returns false so that a caller can write
// `return Fail(...)`. Calls of the form Fail(t_last_error) copy an error that a lookup has just
// set into the last response.
bool Fail(std::uint32_t error, std::string_view response) {
    t_last_error = error;
    t_last_response.any = true;
    t_last_response.error = error;
    t_last_response.text.assign(response);
    return false;
}

// A second registration for the same service replaces the first.
void RegisterConnectionFactory(std::uint32_t service, ConnectionFactory factory) {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    table.factories[service] = factory;
}

// The scheme is stored in lower case because ParseUrl gives it in lower case.
void RegisterUrlOpener(std::string_view scheme, UrlOpener opener) {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    table.url_openers[text::Lower(scheme)] = opener;
}

bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
        // character; the cast keeps bytes of non-ASCII text allowed.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool ParseUrl(std::string_view url, UrlParts& parts) {
    parts = UrlParts{};
    if (HasControlCharacter(url)) return false;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    parts.scheme = text::Lower(url.substr(0, scheme_end));
    std::string_view rest = url.substr(scheme_end + 3);
    // The fragment goes first, so that a '/', '?' or '@' inside it is not taken for part of the
    // address.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    const std::size_t path_start = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_start);
    if (path_start == std::string_view::npos)
        parts.path = "/";
    else if (rest[path_start] == '?')
        parts.path = "/" + std::string(rest.substr(path_start));
    else
        parts.path = std::string(rest.substr(path_start));
    // The last '@' separates the credentials, so a password may contain one: in "u:a@b@host" the
    // host is still "host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        parts.user = std::string(text::Before(credentials, ":"));
        parts.password = std::string(text::After(credentials, ":"));
        authority = authority.substr(at + 1);
    }
    // An IPv6 address stands in brackets: "[::1]:8080".
    const std::size_t bracket = authority.starts_with('[') ? authority.find(']') : 0;
    // An opening bracket without a closing one. For "[::1]:8080" the bracket index is 4 and the
    // last colon is at 5, so a port follows; for "[::1]" the last colon is at 2, inside the
    // address, and no port is read. The brackets stay in the host.
    if (bracket == std::string_view::npos) return false;
    if (const std::size_t colon = authority.rfind(':');
        colon != std::string_view::npos && colon > bracket) {
        const std::string_view digits = authority.substr(colon + 1);
        // Wider than a port, so that 65536 is seen as too large and does not wrap to 0.
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // The whole text after the colon must be a number from 1 to 65535: "host:", "host:0",
        // "host:80x" and "host:65536" are all refused.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            port == 0 || port > 65535)
            return false;
        parts.port = static_cast<std::uint16_t>(port);
        authority = authority.substr(0, colon);
    }
    if (authority.empty() || authority.find_first_of(" \t\r\n") != std::string_view::npos)
        return false;
    parts.host = std::string(authority);
    return true;
}

}  // namespace inet_detail

using namespace inet_detail;
namespace err = inet::error;

std::uint32_t InternetLastError() {
    return t_last_error;
}

// Changes the number only; the last response keeps what was recorded before.
void SetInternetLastError(std::uint32_t number) {
    t_last_error = number;
}

// `length` is set even on failure, so a caller can ask again with enough room: a text of 500 bytes
// with a capacity of 100 gives false and 500. `error` and `text` are written only on success.
// False with a length of 0 means that nothing was recorded on this thread.
bool InternetGetLastResponseInfo(std::uint32_t& error, std::string& text, std::size_t capacity,
                                 std::size_t& length) {
    length = t_last_response.text.size();
    if (!t_last_response.any || length > capacity) return false;
    error = t_last_response.error;
    text = t_last_response.text;
    return true;
}

// Creates the root of a handle tree; no connection is made here. Its callback, trust settings and
// options are set afterwards by calls on the handle, and should be in place before children are
// added if these are to take over callback and options.
InternetHandle InternetOpen(std::string_view agent, std::uint32_t access_type,
                            std::string_view proxy, std::string_view proxy_bypass,
                            std::uint32_t flags) {
    if (access_type != inet::kAccessPreconfig && access_type != inet::kAccessDirect &&
        access_type != inet::kAccessProxy) {
        Fail(err::kInvalidParameter);
        return kNoInternetHandle;
    }
    // The agent goes into every request's header: it must not add lines of its own.
    if (HasControlCharacter(agent) || HasControlCharacter(proxy) ||
        HasControlCharacter(proxy_bypass)) {
        Fail(err::kInvalidParameter);
        return kNoInternetHandle;
    }
    auto session = std::make_shared<SessionObject>();
    session->agent = std::string(agent);
    session->access_type = access_type;
    session->proxy = std::string(proxy);
    session->proxy_bypass = std::string(proxy_bypass);
    session->flags = flags;
    const InternetHandle handle = AddHandle(std::move(session), kNoInternetHandle, 0);
    if (handle == kNoInternetHandle) {
        Fail(t_last_error);
    } else {
        RecordSuccess();
    }
    return handle;
}

// Checks everything, fills the connection, puts it in the table and only then starts it. A failure
// at any step gives no handle and records the reason for both InternetLastError and the last
// response.
InternetHandle InternetConnect(InternetHandle session_handle, std::string_view server,
                               std::uint16_t port, std::string_view user, std::string_view password,
                               std::uint32_t service, std::uint32_t flags, std::uint32_t context) {
    auto session = FindHandle<SessionObject>(session_handle, HandleType::Session);
    if (!session) {
        Fail(t_last_error);
        return kNoInternetHandle;
    }
    // A server may be named by a URL ("http://host:port/", "//host"): its host and port count.
    std::string host(server);
    // Stays empty when the server is a plain host name.
    std::string scheme;
    if (host.find("//") != std::string::npos) {
        UrlParts url;
        if (!ParseUrl(host.starts_with("//") ? "http:" + host : host, url)) {
            Fail(err::kInvalidUrl);
            return kNoInternetHandle;
        }
        // Credentials and path in the URL are dropped; the user and password come from the
        // arguments alone.
        host = url.host;
        scheme = url.scheme;
        const bool secure = scheme == "https" || scheme == "ftps";
        if (url.port != 0)
            port = url.port;
        else if (secure && (port == 0 || port == DefaultPort(service)))
            port = service == inet::kServiceFtp ? inet::kDefaultFtpsPort : inet::kDefaultHttpsPort;
    }
    // Needed for plain host names too, which did not go through ParseUrl.
    if (host.empty() || HasControlCharacter(host)) {
        Fail(err::kInvalidParameter);
        return kNoInternetHandle;
    }
    auto connection = MakeConnection(service);
    if (!connection) {
        Fail(err::kInvalidParameter);
        return kNoInternetHandle;
    }
    // Filled before AddHandle, which makes the object visible to other threads, and before Start,
    // which works from these fields.
    connection->session = session;
    connection->server = std::move(host);
    connection->port = port != 0 ? port : DefaultPort(service);
    connection->scheme = std::move(scheme);
    connection->user = std::string(user);
    connection->password = std::string(password);
    connection->service = service;
    connection->flags = flags;
    const InternetHandle handle = AddHandle(connection, session_handle, context);
    if (handle == kNoInternetHandle) {
        Fail(t_last_error);
        return kNoInternetHandle;
    }
    // Comes before Start so that a response recorded during the start is not overwritten by an
    // empty one.
    RecordSuccess();
    // The handle is already in the table at this point, so status reports made during the start
    // find its callback.
    if (!connection->Start()) {
        // Closing the half-made handle must not hide why it failed.
        const std::uint32_t error = t_last_error;
        // A copy, because InternetCloseHandle ends by recording a success, which empties the
        // stored response.
        const std::string response = t_last_response.text;
        InternetCloseHandle(handle);
        Fail(error, response);
        return kNoInternetHandle;
    }
    return handle;
}

// Closes a handle and everything below it in two steps: collect under the lock, then close one by
// one with the lock released for callbacks and Abort. The collected shared pointers keep the
// objects alive until the end of the function, after their entries are gone.
bool InternetCloseHandle(InternetHandle handle) {
    HandleTable& table = Table();
    std::vector<std::pair<std::shared_ptr<InternetObject>, InternetStatusCallback>> closing;
    {
        std::lock_guard guard(table.lock);
        const auto it = table.entries.find(handle);
        if (it == table.entries.end()) return Fail(err::kInvalidHandle);
        // The handle and its descendants, parents before children.
        closing.emplace_back(it->second.object, it->second.callback);
        // The list grows while it is walked, hence the index in place of an iterator. With session
        // 1, connections 2 and 3 and request 4 under 2, it becomes 1, then 2 and 3 in either
        // order, then 4. Each round scans the whole table.
        for (std::size_t i = 0; i < closing.size(); ++i) {
            const InternetHandle parent = closing[i].first->Handle();
            for (const auto& [child, entry] : table.entries)
                if (entry.object->Parent() == parent)
                    closing.emplace_back(entry.object, entry.callback);
        }
    }
    // Children first, as their owners expect.
    for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
        const InternetObject& object = *it->first;
        // The handle is still in the table during this call, so the callback can still query it.
        // The callback used is the one that was set when the list was collected.
        if (it->second != nullptr)
            it->second(object.Handle(), object.Context(), inet::kStatusHandleClosing, {});
        it->first->Abort();
        // Taken anew for each object and only around the removal.
        std::lock_guard guard(table.lock);
        table.entries.erase(object.Handle());
    }
    RecordSuccess();
    return true;
}

// Affects this handle only: existing children keep their callback, later ones take over the new
// one. A null callback turns reports off. A null result means either that none was set before or
// that the handle is unknown.
InternetStatusCallback InternetSetStatusCallback(InternetHandle handle,
                                                 InternetStatusCallback callback) {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    const auto it = table.entries.find(handle);
    if (it == table.entries.end()) {
        t_last_error = err::kInvalidHandle;
        return nullptr;
    }
    return std::exchange(it->second.callback, callback);
}

// Works on any kind of handle. Children that already exist keep their values, as they were copied
// when the children were added. Failures set only the error number and leave the last response
// alone.
bool InternetSetOption(InternetHandle handle, std::uint32_t option, std::uint32_t value) {
    const auto object = FindObject(handle);
    if (!object) return false;
    std::uint32_t* field = OptionField(*object, option);
    if (field == nullptr) {
        t_last_error = err::kInvalidOption;
        return false;
    }
    *field = value;
    return true;
}

// `value` is left untouched on failure.
bool InternetQueryOption(InternetHandle handle, std::uint32_t option, std::uint32_t& value) {
    const auto object = FindObject(handle);
    if (!object) return false;
    const std::uint32_t* field = OptionField(*object, option);
    if (field == nullptr) {
        t_last_error = err::kInvalidOption;
        return false;
    }
    value = *field;
    return true;
}

// Picks the protocol by the URL's scheme: HTTP is handled directly, other schemes by their
// registered opener. The returned handle is whatever the chosen opener gives.
InternetHandle InternetOpenUrl(InternetHandle session_handle, std::string_view url,
                               std::string_view headers, std::uint32_t flags,
                               std::uint32_t context) {
    auto session = FindHandle<SessionObject>(session_handle, HandleType::Session);
    if (!session) {
        Fail(t_last_error);
        return kNoInternetHandle;
    }
    UrlParts parts;
    if (!ParseUrl(url, parts)) {
        Fail(err::kInvalidUrl);
        return kNoInternetHandle;
    }
    // A URL that goes through a proxy is fetched over HTTP whatever its own scheme is, so this
    // test comes before the search for an opener.
    if (parts.scheme == "http" || parts.scheme == "https" || UsesProxy(*session, parts))
        return OpenHttpUrl(session, parts, headers, flags, context);
    UrlOpener opener = nullptr;
    {
        HandleTable& table = Table();
        std::lock_guard guard(table.lock);
        const auto it = table.url_openers.find(parts.scheme);
        // Only the pointer is copied under the lock. The opener is called after its release, since
        // adding a handle takes the same lock.
        if (it != table.url_openers.end()) opener = it->second;
    }
    if (opener == nullptr) {
        Fail(err::kUnrecognizedScheme);
        return kNoInternetHandle;
    }
    return opener(session, parts, headers, flags, context);
}

// Accepts a session handle only; a handle of another kind is refused.
bool InternetSetTrustSettings(InternetHandle session_handle, const TlsTrustSettings& trust) {
    auto session = FindHandle<SessionObject>(session_handle, HandleType::Session);
    if (!session) return false;
    session->trust = trust;
    return true;
}

// `read` is zeroed before the checks, so a failed call does not leave an old count behind. A null
// buffer is accepted only with a size of 0.
bool InternetReadFile(InternetHandle handle, char* buffer, std::size_t size, std::size_t& read) {
    read = 0;
    const auto object = FindObject(handle);
    if (!object) return false;
    if (buffer == nullptr && size > 0) {
        t_last_error = err::kInvalidParameter;
        return false;
    }
    // Runs without the table's lock, so a slow read does not hold up other handles, and the shared
    // pointer keeps the object alive if the handle is closed meanwhile.
    return object->Read(buffer, size, read);
}

}  // namespace tessel::platform

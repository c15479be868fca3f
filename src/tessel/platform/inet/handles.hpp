#pragma once
// The internet engine's handle table and the pieces a protocol part builds on: typed handle
// objects, status notifications, the thread's last error and last response, and the hooks
// through which a service (FTP) makes its connections and opens its URLs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/platform/inet/engine.hpp"

namespace tessel::platform::inet_detail {

enum class HandleType { Session, Connection, HttpRequest, FtpFind, FtpFile };

// What every handle refers to. Objects are shared: a call holds its object while it works, so
// closing the handle from another thread only aborts the transfer (Abort) and the object goes
// when the last user lets go.
class InternetObject {
  public:
    explicit InternetObject(HandleType type) : type_(type) {}
    virtual ~InternetObject() = default;
    InternetObject(const InternetObject&) = delete;
    InternetObject& operator=(const InternetObject&) = delete;

    HandleType Type() const { return type_; }
    InternetHandle Handle() const { return handle_; }
    InternetHandle Parent() const { return parent_; }
    std::uint32_t Context() const { return context_; }

    // Time-outs in milliseconds, inherited from the parent when the handle is made.
    std::uint32_t connect_timeout_ms = inet::kDefaultConnectTimeoutMs;
    std::uint32_t send_timeout_ms = inet::kDefaultTransferTimeoutMs;
    std::uint32_t receive_timeout_ms = inet::kDefaultTransferTimeoutMs;
    std::uint32_t response_limit = inet::kDefaultResponseLimit;
    std::uint32_t low_speed_bytes = inet::kDefaultLowSpeedBytes;

    // The next piece of the handle's data; the default fails with 12018.
    virtual bool Read(char* buffer, std::size_t size, std::size_t& read);
    // Called when the handle is closed: stop any transfer in progress (another thread may be
    // inside Read). The default does nothing.
    virtual void Abort() {}

  private:
    friend InternetHandle AddHandle(std::shared_ptr<InternetObject>, InternetHandle, std::uint32_t);
    HandleType type_;
    InternetHandle handle_ = kNoInternetHandle;
    InternetHandle parent_ = kNoInternetHandle;
    std::uint32_t context_ = 0;
};

// The connections a session keeps for reuse (libcurl's shared connection cache).
class ConnectionCache;

class SessionObject : public InternetObject {
  public:
    SessionObject();
    ~SessionObject() override;
    std::string agent;
    std::uint32_t access_type = inet::kAccessDirect;
    std::string proxy;
    std::string proxy_bypass;
    std::uint32_t flags = 0;
    TlsTrustSettings trust;
    std::unique_ptr<ConnectionCache> cache;
};

// A connection handle. A service makes its own subclass; Start runs once the handle exists
// (so that its notifications carry it) and may fail, setting the last error.
class ConnectionObject : public InternetObject {
  public:
    ConnectionObject() : InternetObject(HandleType::Connection) {}
    std::shared_ptr<SessionObject> session;
    std::string server;
    std::uint16_t port = 0;  // the service's default already filled in
    std::string user;
    std::string password;
    std::uint32_t service = 0;
    std::uint32_t flags = 0;
    // The scheme when the server was named by a URL ("https", "ftps"), else empty.
    std::string scheme;
    virtual bool Start() { return true; }
};

// Adds an object to the table as a child of `parent` (none for a session): it inherits the
// parent's callback and time-outs, and the callback hears 60 (handle created). 0 with the
// last error 12001 when the table is full.
InternetHandle AddHandle(std::shared_ptr<InternetObject> object, InternetHandle parent,
                         std::uint32_t context);
// The object of a handle; null and the last error 6 when there is none, 12018 when it is of
// another type.
std::shared_ptr<InternetObject> FindObject(InternetHandle handle);
// The object of a handle, null when there is none (the last error unchanged).
std::shared_ptr<InternetObject> LookUp(InternetHandle handle);
template <class T>
std::shared_ptr<T> FindHandle(InternetHandle handle, HandleType type) {
    auto object = FindObject(handle);
    if (!object) return nullptr;
    if (object->Type() != type) {
        SetInternetLastError(inet::error::kIncorrectHandleType);
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

// Calls the callback installed on the object's handle, if any.
void Notify(const InternetObject& object, std::uint32_t status, std::string_view information = {});

// The last-response record of the calling thread: RecordSuccess after a call that worked (with
// the server's response text, if any), Fail after one that did not (sets the last error too;
// returns false for `return Fail(...)`).
void RecordSuccess(std::string_view response = {});
bool Fail(std::uint32_t error, std::string_view response = {});

// Services beside HTTP register how their connections are made, and the schemes they open
// directly by URL.
using ConnectionFactory = std::shared_ptr<ConnectionObject> (*)();
void RegisterConnectionFactory(std::uint32_t service, ConnectionFactory factory);

struct UrlParts {
    std::string scheme;  // lower case
    std::string user;
    std::string password;
    std::string host;
    std::uint16_t port = 0;  // 0: the scheme's default
    std::string path;        // from the first "/" on ("/" when none), query included
};
// A control character (CR, LF, NUL ...) would end a request line or header early and start
// another: texts that go into a request must hold none.
bool HasControlCharacter(std::string_view text);

// Splits scheme://[user[:password]@]host[:port][/path]; a fragment is dropped. False for a
// text that is none, or that holds a control character.
bool ParseUrl(std::string_view url, UrlParts& parts);

using UrlOpener = InternetHandle (*)(const std::shared_ptr<SessionObject>& session,
                                     const UrlParts& url, std::string_view headers,
                                     std::uint32_t flags, std::uint32_t context);
void RegisterUrlOpener(std::string_view scheme, UrlOpener opener);

}  // namespace tessel::platform::inet_detail

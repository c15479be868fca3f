#pragma once
// CSession: the base of the HTTP and FTP clients. Holds the connection settings, owns the
// session and connection handles of the internet engine, reports the server's last response
// and gives error texts. The process-wide status registry routes the engine's status callbacks
// by handle to the InternetStatus of the session that owns the handle.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/platform/inet/engine.hpp"
#include "tessel/platform/socket/tls.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

using InternetHandle = platform::InternetHandle;

// TLS modes of a session (TlsMode).
inline constexpr std::int32_t kInetTlsNone = 0;
inline constexpr std::int32_t kInetTlsImplicit = 1;  // https, ftps (implicit)
inline constexpr std::int32_t kInetTlsRequired = 2;  // FTP: AUTH TLS after the greeting, required

class CSession : public Object, public platform::TlsChoices {
  public:
    static constexpr std::string_view kDefaultAgent = "Tessel Internet Client";

    // Agent text (a string, else the default), port (used only when it is a number: then
    // lPortGiven is set), status reporting (a logical, default TRUE).
    explicit CSession(const Value& agent = {}, const Value& port = {},
                      const Value& status_report = {});
    // Closes the connection and the session; no entry of this object stays in the registry.
    ~CSession() override;
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Fields.
    std::string cAgent;
    bool lPortGiven = false;
    bool lStatusReport = true;

    // Properties: setters accept their own kind only and return the value after the call.
    const std::string& RemoteHost() const { return remote_host_; }
    const std::string& RemoteHost(const Value& host);
    std::uint16_t Port() const { return port_; }
    std::uint16_t Port(const Value& port);
    const std::string& UserName() const { return user_name_; }
    const std::string& UserName(const Value& name);
    const std::string& Password() const { return password_; }
    const std::string& Password(const Value& password);
    const std::string& Proxy() const { return proxy_; }
    // The HTTP and FTP clients put their scheme prefix in front.
    virtual const std::string& Proxy(const Value& proxy);
    const std::string& ProxyBypass() const { return proxy_bypass_; }
    const std::string& ProxyBypass(const Value& bypass);
    std::uint32_t AccessType() const { return access_type_; }
    std::uint32_t AccessType(const Value& type);
    std::uint32_t OpenFlags() const { return open_flags_; }
    std::uint32_t OpenFlags(const Value& flags);
    std::uint32_t Error() const { return error_; }
    std::uint32_t Error(const Value& number);
    // The text for Error; "FTP Error " and the number when there is no text for it.
    std::string ErrorMsg() const;
    // TLS (TlsMode, TlsVerify, TlsCaFile, TlsCaFolder from TlsChoices). TlsMode: 0 none, 1
    // implicit (https, ftps), 2 required after a plain greeting (FTP's AUTH TLS); an https:// or
    // ftps:// server name asks for TLS too. The peer's certificate and host name are checked
    // unless TlsVerify is false; TlsCaFile or TlsCaFolder replace the system's trust store.
    InternetHandle Handle() const { return handle_; }
    InternetHandle ConnectHandle() const { return connect_handle_; }
    bool Connected() const { return connect_handle_ != platform::kNoInternetHandle; }

    // Opens the session: flags (a number, default OpenFlags), proxy (a string), bypass list (an
    // array of strings; another value keeps ProxyBypass). TRUE at once when already open.
    virtual bool Open(const Value& flags = {}, const Value& proxy = {}, const Value& bypass = {});
    // Opens the session when needed and connects: host (a string replaces RemoteHost), service
    // (1 FTP, 3 HTTP), connect flags, context. An existing connection stays and reports TRUE.
    bool ConnectRemote(const Value& host, std::uint32_t service, std::uint32_t flags,
                       std::uint32_t context);
    // FALSE without a connection; TRUE otherwise, even when the handle would not close.
    virtual bool CloseRemote();
    // Closes a handle made on this session (a number other than 0).
    virtual bool CloseFile(const Value& handle);
    // Takes Error and the text of the engine's last response and announces the text (41).
    virtual bool SetResponseStatus();
    // The status hook: does nothing, returns the object.
    virtual Value InternetStatus(std::uint32_t context, std::uint32_t code,
                                 std::string_view information, std::uint32_t length);

  protected:
    // The status registry (process-wide, under the process lock).
    // NOLINTBEGIN(bugprone-reserved-identifier)
    bool __SetStatus(InternetHandle handle);
    bool __DelStatus(InternetHandle handle);
    // The position of the handle in the registry; the entry count + 1 when null or absent.
    std::uint32_t __GetStatusContext(InternetHandle handle = platform::kNoInternetHandle) const;
    void __SetStatusObject();
    void __DelStatusObject();
    // NOLINTEND(bugprone-reserved-identifier)

    // Hands the trust settings to the open session.
    void ApplyTrust() const;

    std::uint32_t error_ = 0;
    InternetHandle handle_ = platform::kNoInternetHandle;
    InternetHandle connect_handle_ = platform::kNoInternetHandle;

  private:
    friend struct SessionRegistration;
    std::string remote_host_;
    std::string user_name_;
    std::string password_;
    std::string proxy_;
    std::string proxy_bypass_;
    std::uint16_t port_ = 0;
    std::uint32_t access_type_ = platform::inet::kAccessDirect;
    std::uint32_t open_flags_ = 0;
};

// NOLINTBEGIN(bugprone-reserved-identifier)
// The position (1-based) of the first registry entry for the handle, 0 when none. The caller
// holds the process lock.
std::size_t __FindStatus(InternetHandle handle);
// NOLINTEND(bugprone-reserved-identifier)

// The engine's status callback: passes the notification to the session whose handle it
// concerns, else to the default receiver, else drops it; under the process lock.
void IntStatusCallback(InternetHandle handle, std::uint32_t context, std::uint32_t status,
                       std::string_view information);

// Number of entries in the status registry (for diagnostics and tests).
std::size_t StatusRegistrySize();

}  // namespace tessel

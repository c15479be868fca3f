/*
 * Opens a session handle, connects it to a host and passes the network library's status
 * notifications to the session object that owns the handle. ConnectRemote opens the session itself
 * when Open has not run, and both register their new handle in a registry shared by all sessions.
 * IntStatusCallback looks a handle up there to find its receiver, with a default receiver covering
 * handles not yet registered. SetResponseStatus then stores the library's last error and reports
 * its text. The last part exposes the class to the runtime by name.
 */
#include "tessel/inet/session.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "tessel/platform/socket/socket.hpp"
#include "tessel/platform/system/system_messages.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel {

namespace {

using platform::kNoInternetHandle;

// The last response text is read into a buffer of this size.
constexpr std::size_t kResponseCapacity = 1024;

// The process-wide status registry, read and changed under the process lock only.
struct StatusRegistry {
    // Order matters: an entry's position, counted from 1, is the context number that
    // __GetStatusContext hands out. The session pointers are not owned, so a session has to remove
    // its entries before it is gone.
    std::vector<std::pair<InternetHandle, CSession*>> aStatusList;
    // Receives notifications of handles that have no entry. ConnectRemote sets it just around the
    // connect call; while it is null, such notifications are dropped.
    CSession* oStatusDefault = nullptr;
};

// The function-local static is built on first use, so it does not depend on the order in which
// source files initialize their globals. The caller must hold the process lock while it uses the
// returned reference.
StatusRegistry& Registry() {
    static StatusRegistry registry;
    return registry;
}

// The call is made for its side effect: it constructs the registry during startup.
void CreateStatusRegistry() {
    std::lock_guard guard(platform::ProcessLock());
    Registry();
}

// The constant exists for its initializer, which enters the step before startup runs.
const bool kStatusRegistryStep =
    RegisterStartupStep(StartupRank::StatusRegistry, "status registry", CreateStatusRegistry);

// Keeps the low 32 bits, so a flag value that arrives as a negative number maps to its bit
// pattern: -1 becomes 4294967295.
std::uint32_t AsUnsigned32(const Value& v) {
    return static_cast<std::uint32_t>(v.AsInt());
}

// A value that is not a string leaves the field alone, which lets the setters below double as
// getters. An empty string is still a string and clears the field.
void AssignString(std::string& field, const Value& v) {
    if (v.IsString()) field = v.AsString();
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier)
std::size_t __FindStatus(InternetHandle handle) {
    // Takes no lock itself, so the caller must hold the process lock, and must keep it for as long
    // as the returned position is used.
    const auto& list = Registry().aStatusList;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [handle](const auto& entry) { return entry.first == handle; });
    // Positions count from 1 so that 0 can mean "not found": a handle in the first entry gives 1,
    // and callers subtract 1 to index the list.
    return it == list.end() ? 0 : static_cast<std::size_t>(it - list.begin()) + 1;
}

// The process lock is held through the InternetStatus call. A session being destroyed on another
// thread therefore waits in ~CSession until its handler has returned, but a slow handler also
// holds up every other user of the registry.
void IntStatusCallback(InternetHandle handle, std::uint32_t context, std::uint32_t status,
                       std::string_view information) {
    std::lock_guard guard(platform::ProcessLock());
    StatusRegistry& registry = Registry();
    CSession* receiver = nullptr;
    // A handle's own entry wins over the default receiver, so another session that is connecting
    // does not take its notifications.
    if (const std::size_t n = __FindStatus(handle); n > 0)
        receiver = registry.aStatusList[n - 1].second;
    else
        receiver = registry.oStatusDefault;
    if (receiver != nullptr)
        receiver->InternetStatus(context, status, information,
                                 static_cast<std::uint32_t>(information.size()));
}

std::size_t StatusRegistrySize() {
    std::lock_guard guard(platform::ProcessLock());
    return Registry().aStatusList.size();
}

CSession::CSession(const Value& agent, const Value& port, const Value& status_report) {
    if (port.IsNumber()) {
        // Keeps the low 16 bits: 65616 would become 80.
        port_ = static_cast<std::uint16_t>(port.AsInt());
        // ConnectRemote passes port_ on when this is set, and 0 otherwise.
        lPortGiven = true;
    }
    cAgent = agent.IsString() ? agent.AsString() : std::string(kDefaultAgent);
    access_type_ = platform::inet::kAccessDirect;
    lStatusReport = status_report.IsLogical() ? status_report.AsBool() : true;
}

CSession::~CSession() {
    {
        // No notification may reach this object once it is going: its entries go first, the
        // ones of handles a subclass left open included.
        std::lock_guard guard(platform::ProcessLock());
        StatusRegistry& registry = Registry();
        // Matches by owner instead of going through __DelStatus, which does nothing while
        // lStatusReport is off. Entries made before reporting was switched off are removed as
        // well.
        std::erase_if(registry.aStatusList,
                      [this](const auto& entry) { return entry.second == this; });
        // The default may belong to another session that is connecting right now, so it is cleared
        // only if it is this one.
        if (registry.oStatusDefault == this) registry.oStatusDefault = nullptr;
    }
    // The connection was made from the session handle, so it is closed first. The registry lock
    // has been released by the end of the block above.
    CSession::CloseRemote();
    if (handle_ != kNoInternetHandle && platform::InternetCloseHandle(handle_))
        handle_ = kNoInternetHandle;
}

const std::string& CSession::RemoteHost(const Value& host) {
    AssignString(remote_host_, host);
    return remote_host_;
}

std::uint16_t CSession::Port(const Value& port) {
    if (port.IsNumber()) port_ = static_cast<std::uint16_t>(port.AsInt());
    return port_;
}

const std::string& CSession::UserName(const Value& name) {
    AssignString(user_name_, name);
    return user_name_;
}

const std::string& CSession::Password(const Value& password) {
    AssignString(password_, password);
    return password_;
}

const std::string& CSession::Proxy(const Value& proxy) {
    AssignString(proxy_, proxy);
    return proxy_;
}

const std::string& CSession::ProxyBypass(const Value& bypass) {
    AssignString(proxy_bypass_, bypass);
    return proxy_bypass_;
}

std::uint32_t CSession::AccessType(const Value& type) {
    if (type.IsNumber()) access_type_ = AsUnsigned32(type);
    return access_type_;
}

std::uint32_t CSession::OpenFlags(const Value& flags) {
    if (flags.IsNumber()) open_flags_ = AsUnsigned32(flags);
    return open_flags_;
}

std::uint32_t CSession::Error(const Value& number) {
    if (number.IsNumber()) error_ = AsUnsigned32(number);
    return error_;
}

std::string CSession::ErrorMsg() const {
    return SystemErrorText(error_, "FTP Error " + std::to_string(error_));
}

// Does nothing without a session handle, so Open can call it even after a failed opening.
void CSession::ApplyTrust() const {
    if (handle_ != kNoInternetHandle) platform::InternetSetTrustSettings(handle_, TlsTrust());
}

bool CSession::Open(const Value& flags, const Value& proxy, const Value& bypass) {
    // An open session is left as it is: flags, proxy and bypass of a repeated call are ignored.
    if (handle_ != kNoInternetHandle) return true;
    // Flags given here apply to this opening alone; open_flags_ keeps its value.
    const std::uint32_t open_flags = flags.IsNumber() ? AsUnsigned32(flags) : open_flags_;
    if (proxy.IsString() && !proxy.AsString().empty()) {
        // A virtual call: a subclass may rewrite the text, as CHttp does by adding a prefix. That
        // is why proxy_, not the argument, goes to InternetOpen below.
        Proxy(proxy);
        // Only an array replaces the stored bypass list, and one without usable names empties it.
        // ConnectRemote passes proxy_bypass_ back as a string, which skips this block and keeps
        // the list.
        if (bypass.IsArray()) {
            std::string list;
            for (const Value& host : bypass.AsArray())
                if (host.IsString() && !host.AsString().empty()) list += host.AsString() + " ";
            // Each name was added with a space after it, so "a", "" and "b" give "a b " and the
            // last space is dropped here.
            if (!list.empty()) list.pop_back();
            proxy_bypass_ = std::move(list);
        }
        // A direct session would not use the proxy, so the type is switched, and stays switched. A
        // type other than direct is kept.
        if (access_type_ == platform::inet::kAccessDirect)
            access_type_ = platform::inet::kAccessProxy;
        handle_ = platform::InternetOpen(cAgent, access_type_, proxy_, proxy_bypass_, open_flags);
    } else {
        handle_ = platform::InternetOpen(cAgent, access_type_, {}, {}, open_flags);
    }
    const bool ok = handle_ != kNoInternetHandle;
    // Registered before SetResponseStatus, so the session's own entry is already counted in the
    // context number reported there.
    if (ok) __SetStatus(handle_);
    ApplyTrust();
    SetResponseStatus();
    return ok;
}

bool CSession::ConnectRemote(const Value& host, std::uint32_t service, std::uint32_t flags,
                             std::uint32_t context) {
    // Without a host string the one stored earlier is used.
    RemoteHost(host);
    bool ok = handle_ != kNoInternetHandle || Open(Value(), proxy_, proxy_bypass_);
    // An existing connection is kept and the call returns true. To reach another host, call
    // CloseRemote first.
    if (ok && connect_handle_ == kNoInternetHandle) {
        // Applied again because the TLS settings may have changed since Open.
        ApplyTrust();
        // The new handle is unknown until InternetConnect returns, so notifications sent during
        // the call find no entry. The default receiver brings them to this session.
        __SetStatusObject();
        connect_handle_ = platform::InternetConnect(handle_, remote_host_, lPortGiven ? port_ : 0,
                                                    user_name_, password_, service, flags, context);
        if (connect_handle_ == kNoInternetHandle) {
            SetResponseStatus();
            ok = false;
            // Has to follow SetResponseStatus, which overwrites error_. If the library reported no
            // error number, the failed connect still leaves a nonzero one.
            if (error_ == 0) error_ = platform::inet::error::kNameNotResolved;
        } else {
            __SetStatus(connect_handle_);
            SetResponseStatus();
        }
        // Comes after __SetStatus, so with reporting on there is no gap in which the connection's
        // notifications have no receiver. Both outcomes pass through here.
        __DelStatusObject();
    }
    return ok;
}

bool CSession::CloseRemote() {
    if (connect_handle_ == kNoInternetHandle) return false;
    if (lStatusReport) __DelStatus(connect_handle_);
    if (platform::InternetCloseHandle(connect_handle_)) connect_handle_ = kNoInternetHandle;
    // True means that there was a connection to close. The handle is reset only when the library
    // confirms the close.
    return true;
}

bool CSession::CloseFile(const Value& handle) {
    bool ok = false;
    // Zero or a value that is not a number closes nothing and gives false.
    if (handle.IsNumber() && handle.AsInt() != 0) {
        const auto file = static_cast<InternetHandle>(handle.AsInt());
        __DelStatus(file);
        ok = platform::InternetCloseHandle(file);
        if (!ok) error_ = platform::InternetLastError();
    }
    SetResponseStatus();
    return ok;
}

bool CSession::SetResponseStatus() {
    std::uint32_t error = 0;
    std::string text;
    std::size_t length = 0;
    // On failure error_ keeps its earlier value and nothing is reported.
    if (!platform::InternetGetLastResponseInfo(error, text, kResponseCapacity, length))
        return false;
    error_ = error;
    if (text.empty()) text = "Error " + std::to_string(platform::InternetLastError());
    // Called directly, not through the registry, so this report arrives even when lStatusReport is
    // off.
    InternetStatus(__GetStatusContext(), platform::inet::kStatusResponseReceived, text,
                   static_cast<std::uint32_t>(text.size()));
    return true;
}

Value CSession::InternetStatus(std::uint32_t, std::uint32_t, std::string_view, std::uint32_t) {
    // Locking the weak pointer gives a null pointer, not an exception, when no shared_ptr owns the
    // session, for instance when it lives on the stack.
    return Value(std::static_pointer_cast<Object>(weak_from_this().lock()));
}

bool CSession::__SetStatus(InternetHandle handle) {
    if (!lStatusReport || handle == kNoInternetHandle) return false;
    std::lock_guard guard(platform::ProcessLock());
    // One entry per handle: the first session to register keeps it. The lookup and the insertion
    // share one lock, so two threads cannot both add the handle.
    if (__FindStatus(handle) != 0) return false;
    Registry().aStatusList.emplace_back(handle, this);
    // Installed after the entry exists, so the first notification already finds its receiver.
    platform::InternetSetStatusCallback(handle, &IntStatusCallback);
    return true;
}

bool CSession::__DelStatus(InternetHandle handle) {
    if (!lStatusReport) return false;
    std::lock_guard guard(platform::ProcessLock());
    const std::size_t n = __FindStatus(handle);
    if (n == 0) return false;
    auto& list = Registry().aStatusList;
    // Later entries move up by one, which changes their context numbers: with three entries,
    // removing the first turns 2 into 1.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(n - 1));
    return true;
}

std::uint32_t CSession::__GetStatusContext(InternetHandle handle) const {
    std::lock_guard guard(platform::ProcessLock());
    const std::size_t n = handle == kNoInternetHandle ? 0 : __FindStatus(handle);
    // A handle without an entry gets the number after the last one: with three entries the second
    // handle gives 2 and an unregistered one 4. The result is therefore at least 1.
    return static_cast<std::uint32_t>(n != 0 ? n : Registry().aStatusList.size() + 1);
}

void CSession::__SetStatusObject() {
    std::lock_guard guard(platform::ProcessLock());
    Registry().oStatusDefault = this;
}

void CSession::__DelStatusObject() {
    std::lock_guard guard(platform::ProcessLock());
    Registry().oStatusDefault = nullptr;
}

// ---- registration -------------------------------------------------------------------------

struct SessionRegistration {
    static bool Register() {
        return ClassDef<CSession>("CSession")
            .Factory([](Array& a) -> ObjectPtr {
                // Shared ownership is required here: InternetStatus and the __SetStatusObject and
                // __DelStatusObject methods return the session through its weak pointer.
                return std::make_shared<CSession>(Arg(a, 1), Arg(a, 2), Arg(a, 3));
            })
            .Field("cAgent", &CSession::cAgent)
            .Field("lPortGiven", &CSession::lPortGiven)
            .Field("lStatusReport", &CSession::lStatusReport)
            .Property(
                "RemoteHost", [](const CSession& s) { return Value(s.RemoteHost()); },
                [](CSession& s, const Value& v) { s.RemoteHost(v); })
            .Property(
                "Port", [](const CSession& s) { return Value(s.Port()); },
                [](CSession& s, const Value& v) { s.Port(v); })
            .Property(
                "UserName", [](const CSession& s) { return Value(s.UserName()); },
                [](CSession& s, const Value& v) { s.UserName(v); })
            .Property(
                "Password", [](const CSession& s) { return Value(s.Password()); },
                [](CSession& s, const Value& v) { s.Password(v); })
            .Property(
                "Proxy", [](const CSession& s) { return Value(s.Proxy()); },
                [](CSession& s, const Value& v) { s.Proxy(v); })
            .Property(
                "ProxyBypass", [](const CSession& s) { return Value(s.ProxyBypass()); },
                [](CSession& s, const Value& v) { s.ProxyBypass(v); })
            .Property(
                "AccessType", [](const CSession& s) { return Value(s.AccessType()); },
                [](CSession& s, const Value& v) { s.AccessType(v); })
            .Property(
                "OpenFlags", [](const CSession& s) { return Value(s.OpenFlags()); },
                [](CSession& s, const Value& v) { s.OpenFlags(v); })
            .Property(
                "Error", [](const CSession& s) { return Value(s.Error()); },
                [](CSession& s, const Value& v) { s.Error(v); })
            .Property("ErrorMsg", [](const CSession& s) { return Value(s.ErrorMsg()); })
            .Property(
                "TlsMode", [](const CSession& s) { return Value(s.TlsMode()); },
                [](CSession& s, const Value& v) { s.TlsMode(v); })
            .Property(
                "TlsVerify", [](const CSession& s) { return Value(s.TlsVerify()); },
                [](CSession& s, const Value& v) { s.TlsVerify(v); })
            .Property(
                "TlsCaFile", [](const CSession& s) { return Value(s.TlsCaFile()); },
                [](CSession& s, const Value& v) { s.TlsCaFile(v); })
            .Property(
                "TlsCaFolder", [](const CSession& s) { return Value(s.TlsCaFolder()); },
                [](CSession& s, const Value& v) { s.TlsCaFolder(v); })
            .Property("Handle", [](const CSession& s) { return Value(s.Handle()); })
            .Property("ConnectHandle", [](const CSession& s) { return Value(s.ConnectHandle()); })
            .Property("Connected", [](const CSession& s) { return Value(s.Connected()); })
            .Method("Open", [](CSession& s,
                               Array& a) { return Value(s.Open(Arg(a, 1), Arg(a, 2), Arg(a, 3))); })
            .Method(
                "ConnectRemote",
                [](CSession& s, Array& a) {
                    return Value(s.ConnectRemote(Arg(a, 1), AsUnsigned32(Arg(a, 2)),
                                                 AsUnsigned32(Arg(a, 3)), AsUnsigned32(Arg(a, 4))));
                })
            .Method("CloseRemote", [](CSession& s, Array&) { return Value(s.CloseRemote()); })
            .Method("CloseFile",
                    [](CSession& s, Array& a) { return Value(s.CloseFile(Arg(a, 1))); })
            .Method("SetResponseStatus",
                    [](CSession& s, Array&) { return Value(s.SetResponseStatus()); })
            .Method("InternetStatus",
                    [](CSession& s, Array& a) {
                        return s.InternetStatus(AsUnsigned32(Arg(a, 1)), AsUnsigned32(Arg(a, 2)),
                                                Arg(a, 3).AsString(), AsUnsigned32(Arg(a, 4)));
                    })
            .Method(
                "__SetStatus",
                [](CSession& s, Array& a) { return Value(s.__SetStatus(AsUnsigned32(Arg(a, 1)))); })
            .Method(
                "__DelStatus",
                [](CSession& s, Array& a) { return Value(s.__DelStatus(AsUnsigned32(Arg(a, 1)))); })
            .Method("__GetStatusContext",
                    [](CSession& s, Array& a) {
                        return Value(s.__GetStatusContext(AsUnsigned32(Arg(a, 1))));
                    })
            .Method("__SetStatusObject",
                    [](CSession& s, Array&) {
                        s.__SetStatusObject();
                        // The C++ method returns nothing; the registered one hands back the
                        // session itself.
                        return Value(std::static_pointer_cast<Object>(s.weak_from_this().lock()));
                    })
            .Method("__DelStatusObject",
                    [](CSession& s, Array&) {
                        s.__DelStatusObject();
                        return Value(std::static_pointer_cast<Object>(s.weak_from_this().lock()));
                    })
            .Register();
    }
};

namespace {
// Initializing this constant registers the class while the program's globals are set up.
const bool kCSessionRegistered = SessionRegistration::Register();
}  // namespace

}  // namespace tessel

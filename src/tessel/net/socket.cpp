/*
 * Carries a stream or datagram socket from opening to release, with optional TLS, and makes it
 * available to the runtime as CSocket and StdSocket. Connect, or Accept for an incoming peer, ends
 * in __SetOptions, which sizes the buffers that the stream calls rely on. Sends go through RawSend
 * and stream receives through ReceiveChunk and RawReceive, so TLS and the step deadline apply
 * beneath the line and block readers. Status decides which calls are allowed, and Error holds the
 * last failure. Progress goes through Notify to InternetStatus, which StdSocket forwards to its
 * owner. The socket library itself is started by a registered startup step.
 */
#include "tessel/net/socket.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "tessel/platform/system/system_messages.hpp"
#include "tessel/platform/system/ui.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/startup.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace wsa = platform::wsa;

namespace {

constexpr std::string_view kMultiLineTerminator = "\r\n.\r\n";
// SendLineTo refuses a longer text before it reaches the network: 1023 bytes are sent, 1024 end in
// kMessageSize.
constexpr std::size_t kDatagramSendLimit = 1023;
constexpr std::size_t kDatagramReceiveLimit = 1024;
constexpr int kDefaultBufferSize = 2500;
constexpr int kDefaultBacklog = 5;
constexpr int kLingerSeconds = 30;
constexpr int kWantedSockets = 10;

std::string HostAndPort(std::string_view host, std::uint16_t port) {
    return std::string(host) + ", port " + std::to_string(port);
}

std::uint32_t Length(std::string_view text) {
    return static_cast<std::uint32_t>(text.size());
}

}  // namespace

// A filter that is not an array, or an array without strings, leaves wanted_ empty, and Passes
// then lets each line through. Entries of other types are skipped without an error.
LineFilter::LineFilter(const Value& filter) {
    if (filter.IsArray())
        for (const Value& entry : filter.AsArray())
            if (entry.IsString()) wanted_.push_back(entry.AsString());
}

// One match is enough: the wanted texts are alternatives, and each may stand anywhere in the line,
// in upper or lower case.
bool LineFilter::Passes(std::string_view line) const {
    if (wanted_.empty()) return true;
    return std::any_of(wanted_.begin(), wanted_.end(), [line](std::string_view wanted) {
        return text::AtNoCase(wanted, line) != 0;
    });
}

// ---- construction and finalisation -------------------------------------------------------

CSocket::CSocket(const Value& socket_type, const Value& handle, const Value& initial_status) {
    // A type that is not a number, or is above 5, is ignored and nSocketType keeps its default.
    if (socket_type.IsNumber() && socket_type.AsInt() <= 5)
        nSocketType = static_cast<std::int32_t>(socket_type.AsInt());
    Handle given = platform::kInvalidSocket;
    // A handle is adopted only together with a numeric status. With one of the two missing,
    // __Start opens a new socket. A handle of 0 also counts as none, but the given status still
    // applies to the new socket.
    if (handle.IsNumber() && initial_status.IsNumber()) {
        if (handle.AsInt() != 0) given = static_cast<Handle>(handle.AsInt());
        initial_status_ = static_cast<std::int32_t>(initial_status.AsInt());
    }
    // The result is kept because AnnounceStart reports it later, once a derived constructor is
    // ready. If no socket could be opened, status_ keeps its default instead of taking the initial
    // status.
    start_ok_ = CSocket::__Start(given);
    if (start_ok_) status_ = initial_status_;
}

// Releases without an announcement, because the derived part of the object is already gone when
// this destructor runs. After Destroy, lStarted is false and nothing is left to do.
CSocket::~CSocket() {
    Finalise(false);
}

void CSocket::Destroy() {
    Finalise(true);
}

// Shared by Destroy and the destructor. Clearing lStarted at the end makes a second call harmless,
// so the handle is not closed twice.
void CSocket::Finalise(bool announce) {
    if (lStarted && hSocket != platform::kInvalidSocket) {
        // Copied first because Close resets hSocket, and the announcement below still needs the
        // old number.
        const Handle handle = hSocket;
        CSocket::Close();
        // A socket created with status 0 is not closed by Close: release its handle here.
        if (hSocket != platform::kInvalidSocket) platform::CloseSocket(hSocket);
        pRecvBuffer = {};
        pSendBuffer = {};
        if (announce) Announce(50, "Disconnecting and cleanup socket " + std::to_string(handle));
        hSocket = platform::kInvalidSocket;
    }
    lStarted = false;
}

// Kept apart from the CSocket constructor so that StdSocket can call it after storing its owner. A
// failure already shown by __Start is shown again here, since that first report was made before
// the owner was known.
void CSocket::AnnounceStart() {
    if (start_ok_)
        Announce(static_cast<std::uint32_t>(status_),
                 "Socket " + std::to_string(hSocket) + " started");
    else
        DisplayError();
}

// Takes over a valid handle as it is, or opens one of type nSocketType. lStarted is set even when
// opening fails; Finalise therefore checks the handle as well.
bool CSocket::__Start(Handle handle) {
    lStarted = true;
    if (handle != platform::kInvalidSocket) {
        hSocket = handle;
        return true;
    }
    hSocket = platform::OpenSocket(nSocketType);
    if (hSocket != platform::kInvalidSocket) return true;
    error_ = platform::LastSocketError();
    cErrorDetail = "Unable to open a new socket.";
    DisplayError();
    return false;
}

// After a failed attempt the handle may be half way through a connect: start again with a
// fresh one so that the next attempt begins clean.
void CSocket::ReplaceHandle() {
    // The TLS session belongs to the old handle, so it goes before that handle is closed. Its
    // stored failure goes too, or ErrorMsg could show the text of an earlier attempt.
    tls_.reset();
    tls_failure_ = {};
    if (hSocket != platform::kInvalidSocket) platform::CloseSocket(hSocket);
    hSocket = platform::OpenSocket(nSocketType);
    // Without a new handle the status becomes kNoSocket, which makes Connect and Close refuse.
    // Callers must set their own status before this call, or they would overwrite it.
    if (hSocket == platform::kInvalidSocket) status_ = kNoSocket;
}

// ---- properties ---------------------------------------------------------------------------

std::int32_t CSocket::Timeout(const Value& milliseconds) {
    if (milliseconds.IsNumber()) {
        timeout_ = static_cast<std::int32_t>(milliseconds.AsInt());
        if (hSocket != platform::kInvalidSocket) platform::SetSocketTimeouts(hSocket, timeout_);
    }
    return timeout_;
}

std::int32_t CSocket::TimeoutRetries(const Value& count) {
    if (count.IsNumber()) timeout_retries_ = static_cast<std::int32_t>(count.AsInt());
    return timeout_retries_;
}

std::uint32_t CSocket::Error(const Value& number) {
    if (number.IsNumber()) error_ = static_cast<std::uint32_t>(number.AsInt());
    return error_;
}

// The TLS text is used only while Error still holds the number of that TLS failure. Once another
// error replaces it, or Error is set to 0, the system text applies, with "Socket Error " and the
// number as the fallback.
std::string CSocket::ErrorMsg() const {
    if (error_ != 0 && error_ == tls_failure_.number && !tls_failure_.text.empty())
        return tls_failure_.text;
    return SystemErrorText(error_, "Socket Error " + std::to_string(error_));
}

// ---- notifications and errors -------------------------------------------------------------

Value CSocket::InternetStatus(std::uint32_t, std::uint32_t, std::string_view, std::uint32_t) {
    return true;
}

// The length is separate from the text because some callers report a different figure: SendLine
// passes the bytes sent plus 4, and several error reports pass 0. Announce covers the usual case
// where both agree.
void CSocket::Notify(std::uint32_t code, std::string_view text, std::uint32_t length) {
    InternetStatus(0, code, text, length);
}

void CSocket::Announce(std::uint32_t code, std::string_view text) {
    Notify(code, text, Length(text));
}

// Must run directly after the failed call, since it reads the last socket error, which a further
// socket call may replace. error_ is set before ErrorMsg is called because ErrorMsg reads it. The
// status becomes kFailed, so Connect and SendLineTo refuse until Disconnect sets it back to kIdle.
std::uint32_t CSocket::__SetErrorVars(std::string_view procedure, int line) {
    error_ = platform::LastSocketError();
    cErrorDetail = "Error: " + std::to_string(error_) + " -- " + std::string(procedure) +
                   " Line #" + std::to_string(line) + "\r\n" + ErrorMsg();
    status_ = kFailed;
    DisplayError();
    return error_;
}

void CSocket::DisplayError() {
    const std::string message = ErrorMsg();
    Announce(error_, message);
}

// ---- connection ---------------------------------------------------------------------------

bool CSocket::Connect(std::string_view host, std::uint16_t port) {
    if (status_ != kIdle) return false;
    Announce(20, "Connecting to Server " + HostAndPort(host, port));
    status_ = kConnecting;
    std::optional<std::uint32_t> address = platform::ParseDottedAddress(host);
    if (!address) {
        const std::string resolved = HostToAddress(host);
        if (!resolved.empty()) address = platform::ParseDottedAddress(resolved);
    }
    if (!address) {
        __SetErrorVars("Connect", __LINE__);
        return false;
    }
    pRemoteAddr = platform::MakeSocketAddress(*address, port);
    if (!__ConnectThread()) {
        DisplayError();
        return false;
    }
    Announce(21, "Connected to " + HostAndPort(host, port));
    // Must follow the successful connect: the receive methods need the buffers that are sized
    // here, and SendRaw needs the send size.
    __SetOptions();
    return true;
}

// The connect is bounded by a wait on the handle itself, so no worker outlives the attempt.
bool CSocket::__ConnectThread() {
    error_ = 0;
    const std::uint32_t result = platform::ConnectWithin(hSocket, pRemoteAddr, timeout_);
    if (result != 0) {
        error_ = result;
        // Set before ReplaceHandle, which may change it to kNoSocket when no new handle can be
        // opened. In the other order that result would be lost and a later Connect would start
        // without a socket.
        status_ = kIdle;
        ReplaceHandle();
        Announce(1, "Connection failed ");
        return false;
    }
    Announce(21, "Connected to Server ");
    status_ = kConnected;
    return true;
}

// Takes the buffer sizes from the system, or 2500 bytes when a query fails, and gives both buffers
// that length. Until this has run, ReceiveAppend and SendRaw answer with kNotConnected.
void CSocket::__SetOptions() {
    int size = 0;
    rcv_buf_size_ = platform::ReceiveBufferSize(hSocket, size) == 0 ? size : kDefaultBufferSize;
    snd_buf_size_ = platform::SendBufferSize(hSocket, size) == 0 ? size : kDefaultBufferSize;
    pRecvBuffer.assign(static_cast<std::size_t>(std::max(rcv_buf_size_, 0)), '\0');
    pSendBuffer.assign(static_cast<std::size_t>(std::max(snd_buf_size_, 0)), '\0');
    platform::SetSocketTimeouts(hSocket, timeout_);
}

bool CSocket::Disconnect() {
    if (status_ == kNoSocket || status_ == kIdle) return false;
    // The TLS closing message must go out before the shutdown, which ends sending on the handle.
    if (tls_) tls_->CloseNotify();
    const bool ok = platform::ShutdownSocket(hSocket) == 0;
    if (!ok) error_ = platform::LastSocketError();
    // The status returns to kIdle even when the shutdown reports an error; the result and Error
    // carry the failure. The handle stays open until Close.
    status_ = kIdle;
    return ok;
}

// Ends the connection first and then gives up the handle. The qualified call to Disconnect keeps
// the work in this class, also when Close runs from the destructor. With status kNoSocket it does
// nothing, which is why Finalise checks the handle again.
bool CSocket::Close() {
    if (status_ == kNoSocket) return false;
    CSocket::Disconnect();
    // The descriptor is released even when close reports an error: forget it either way.
    const int result = platform::CloseSocket(hSocket);
    hSocket = platform::kInvalidSocket;
    tls_.reset();
    tls_failure_ = {};
    if (result != 0) {
        error_ = platform::LastSocketError();
        return false;
    }
    status_ = kNoSocket;
    return true;
}

// ---- sending ------------------------------------------------------------------------------

std::int32_t CSocket::SendLine(std::string_view text, std::optional<std::string_view> announced) {
    error_ = 0;
    std::int32_t timeouts = 0;
    std::size_t sent = 0;
    while (timeouts < timeout_retries_) {
        const long count = RawSend(text.data() + sent, text.size() - sent);
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
            // A 10-byte text of which 6 bytes were taken comes round again with the remaining 4,
            // starting at sent. The time-out count carries over from one part to the next.
            if (sent < text.size() && count > 0) continue;  // the rest of a partial send
            const auto result = static_cast<std::int32_t>(sent + 4);
            Notify(31, "S: " + std::string(announced.value_or(text)),
                   static_cast<std::uint32_t>(result));
            return result;
        }
        error_ = platform::LastSocketError();
        Notify(error_, "", 0);
        if (error_ != wsa::kTimedOut) return 0;
        ++timeouts;
    }
    return timeouts > 0 ? -1 : 0;
}

// Sends in SndBufSize chunks straight from the caller's bytes. A hard error stops the send; so
// does a chunk whose time-outs are used up. Either way the result is false and Error says why.
bool CSocket::SendRaw(std::string_view bytes) {
    error_ = 0;
    if (bytes.empty()) return true;
    // The size is set by __SetOptions, so a value of 0 or less means there is no usable
    // connection. It would also give a chunk size on which the loop below cannot work.
    if (snd_buf_size_ <= 0) {
        error_ = wsa::kNotConnected;
        Notify(error_, "socket error", 0);
        return false;
    }
    const auto chunk_size = static_cast<std::size_t>(snd_buf_size_);
    // Counts over the whole call: a chunk that gets through does not set it back. With
    // TimeoutRetries at 3, three time-outs on three different chunks end the send just as three in
    // a row do.
    std::int32_t timeouts = 0;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (timeouts >= timeout_retries_) {
            error_ = wsa::kTimedOut;
            return false;
        }
        const std::size_t chunk = std::min(chunk_size, bytes.size() - offset);
        const long count = RawSend(bytes.data() + offset, chunk);
        if (count >= 0) {
            offset += static_cast<std::size_t>(count);
            continue;
        }
        error_ = platform::LastSocketError();
        if (error_ == wsa::kTimedOut) {
            Notify(error_, "socket timeout", 0);
            ++timeouts;
            continue;
        }
        // Numbers from 10000 up are announced as socket errors, lower ones as codes of the
        // operating system.
        Notify(error_, error_ < 10000 ? "server OS code" : "socket error", 0);
        return false;
    }
    return true;
}

// Sends one datagram without a connection and needs status kIdle. The result is the full text
// length, or 0 when nothing was sent. An address that cannot be found sets just the last socket
// error, while a failed send also sets Error and the status through __SetErrorVars.
std::int32_t CSocket::SendLineTo(std::string_view text, std::string_view host, std::uint16_t port) {
    if (text.empty()) return 0;
    const std::string target =
        text::Occurs(".", host) == 3 ? std::string(host) : HostToAddress(host);
    const std::optional<std::uint32_t> address = platform::ParseDottedAddress(target);
    if (!address) {
        platform::SetLastSocketError(wsa::kInvalidArgument);
        return 0;
    }
    if (status_ != kIdle) return 0;
    status_ = kConnecting;
    // Starting at -1 lets an oversized text, which is not sent at all, take the same error path as
    // a failed send.
    long count = -1;
    if (text.size() > kDatagramSendLimit)
        platform::SetLastSocketError(wsa::kMessageSize);
    else
        count = platform::SendDatagram(hSocket, text.data(), text.size(),
                                       platform::MakeSocketAddress(*address, port));
    // Reset before the check, so that the kFailed set by __SetErrorVars is not overwritten.
    status_ = kIdle;
    if (count < 0) {
        __SetErrorVars("SendLineTo", __LINE__);
        return 0;
    }
    return static_cast<std::int32_t>(text.size());
}

// ---- step deadlines -----------------------------------------------------------------------

ReceiveDeadline ReceiveDeadline::Reply(std::chrono::milliseconds budget) {
    ReceiveDeadline deadline;
    deadline.limited_ = true;
    deadline.window_ = budget;
    deadline.ends_ = Clock::now() + budget;
    return deadline;
}

ReceiveDeadline ReceiveDeadline::Transfer(std::chrono::milliseconds window,
                                          std::size_t low_speed_bytes) {
    ReceiveDeadline deadline = Reply(window);
    // At least 1, because Arrived treats 0 as the mark of a fixed deadline and would not extend
    // the window.
    deadline.low_speed_bytes_ = std::max<std::size_t>(low_speed_bytes, 1);
    return deadline;
}

// Each time the low-speed amount has arrived, a full new window starts. With an amount of 1000,
// arrivals of 600 and 500 bytes reach it: the count goes back to 0, without keeping the extra 100,
// and the end moves to now plus the window. A peer that stays slower runs out of time.
void ReceiveDeadline::Arrived(std::size_t bytes) {
    if (!limited_ || low_speed_bytes_ == 0) return;
    moved_ += bytes;
    if (moved_ < low_speed_bytes_) return;
    moved_ = 0;
    ends_ = Clock::now() + window_;
}

// No value means no limit, and 0 means the deadline has passed. Rounding up keeps the two states
// apart near the end: with 0.3 ms left the result is 1, not 0.
std::optional<std::int64_t> ReceiveDeadline::MillisecondsLeft() const {
    if (!limited_) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(ends_ - Clock::now()).count();
    return std::max<std::int64_t>(left, 0);
}

// The time that all permitted time-outs would take together: 30000 ms with 3 retries gives 90
// seconds. Negative settings count as 0, and the product is formed in 64 bits so that large
// settings do not overflow.
std::chrono::milliseconds CSocket::StepBudget() const {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(timeout_, 0)) *
                                     std::max(timeout_retries_, 0));
}

ReceiveDeadline CSocket::StepDeadline(bool transfer) const {
    // A time-out of 0 waits without limit, as the socket's own time-out option does.
    if (timeout_ <= 0) return ReceiveDeadline();
    return transfer ? ReceiveDeadline::Transfer(StepBudget(), kLowSpeedBytes)
                    : ReceiveDeadline::Reply(StepBudget());
}

// Sets one deadline over all receives that follow, until StopDeadline or another start. While it
// is limited, WithDeadline leaves it in place, so several calls can share one budget.
void CSocket::StartReplyDeadline() {
    deadline_ = StepDeadline(false);
}

void CSocket::StartTransferDeadline() {
    deadline_ = StepDeadline(true);
}

void CSocket::StopDeadline() {
    deadline_ = ReceiveDeadline();
}

bool CSocket::DeadlinePassed() const {
    const auto left = deadline_.MillisecondsLeft();
    return left && *left == 0;
}

// Runs a receive under its own limit unless the caller has already started a deadline, which then
// goes on unchanged. An own limit is removed afterwards, so checks of DeadlinePassed that concern
// it belong inside the receive.
template <class Receive>
auto CSocket::WithDeadline(ReceiveDeadline limit, Receive receive) {
    const bool own = !deadline_.Limited();
    if (own) deadline_ = limit;
    auto result = receive();
    if (own) deadline_ = ReceiveDeadline();
    return result;
}

// The single receive step under the readers of stream data. A passed deadline is reported as an
// ordinary time-out without touching the socket, so callers need no separate case for it.
long CSocket::ReceiveChunk(char* buffer, std::size_t size) {
    const auto left = deadline_.MillisecondsLeft();
    if (left && *left == 0) {
        platform::SetLastSocketError(wsa::kTimedOut);
        return -1;
    }
    // Near the deadline the receive waits only for the time that is left.
    const bool shortened = left && (timeout_ <= 0 || *left < timeout_);
    // With a time-out of 30000 ms and 1200 ms left, this receive waits 1200 ms. The value cannot
    // be 0 here, which would mean waiting without limit, because that case has returned above.
    if (shortened) platform::SetReceiveTimeout(hSocket, static_cast<int>(*left));
    const long count = RawReceive(buffer, size, shortened ? static_cast<int>(*left) : timeout_);
    if (shortened) {
        // Saved across the restoring call, which may change the last socket error that the caller
        // is about to read.
        const std::uint32_t cause = platform::LastSocketError();
        platform::SetReceiveTimeout(hSocket, timeout_);
        platform::SetLastSocketError(cause);
    }
    if (count > 0) deadline_.Arrived(static_cast<std::size_t>(count));
    return count;
}

// Appends at most the given number of bytes from one successful receive and returns how many. A
// result of 0 covers both a closed connection and a failure; Error tells them apart, being 0 when
// the peer closed.
std::size_t CSocket::ReceiveAppend(std::string& into, std::size_t most) {
    if (pRecvBuffer.empty()) {
        error_ = wsa::kNotConnected;
        return 0;
    }
    const long count = ReceiveRetrying(most);
    if (count > 0) {
        into.append(pRecvBuffer.data(), static_cast<std::size_t>(count));
        return static_cast<std::size_t>(count);
    }
    // No try at all: nothing can arrive within a budget of no retries.
    if (count < 0 && timeout_retries_ <= 0) error_ = wsa::kTimedOut;
    return 0;
}

// ---- receiving ----------------------------------------------------------------------------

// After a failed receive: a time-out is announced and counted, and once the count reaches
// TimeoutRetries Error becomes 10060; another error goes into Error and is announced. True when
// the operation may receive again.
bool CSocket::RetryAfterFailure(std::int32_t& timeouts, std::string_view timeout_text,
                                std::string_view error_text) {
    const std::uint32_t number = platform::LastSocketError();
    if (number == wsa::kTimedOut) {
        Notify(number, timeout_text, 0);
        // A passed deadline ends the operation even when time-outs remain. When only the count is
        // used up the result is still true, and the caller's own loop condition stops it.
        if (++timeouts >= timeout_retries_ || DeadlinePassed()) {
            error_ = number;
            return !DeadlinePassed();
        }
        return true;
    }
    error_ = number;
    Notify(number, error_text, 0);
    return false;
}

// Each call writes from the start of pRecvBuffer, so callers must copy or append the bytes before
// they receive again.
long CSocket::ReceiveIntoBuffer() {
    return ReceiveChunk(pRecvBuffer.data(), pRecvBuffer.size());
}

// Returns after the first bytes, without waiting to fill the buffer. 0 means that the peer closed,
// with Error cleared; -1 means that the tries were used up or another error came.
long CSocket::ReceiveRetrying(std::size_t most) {
    std::int32_t timeouts = 0;
    while (timeouts < timeout_retries_) {
        const long count = ReceiveChunk(pRecvBuffer.data(), std::min(most, pRecvBuffer.size()));
        if (count > 0) return count;
        if (count == 0) {
            error_ = 0;
            return 0;
        }
        if (!RetryAfterFailure(timeouts, "socket timeout error", "other socket error")) break;
    }
    return -1;
}

// Returns what one receive delivers and does not look for a line end, so the text may hold part of
// a line or several. On failure it is empty, and the announcement is still made.
std::string CSocket::GetLine() {
    std::string result;
    const long count = ReceiveRetrying(pRecvBuffer.size());
    if (count > 0) result.assign(pRecvBuffer.data(), static_cast<std::size_t>(count));
    Announce(41, "R: " + result);
    return result;
}

// The fixed deadline bounds the whole read, since ReceiveRaw otherwise goes on for as long as data
// keeps coming.
std::string CSocket::GetRaw() {
    return WithDeadline(StepDeadline(false), [this] { return ReceiveRaw(); });
}

std::string CSocket::ReceiveRaw() {
    std::string result;
    bool data_arrived = false;
    std::int32_t timeouts = 0;
    while (timeouts < timeout_retries_) {
        const long count = ReceiveIntoBuffer();
        if (count > 0) {
            const std::string_view chunk(pRecvBuffer.data(), static_cast<std::size_t>(count));
            Announce(40, chunk);
            result.append(chunk);
            data_arrived = true;
            continue;
        }
        // Once data has arrived, a failed receive is taken as the end of the reply and Error is 0.
        // With a time-out of 2000 ms the call thus returns about 2 seconds after the last bytes on
        // a connection that stays open.
        if (count == 0 || data_arrived) {  // closed, or the peer paused after its data
            // A peer that never pauses is cut off by the deadline: that is no pause.
            error_ = count < 0 && DeadlinePassed() ? wsa::kTimedOut : 0;
            break;
        }
        if (!RetryAfterFailure(timeouts, "socket timeout", "socket error")) break;
    }
    Announce(41, std::to_string(result.size()) + " bytes received");
    return result;
}

// Collects up to the terminator CR LF "." CR LF in a block of the given size (its last byte
// reserved); every byte received is kept, NUL bytes included.
std::string CSocket::GetMultiLineResponse(std::int32_t largest_size) {
    return WithDeadline(StepDeadline(true),
                        [this, largest_size] { return ReceiveMultiLine(largest_size); });
}

std::string CSocket::ReceiveMultiLine(std::int32_t largest_size) {
    // A size of 1024 leaves room for 1023 bytes. A size of 1 or less gives 0, and the result is
    // empty without a receive.
    const std::size_t capacity = largest_size > 1 ? static_cast<std::size_t>(largest_size) - 1 : 0;
    std::string collected;
    collected.reserve(capacity);
    std::vector<char> scratch(static_cast<std::size_t>(std::max(rcv_buf_size_, 0)));
    std::int32_t timeouts = 0;
    while (timeouts < timeout_retries_ && collected.size() < capacity) {
        // Never asks for more than still fits, so bytes beyond the capacity are not taken from the
        // connection and remain for the next call.
        const std::size_t room = std::min(scratch.size(), capacity - collected.size());
        const long count = ReceiveChunk(scratch.data(), room);
        if (count > 0) {
            collected.append(scratch.data(), static_cast<std::size_t>(count));
            // Tested on all the collected text, not on the new chunk, so a terminator split over
            // two receives is found. It must be the last thing received to end the loop, and it
            // stays in the result.
            if (collected.ends_with(kMultiLineTerminator)) {
                error_ = 0;
                break;
            }
            continue;
        }
        if (count == 0) {
            error_ = 0;
            break;
        }
        if (!RetryAfterFailure(timeouts, "socket timeout", "socket error")) break;
    }
    return collected;
}

Array CSocket::GetLines(const Value& filter) {
    return WithDeadline(StepDeadline(true),
                        [this, &filter] { return ReceiveLines(filter); });
}

Array CSocket::ReceiveLines(const Value& filter) {
    Announce(40, "Receiving raw data response by lines");
    const LineFilter wanted(filter);
    std::string pending;
    Array lines;
    const auto take = [&](std::string_view line) {
        // Announced before the filter is applied, so the listener also hears of lines that are
        // left out of the result.
        Announce(40, line);
        if (wanted.Passes(line)) lines.emplace_back(std::string(line));
    };
    std::int32_t failures = 0;
    bool ended = false;
    while (!ended && failures < timeout_retries_) {
        const long count = ReceiveIntoBuffer();
        if (count == 0) {
            error_ = 0;
            // A last line without its line end still counts when the peer closes.
            if (!pending.empty()) take(pending);
            break;
        }
        if (count < 0) {
            error_ = platform::LastSocketError();
            Notify(error_, "0 bytes received", 16);
            // Counts failures in a row, whatever their kind, since arriving data sets the count
            // back to 0. The deadline check is what bounds a peer that sends a little between
            // failures.
            ++failures;
            if (DeadlinePassed()) break;
            continue;
        }
        failures = 0;
        // Only the new bytes (and the CR before them) can complete a line.
        const std::size_t from = pending.empty() ? 0 : pending.size() - 1;
        pending.append(pRecvBuffer.data(), static_cast<std::size_t>(count));
        std::string_view rest(pending);
        // If pending ended in "abc" and CR, the search starts at that CR and finds the pair as
        // soon as LF arrives. Later rounds search from the start of rest, where the taken lines
        // have already been removed.
        for (std::size_t end = rest.find(text::kCRLF, from); end != std::string_view::npos;
             end = rest.find(text::kCRLF)) {
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end + text::kCRLF.size());
            // A lone "." ends the response only when nothing follows it in the received bytes;
            // otherwise it is taken as a normal line. The closing "." is neither announced nor
            // returned.
            if (line == "." && rest.empty()) {
                ended = true;
                break;
            }
            take(line);
        }
        // Removes the taken lines in one step and keeps the unfinished one. After "ab", CR LF and
        // "cd", rest is "cd" and 4 bytes go. It has to wait until the loop is done, because rest
        // points into pending.
        pending.erase(0, pending.size() - rest.size());
    }
    Announce(41, std::to_string(lines.size()) + " lines received");
    return lines;
}

std::string CSocket::GetLineFrom(std::string& sender, std::uint16_t& port) {
    // A socket that only exchanges datagrams does not pass through Connect and __SetOptions, so
    // the time-outs are applied here.
    platform::SetSocketTimeouts(hSocket, timeout_);
    char datagram[kDatagramReceiveLimit];
    platform::SocketAddress from{};
    const long count = platform::ReceiveDatagram(hSocket, datagram, sizeof datagram, from);
    if (count < 0) {
        __SetErrorVars("GetLineFrom", __LINE__);
        return {};
    }
    // Sender and port are written after a successful receive; on failure the caller's variables
    // keep their values.
    sender = platform::FormatDottedAddress(platform::AddressValue(from));
    port = platform::AddressPort(from);
    return std::string(datagram, static_cast<std::size_t>(count));
}

// ---- TLS and the raw send and receive ------------------------------------------------------

bool CSocket::StartTls(const platform::TlsTrustSettings& trust, std::string_view host) {
    error_ = 0;
    if (status_ != kConnected || tls_) {
        error_ = tls_ ? platform::wsa::kAlreadyConnected : platform::wsa::kNotConnected;
        return false;
    }
    // The whole handshake shares one budget, with at least one try counted. The product is formed
    // in 64 bits and then capped, because the session takes an int.
    const std::int64_t budget =
        static_cast<std::int64_t>(std::max(timeout_, 0)) * std::max(timeout_retries_, 1);
    tls_ = platform::TlsSession::Start(hSocket, trust, host,
                                       static_cast<int>(std::min<std::int64_t>(budget, INT32_MAX)),
                                       tls_failure_);
    if (tls_) return true;
    error_ = tls_failure_.number;
    Announce(error_, tls_failure_.text);
    return false;
}

std::string CSocket::TlsProtocol() const {
    return tls_ ? tls_->ProtocolName() : std::string();
}

long CSocket::RawSend(const char* data, std::size_t size) {
    if (!tls_) return platform::SendBytes(hSocket, data, size);
    const long sent = tls_->Send(data, size);
    // Time-outs are not stored because the callers handle them by trying again. Other failures are
    // kept so that ErrorMsg can show the TLS text when Error has the same number.
    if (sent < 0 && tls_->LastFailure().number != platform::wsa::kTimedOut)
        tls_failure_ = tls_->LastFailure();
    return sent;
}

// Without TLS wait_ms has no effect: the wait is the receive time-out set on the handle, which
// ReceiveChunk adjusts beforehand. That is why ReceiveChunk both sets the option and passes the
// value.
long CSocket::RawReceive(char* buffer, std::size_t size, int wait_ms) {
    if (!tls_) return platform::ReceiveBytes(hSocket, buffer, size);
    // Under TLS the wait bounds the whole receive, a record that trickles in included.
    const long got = tls_->Receive(buffer, size, wait_ms > 0 ? wait_ms : -1);
    if (got < 0 && tls_->LastFailure().number != platform::wsa::kTimedOut)
        tls_failure_ = tls_->LastFailure();
    return got;
}

// ---- server side --------------------------------------------------------------------------

bool CSocket::Bind(std::uint16_t port, std::string_view address, std::uint16_t family) {
    std::uint32_t local = 0;  // any local address
    if (!address.empty()) {
        const std::optional<std::uint32_t> parsed = platform::ParseDottedAddress(address);
        if (!parsed) {
            platform::SetLastSocketError(wsa::kInvalidArgument);
            __SetErrorVars("Bind", __LINE__);
            return false;
        }
        local = *parsed;
    }
    platform::SocketAddress block = platform::MakeSocketAddress(local, port);
    // Puts the caller's family in the first two bytes of the address block, in the machine's byte
    // order, over the one MakeSocketAddress wrote.
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&family), 2, block.begin());
    if (platform::BindSocket(hSocket, block) != 0) {
        __SetErrorVars("Bind", __LINE__);
        return false;
    }
    return true;
}

bool CSocket::Listen(std::int32_t backlog) {
    // Only 0 selects the default of 5; other values go to the system as they are.
    if (platform::ListenSocket(hSocket, backlog == 0 ? kDefaultBacklog : backlog) != 0) {
        __SetErrorVars("Listen", __LINE__);
        return false;
    }
    status_ = kListening;
    return true;
}

std::shared_ptr<CSocket> CSocket::Accept() {
    const Handle accepted = platform::AcceptSocket(hSocket);
    if (accepted == platform::kInvalidSocket) {
        // No waiting connection on a non-blocking socket is a normal answer: the result is null,
        // and Error and the status stay untouched.
        if (platform::LastSocketError() != wsa::kWouldBlock) __SetErrorVars("Accept", __LINE__);
        return nullptr;
    }
    // Passing both handle and status makes the constructor adopt the accepted handle instead of
    // opening one. The new object starts with its own default time-outs, not those of the
    // listener.
    auto socket = std::make_shared<CSocket>(nSocketType, accepted, kConnected);
    // Does for an accepted socket what Connect does for an outgoing one; without it the buffers
    // would not be sized.
    socket->__SetOptions();
    return socket;
}

bool CSocket::GetSockName(std::string& address, std::uint16_t& port) {
    return NameOfEnd(platform::LocalAddress, address, port);
}

bool CSocket::GetPeerName(std::string& address, std::uint16_t& port) {
    return NameOfEnd(platform::PeerAddress, address, port);
}

// Serves both ends through the query function passed in. A failure sets Error but leaves the
// status, the address and the port alone, so asking for a name does not disturb the connection.
bool CSocket::NameOfEnd(int (*query)(Handle, platform::SocketAddress&), std::string& address,
                        std::uint16_t& port) {
    platform::SocketAddress block{};
    if (query(hSocket, block) != 0) {
        error_ = platform::LastSocketError();
        return false;
    }
    address = platform::FormatDottedAddress(platform::AddressValue(block));
    port = platform::AddressPort(block);
    return true;
}

// Makes closing wait up to 30 seconds for data that has not been sent yet.
void CSocket::__Linger() {
    if (platform::SetLinger(hSocket, true, kLingerSeconds) != 0)
        __SetErrorVars("__Linger", __LINE__);
}

// ---- StdSocket ----------------------------------------------------------------------------

StdSocket::StdSocket(const Value& owner, const Value& socket_type, const Value& handle,
                     const Value& initial_status)
    : CSocket(socket_type, handle, initial_status) {
    // Stored before AnnounceStart, so that the first notification can already reach the owner.
    if (owner.IsObject()) oOwner = owner.AsObject();
    AnnounceStart();
}

Value StdSocket::InternetStatus(std::uint32_t context, std::uint32_t code, std::string_view text,
                                std::uint32_t length) {
    // The owner is not kept alive by the socket. If it is gone, or none was given, the
    // notification is dropped without an error.
    if (const ObjectPtr owner = oOwner.lock())
        Send(owner, "InternetStatus", {context, code, std::string(text), length});
    // Returns the socket itself. During construction no shared pointer manages it yet, so the
    // result is then an empty reference.
    return Value(weak_from_this().lock());
}

// ---- the socket library -------------------------------------------------------------------

bool WinSockInit() {
    constexpr std::string_view kCaption = "Socket ERROR";
    platform::SocketLibraryInfo info;
    const std::uint32_t result = platform::SocketLibraryStartup(1, 1, info);
    if (result != 0) {
        std::string_view text = "Unreconized error.";
        if (result == wsa::kSystemNotReady) text = "System not ready.";
        if (result == wsa::kVersionNotSupported) text = "Version not supported.";
        if (result == wsa::kInvalidArgument) text = "Invalid version.";
        platform::MessageBox(text, kCaption);
        return false;
    }
    if (info.major != 1 || info.minor != 1) {
        platform::MessageBox(
            "Unable to initialize winsock DLL. Wrong version, wanted 1.1, current " +
                std::to_string(info.major) + "." + std::to_string(info.minor),
            kCaption);
        return false;
    }
    if (info.max_sockets < kWantedSockets) {
        platform::MessageBox("Not enough available sockets. Wanted " +
                                 std::to_string(kWantedSockets) + ", only " +
                                 std::to_string(info.max_sockets) + " available.",
                             kCaption);
        return false;
    }
    return true;
}

void WinSockCleanup() {
    // A blocking call still in progress prevents the cleanup, so it is cancelled and the cleanup
    // is tried once more.
    if (platform::SocketLibraryCleanup() == wsa::kInProgress) {
        platform::CancelBlockingCall();
        platform::SocketLibraryCleanup();
    }
}

// An empty name resolves to nothing, and says so through the last socket error like any other
// name that cannot be resolved.
std::string HostToAddress(std::string_view name) {
    return platform::ResolveHostName(name);
}

namespace {

void StartSocketLibrary() {
    // The cleanup is registered only after a successful start, so it does not run for a library
    // that was refused.
    if (WinSockInit()) std::atexit(WinSockCleanup);
    platform::ProcessLock();
}

// The constant exists for the effect of its initialiser, which registers the step while static
// objects are set up. The library is not started at that moment.
const bool kSocketLibraryStep =
    RegisterStartupStep(StartupRank::SocketLibrary, "socket library", StartSocketLibrary);

// ---- registration -------------------------------------------------------------------------

std::uint16_t PortArg(const Array& args, std::size_t n) {
    return static_cast<std::uint16_t>(Arg(args, n).AsInt());
}

// Writes a by-reference result back into the caller's argument array.
void SetArg(Array& args, std::size_t n, Value value) {
    // A caller may pass fewer arguments than there are results; the array then grows to hold
    // number n.
    if (args.size() < n) args.resize(n);
    args[n - 1] = std::move(value);
}

template <class Query>
Value AddressQuery(Array& args, Query query) {
    std::string address;
    std::uint16_t port = 0;
    const bool ok = query(address, port);
    // Both values are written back even when the query fails; the caller then finds an empty
    // address and port 0 beside the false result.
    SetArg(args, 1, address);
    SetArg(args, 2, port);
    return ok;
}

// Connects the runtime's names to the C++ members. The lambdas convert the arguments, and results
// by reference go back through SetArg. The members given by Property with a getter alone, such as
// Status, cannot be set from the runtime.
const bool kCSocketRegistered =
    ClassDef<CSocket>("CSocket")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<CSocket>(Arg(a, 1), Arg(a, 2), Arg(a, 3));
        })
        .Field("hSocket", &CSocket::hSocket)
        .Field("nSocketType", &CSocket::nSocketType)
        .Field("lStarted", &CSocket::lStarted)
        .Field("cErrorDetail", &CSocket::cErrorDetail)
        .Property("pRemoteAddr",
                  [](const CSocket& s) {
                      return Value(std::string(s.pRemoteAddr.begin(), s.pRemoteAddr.end()));
                  })
        .Property(
            "Timeout", [](const CSocket& s) { return Value(s.Timeout()); },
            [](CSocket& s, const Value& v) { s.Timeout(v); })
        .Property(
            "TimeoutRetries", [](const CSocket& s) { return Value(s.TimeoutRetries()); },
            [](CSocket& s, const Value& v) { s.TimeoutRetries(v); })
        .Property(
            "Error", [](const CSocket& s) { return Value(s.Error()); },
            [](CSocket& s, const Value& v) { s.Error(v); })
        .Property("ErrorMsg", [](const CSocket& s) { return Value(s.ErrorMsg()); })
        .Property("Status", [](const CSocket& s) { return Value(s.Status()); })
        .Property("RcvBufSize", [](const CSocket& s) { return Value(s.RcvBufSize()); })
        .Property("SndBufSize", [](const CSocket& s) { return Value(s.SndBufSize()); })
        .Method("Connect",
                [](CSocket& s, Array& a) {
                    return Value(s.Connect(Arg(a, 1).AsString(), PortArg(a, 2)));
                })
        .Method("Disconnect", [](CSocket& s, Array&) { return Value(s.Disconnect()); })
        .Method("Close", [](CSocket& s, Array&) { return Value(s.Close()); })
        .Method("Destroy",
                [](CSocket& s, Array&) {
                    s.Destroy();
                    return Value();
                })
        .Method("Bind",
                [](CSocket& s, Array& a) {
                    // A family that is missing or not a number becomes the Internet family.
                    const Value& family = Arg(a, 3);
                    return Value(s.Bind(PortArg(a, 1), Arg(a, 2).AsString(),
                                        family.IsNumber()
                                            ? static_cast<std::uint16_t>(family.AsInt())
                                            : std::uint16_t{platform::kAddressFamilyInet}));
                })
        .Method("Listen",
                [](CSocket& s, Array& a) {
                    return Value(s.Listen(static_cast<std::int32_t>(Arg(a, 1).AsInt())));
                })
        .Method("Accept", [](CSocket& s, Array&) { return Value(s.Accept()); })
        .Method("GetSockName",
                [](CSocket& s, Array& a) {
                    return AddressQuery(a, [&s](std::string& address, std::uint16_t& port) {
                        return s.GetSockName(address, port);
                    });
                })
        .Method("GetPeerName",
                [](CSocket& s, Array& a) {
                    return AddressQuery(a, [&s](std::string& address, std::uint16_t& port) {
                        return s.GetPeerName(address, port);
                    });
                })
        .Method("__Linger",
                [](CSocket& s, Array&) {
                    s.__Linger();
                    return Value();
                })
        .Method("SendLine",
                [](CSocket& s, Array& a) { return Value(s.SendLine(Arg(a, 1).AsString())); })
        .Method("SendRaw",
                [](CSocket& s, Array& a) {
                    std::string_view bytes = Arg(a, 1).AsString();
                    // The optional second argument limits the length. A negative one counts as 0,
                    // which sends nothing and returns true, and one beyond the end sends the whole
                    // text.
                    if (Arg(a, 2).IsNumber())
                        bytes = bytes.substr(0, static_cast<std::size_t>(
                                                    std::max<std::int64_t>(Arg(a, 2).AsInt(), 0)));
                    return Value(s.SendRaw(bytes));
                })
        .Method("SendLineTo",
                [](CSocket& s, Array& a) {
                    return Value(
                        s.SendLineTo(Arg(a, 1).AsString(), Arg(a, 2).AsString(), PortArg(a, 3)));
                })
        .Method("GetLine", [](CSocket& s, Array&) { return Value(s.GetLine()); })
        .Method("GetRaw", [](CSocket& s, Array&) { return Value(s.GetRaw()); })
        .Method(
            "GetMultiLineResponse",
            [](CSocket& s, Array& a) {
                return Value(s.GetMultiLineResponse(static_cast<std::int32_t>(Arg(a, 1).AsInt())));
            })
        .Method("GetLines", [](CSocket& s, Array& a) { return Value(s.GetLines(Arg(a, 1))); })
        .Method("GetLineFrom",
                [](CSocket& s, Array& a) {
                    std::string sender;
                    std::uint16_t port = 0;
                    std::string data = s.GetLineFrom(sender, port);
                    // Written back in either case: after a failed receive the arguments become an
                    // empty sender and port 0.
                    SetArg(a, 1, sender);
                    SetArg(a, 2, port);
                    return Value(std::move(data));
                })
        .Method("InternetStatus",
                [](CSocket& s, Array& a) {
                    return s.InternetStatus(static_cast<std::uint32_t>(Arg(a, 1).AsInt()),
                                            static_cast<std::uint32_t>(Arg(a, 2).AsInt()),
                                            Arg(a, 3).AsString(),
                                            static_cast<std::uint32_t>(Arg(a, 4).AsInt()));
                })
        .Register();

// Naming CSocket as the parent class ties StdSocket to the entries registered above, so only the
// factory, with the owner as its first argument, and oOwner are added here.
const bool kStdSocketRegistered =
    ClassDef<StdSocket>("StdSocket", "CSocket")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<StdSocket>(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4));
        })
        .Property("oOwner", [](const StdSocket& s) { return Value(s.oOwner.lock()); })
        .Register();

}  // namespace

}  // namespace tessel

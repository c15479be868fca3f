#pragma once
// CImap: the mailbox operations of CPop over IMAP. Logs on with LOGIN, selects a mailbox,
// counts its messages with STATUS, fetches sizes, headers and texts with FETCH, flags messages
// deleted with STORE and ends with LOGOUT. Every command carries a numeric tag; a reply is
// read up to the tagged completion line and succeeds when that line is the tagged OK.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/mail/pop.hpp"

namespace tessel {

class CImap : public CPop {
  public:
    static constexpr std::int32_t kStateLoggedOff = 0;
    static constexpr std::uint16_t kImapPort = 143;

    // Always port 143; the mailbox is "inbox".
    explicit CImap(const Value& host = {}, const Value& user = {}, const Value& password = {});

    // Tag counter: increased before each tagged command, so the first tag is 1001.
    std::int32_t nTag = 1000;

    // The mailbox name. Before Logon the setter only stores the name (empty included); once
    // logged on it selects the mailbox and keeps the name only when the server accepts it.
    // After a refusal the old mailbox is selected again; when that fails too, none is held.
    const std::string& Mailbox() const { return mailbox_; }
    const std::string& Mailbox(const Value& name);

    // LOGIN (or AUTHENTICATE PLAIN or XOAUTH2 when AuthMechanism says so), then SELECT of
    // Mailbox when it is not empty.
    bool Logon(const Value& user = {}, const Value& password = {}) override;
    // Sends the command text (with its own line end) behind the next tag.
    bool SendRemote(const Value& text) override;
    // The next tag and a space; increases nTag.
    std::string GetPrefix();
    // A tagged command without its line end: send, read, judge. False when not logged on or
    // when the command is empty.
    bool ClientCommand(const Value& command = {});
    // Reads up to the tagged completion line of the command just sent (literals by their
    // length) into ReplyString; true when that line came.
    bool RecvRemote() override;
    // True when the last line of the reply is the current tag followed by " OK".
    bool CheckReply() override;
    // STATUS (MESSAGES), then one size fetch per message for TotalBytes, up to the first that
    // fails. The reply text, or false when the command could not be sent.
    Value GetStatus() override;
    // Fetches header and text and decodes them into a new Email; false (Email unchanged) when
    // the header is empty or either fetch fails.
    bool GetMail(const Value& number) override;
    // The whole message (RFC822, which is the header and the text GetMail fetches one after
    // the other) into `message`; false when the fetch fails. The data is taken out of
    // ReplyString, which keeps the rest of the reply.
    bool GetRawMail(const Value& number, std::string& message) override;
    // The same fetch with the literal's bytes handed to `sink` as they arrive; ReplyString
    // keeps the reply's lines without them.
    bool StreamRawMail(const Value& number, const RawSink& sink) override;
    // Flags the message \Deleted (no EXPUNGE).
    bool DeleteMail(const Value& number) override;
    // LOGOUT; closes the socket when the server confirms.
    bool Disconnect() override;

    // One piece of a command line: where a literal is sent, the client waits for the server's
    // go-ahead before the next piece. `announced` is what the notification shows instead.
    struct CommandPiece {
        std::string line;
        std::optional<std::string> announced;
    };
    using Command = std::vector<CommandPiece>;

  protected:
    std::uint32_t __GetSize(const Value& number);
    std::string __GetHeader(const Value& number);
    std::string __GetBody(const Value& number);
    // The text between `start` and `end` (both found without regard to case): empty without
    // `start`, the whole rest without `end`.
    std::string __FetchToken(std::string_view text, std::string_view start,
                             std::string_view end) const;
    // The data of a FETCH reply: the bytes of its literal.
    std::string __FetchExtract(std::string_view text) const;

    // Sends a command behind the next tag, piece by piece.
    bool SendCommand(const Command& command);
    // Send, read and judge a command, once logged on.
    bool RunCommand(const Command& command);

    // STARTTLS after the greeting: CAPABILITY must offer it, the server must accept it, then
    // TLS starts and CAPABILITY is asked again.
    bool StartTlsAfterGreeting(std::string_view target_host) override;
    // CAPABILITY: its untagged lines into Capabilities.
    bool AskCapabilities() override;

  private:
    // Where the data of a reply's first literal lies in the reply text.
    struct DataSpan {
        std::size_t start = 0;
        std::size_t length = 0;
    };
    static std::optional<DataSpan> LiteralSpan(std::string_view text);
    // Header and text, fetched one after the other, joined into `message`; false when the
    // header is empty or either fetch fails.
    bool FetchHeaderAndText(const Value& number, std::string& message);
    // `prefix` and the data of the reply's literal (or its text between the FETCH line and the
    // tagged line) into `message`; ReplyString keeps the reply without the data.
    bool TakeFetchedData(std::string_view prefix, std::string& message);
    static constexpr std::size_t kRoomAfterLiteral = 64 * 1024;
    // Hands the literal of `length` bytes that starts at `start` in `reply` to the literal
    // sink as it arrives; `reply` keeps what comes after it. False when it did not come whole
    // or the sink refused a piece (`reply` is then the reason).
    bool StreamLiteral(std::string& reply, std::size_t start, std::size_t length);
    // While set, the first literal of a reply goes here instead of into ReplyString.
    const RawSink* literal_sink_ = nullptr;
    bool literal_streamed_ = false;
    // AUTHENTICATE with the mechanism's response after the go-ahead; XOAUTH2's challenge is
    // answered with an empty line.
    bool Authenticate(std::string_view mechanism, std::string response);
    // Reads up to the tagged line, or with `continuation` up to the server's "+" go-ahead.
    bool ReadTaggedReply(bool continuation);
    // RFC822.SIZE of one message; nothing when the fetch failed.
    std::optional<std::uint32_t> FetchSize(const Value& number);
    void SelectAgainAfterRefusal();
    // The data of one FETCH item; nothing when the fetch failed.
    std::optional<std::string> FetchData(const Value& number, std::string_view item);

    std::string mailbox_ = "inbox";

    static const bool kRegistered;
};

}  // namespace tessel

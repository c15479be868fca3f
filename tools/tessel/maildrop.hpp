#pragma once
// The demo mail drop: an SMTP receiver and a POP3 and an IMAP server over one in-memory
// mailbox, on 127.0.0.1 ports chosen by the system, each served by one thread of its own.
// It exists so that `tessel demo` can show the clients working without a real mail server;
// it is not a mail server: it keeps nothing on disk and delivers every message to one box.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel::demo {

// IMAP system flags of a stored message.
enum MessageFlag : std::uint8_t {
    kFlagSeen = 1,
    kFlagAnswered = 2,
    kFlagFlagged = 4,
    kFlagDeleted = 8,
    kFlagDraft = 16,
};

struct StoredMessage {
    std::uint32_t uid = 0;
    std::shared_ptr<const std::string> text;  // the message exactly as received
    std::uint8_t flags = 0;
};

// The one mailbox all three servers share. Thread-safe; positions are 1-based, in arrival order.
class Mailbox {
  public:
    Mailbox();

    std::uint32_t Add(std::string text);
    std::vector<StoredMessage> Messages() const;
    std::size_t Count() const;
    std::optional<StoredMessage> At(std::size_t position) const;

    // Removes the messages with these uids (those already gone are passed over).
    void Remove(const std::vector<std::uint32_t>& uids);
    // Changes the flags of the message at `position`: adds, removes or replaces `flags`.
    enum class FlagChange { kAdd, kRemove, kReplace };
    std::optional<std::uint8_t> ChangeFlags(std::size_t position, FlagChange change,
                                            std::uint8_t flags);
    // Removes every message flagged deleted; returns their positions from the last to the
    // first, so that each stays valid after the removals before it.
    std::vector<std::size_t> Expunge();

    std::uint32_t UidValidity() const { return uid_validity_; }
    std::uint32_t UidNext() const;

  private:
    mutable std::mutex mutex_;
    std::vector<StoredMessage> messages_;
    std::uint32_t next_uid_ = 1;
    std::uint32_t uid_validity_;
};

struct MailDropConfig {
    std::string user = "demo";
    // Empty: a random password is made for this run (see MailDrop::Password).
    std::string password;
    // MAIL FROM is refused until AUTH LOGIN has succeeded.
    bool require_auth = true;
    std::size_t max_message_bytes = 16u << 20;
    std::size_t max_connections_per_server = 8;
    // A connection that sends nothing for this long is closed.
    int idle_timeout_ms = 60000;
};

class MailDrop {
  public:
    // Binds the three servers and starts their threads; throws std::system_error when a socket
    // cannot be set up.
    explicit MailDrop(MailDropConfig config = {});
    // Stops the threads and closes every connection.
    ~MailDrop();
    MailDrop(const MailDrop&) = delete;
    MailDrop& operator=(const MailDrop&) = delete;

    static constexpr const char* kHost = "127.0.0.1";
    std::uint16_t SmtpPort() const;
    std::uint16_t PopPort() const;
    std::uint16_t ImapPort() const;

    const std::string& User() const;
    const std::string& Password() const;

    Mailbox& Box();

  private:
    struct Servers;
    std::shared_ptr<const MailDropConfig> config_;
    std::shared_ptr<Mailbox> mailbox_;
    std::unique_ptr<Servers> servers_;
};

}  // namespace tessel::demo

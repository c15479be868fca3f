/*
 * Runs the demo mail server in the test process and talks to its SMTP, POP3 and IMAP ports over
 * real loopback sockets. RawClient sends exact bytes and splits the replies into lines or
 * literals, so the tests can compare what goes over the wire. The three protocols share one
 * mailbox: a message accepted over SMTP or added directly through Box() can be read over POP3 or
 * IMAP, and the tests look into the box to see when it changes. Commands within a session must
 * keep their order, because the server's answers depend on the logon, envelope or selected mailbox
 * reached so far.
 */
#include "maildrop.hpp"

#include "text_conv.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessel::demo {
namespace {

using tool::Base64OneLine;

// A raw loopback connection that reads with a time-out, so a wrong server never hangs a test.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Five seconds for each receive; a server that stays silent makes the read fail instead of
        // blocking the test run.
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }

    void Send(std::string_view bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole test program. A failed ASSERT_EQ leaves only Send, not the
        // test that called it.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything up to and including `terminator` (an empty text on time-out or close).
    std::string ReadUntil(std::string_view terminator) {
        // One receive may bring part of a line or several lines. Bytes after the terminator stay
        // in pending_ for the next call, and on a time-out the incomplete text stays there too.
        for (;;) {
            if (const auto at = pending_.find(terminator); at != std::string::npos) {
                auto result = pending_.substr(0, at + terminator.size());
                pending_.erase(0, at + terminator.size());
                return result;
            }
            char buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::string ReadLine() { return ReadUntil("\r\n"); }
    // What one receive returns.
    std::string ReceiveOnce() {
        // This goes straight to the socket and ignores pending_, so earlier replies must have been
        // read to their end before it is called.
        char buffer[65536];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    std::string Ask(std::string_view line) {
        // Only one line is taken. For a command with a longer reply the rest would stay in
        // pending_ and be mistaken for the answer to the next command, so those use Send and
        // ReadUntil.
        Send(line);
        return ReadLine();
    }
    // An IMAP reply: every line up to the tagged one.
    std::string AskTagged(std::string_view tag, std::string_view command) {
        Send(std::string(tag) + " " + std::string(command) + "\r\n");
        std::string reply;
        for (;;) {
            auto line = ReadLine();
            if (line.empty()) return reply;
            reply += line;
            if (line.starts_with(std::string(tag) + " ")) return reply;
            // A line that ends in "{14}" announces a literal of 14 bytes right after its line
            // break; stoul reads the digits and stops at the brace. The literal is taken by
            // length, so message lines inside it are never examined as reply lines, whatever they
            // contain.
            if (const auto open = line.rfind('{');
                open != std::string::npos && line.ends_with("}\r\n")) {
                const auto size = std::stoul(line.substr(open + 1));
                while (pending_.size() < size) {
                    char buffer[4096];
                    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
                    if (n <= 0) return reply;
                    pending_.append(buffer, static_cast<std::size_t>(n));
                }
                reply += pending_.substr(0, size);
                pending_.erase(0, size);
            }
        }
    }
    // True when the server has closed the connection.
    bool Closed() {
        char byte;
        // Zero means an orderly close by the peer. A time-out gives -1 and an unread byte gives 1,
        // so both count as not closed; read all expected replies first.
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

  private:
    int fd_;
    bool connected_ = false;
    std::string pending_;
};

std::string Code(const std::string& reply) {
    // An empty reply, as after a time-out, gives an empty code, so the comparison fails without an
    // exception.
    return reply.substr(0, 3);
}

MailDropConfig SmallDrop() {
    MailDropConfig config;
    // The space in the password is deliberate test data: POP3 has to take the rest of the line as
    // the password, and IMAP needs it in quotes.
    config.password = "s3cret pw";
    config.max_message_bytes = 4096;
    return config;
}

class MailDropTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so each one gets its own servers and
    // an empty mailbox.
    MailDrop drop{SmallDrop()};

    // Logs on over SMTP with AUTH LOGIN, the user name as initial response.
    void SmtpLogon(RawClient& smtp) {
        ASSERT_EQ(Code(smtp.ReadLine()), "220");
        smtp.Send("EHLO client.test\r\n");
        // In a multi-line SMTP reply a hyphen follows the code on all lines but the last, where a
        // space follows it. Reading up to "250 " at a line start therefore stops inside the last
        // line, and the ReadLine below takes the remainder.
        const auto ehlo = smtp.ReadUntil("\r\n250 ");
        EXPECT_NE(ehlo.find("AUTH LOGIN"), std::string::npos);
        smtp.ReadLine();
        ASSERT_EQ(smtp.Ask("AUTH LOGIN " + Base64OneLine("demo") + "\r\n"), "334 UGFzc3dvcmQ6\r\n");
        ASSERT_EQ(Code(smtp.Ask(Base64OneLine("s3cret pw") + "\r\n")), "235");
    }
    void PopLogon(RawClient& pop) {
        ASSERT_EQ(pop.ReadLine().substr(0, 3), "+OK");
        ASSERT_EQ(pop.Ask("USER demo\r\n").substr(0, 3), "+OK");
        ASSERT_EQ(pop.Ask("PASS s3cret pw\r\n").substr(0, 3), "+OK");
    }
};

// Lines that begin with a period travel stuffed both ways; the stored text is the unstuffed one.
constexpr std::string_view kMessage =
    "From: a@example.test\r\nSubject: dots\r\n\r\n"
    ".leading period\r\n..two periods\r\n.\r\nbare\nLF stays\r\nlast\r\n";
// The line holding a single period becomes "..", so it cannot be mistaken for the end mark. The
// lone LF is no line end in these protocols and has to pass through unchanged.
constexpr std::string_view kStuffed =
    "From: a@example.test\r\nSubject: dots\r\n\r\n"
    "..leading period\r\n...two periods\r\n..\r\nbare\nLF stays\r\nlast\r\n";

TEST_F(MailDropTest, SmtpInPopOutIsByteExact) {
    {
        RawClient smtp(drop.SmtpPort());
        ASSERT_TRUE(smtp.Connected());
        SmtpLogon(smtp);
        EXPECT_EQ(Code(smtp.Ask("MAIL FROM:<a@example.test> SIZE=100\r\n")), "250");
        EXPECT_EQ(Code(smtp.Ask("RCPT TO:<b@example.test>\r\n")), "250");
        EXPECT_EQ(Code(smtp.Ask("RCPT TO:<c@example.test>\r\n")), "250");
        EXPECT_EQ(Code(smtp.Ask("DATA\r\n")), "354");
        // Split across writes, the end mark included, to show the line assembly.
        smtp.Send(kStuffed.substr(0, 50));
        // The first 50 bytes end inside "..leading period". This part ends with the line break of
        // the last text line plus a period, and the "\r\n" sent next completes the end mark.
        smtp.Send(std::string(kStuffed.substr(50)) + ".");
        EXPECT_EQ(Code(smtp.Ask("\r\n")), "250");
        EXPECT_EQ(Code(smtp.Ask("QUIT\r\n")), "221");
        EXPECT_TRUE(smtp.Closed());
    }
    // Two recipients were named, yet the box holds one message, not a copy for each.
    ASSERT_EQ(drop.Box().Count(), 1u);
    EXPECT_EQ(*drop.Box().Messages()[0].text, kMessage);

    RawClient pop(drop.PopPort());
    PopLogon(pop);
    // STAT, LIST and RETR report the size of the stored text, without the added periods, although
    // RETR sends the stuffed form.
    const auto size = std::to_string(kMessage.size());
    EXPECT_EQ(pop.Ask("STAT\r\n"), "+OK 1 " + size + "\r\n");
    pop.Send("LIST\r\n");
    EXPECT_EQ(pop.ReadUntil("\r\n.\r\n"), "+OK listing follows\r\n1 " + size + "\r\n.\r\n");
    pop.Send("UIDL\r\n");
    // The unique id itself is not fixed, so only the start of the entry for message 1 is checked.
    EXPECT_NE(pop.ReadUntil("\r\n.\r\n").find("\r\n1 "), std::string::npos);
    pop.Send("RETR 1\r\n");
    EXPECT_EQ(pop.ReadUntil("\r\n.\r\n"),
              "+OK " + size + " octets\r\n" + std::string(kStuffed) + ".\r\n");
    // TOP's second number counts body lines: the reply holds the header, the blank line and one
    // line of the body, stuffed as in RETR.
    pop.Send("TOP 1 1\r\n");
    EXPECT_EQ(pop.ReadUntil("\r\n.\r\n"),
              "+OK top of message follows\r\nFrom: a@example.test\r\nSubject: dots\r\n\r\n"
              "..leading period\r\n.\r\n");
    // The mark takes effect for this session at once, so RETR fails and STAT counts nothing, while
    // the shared mailbox keeps the message until QUIT.
    EXPECT_EQ(pop.Ask("DELE 1\r\n").substr(0, 3), "+OK");
    EXPECT_EQ(pop.Ask("RETR 1\r\n").substr(0, 4), "-ERR");
    EXPECT_EQ(pop.Ask("STAT\r\n"), "+OK 0 0\r\n");
    EXPECT_EQ(drop.Box().Count(), 1u) << "deletion waits for QUIT";
    EXPECT_EQ(pop.Ask("QUIT\r\n").substr(0, 3), "+OK");
    EXPECT_TRUE(pop.Closed());
    EXPECT_EQ(drop.Box().Count(), 0u);
}

TEST_F(MailDropTest, SmtpRefusesOutOfOrderAndBadCredentials) {
    RawClient smtp(drop.SmtpPort());
    ASSERT_EQ(Code(smtp.ReadLine()), "220");
    struct Case {
        std::string line;
        std::string code;
    };
    // The lines run in order over one connection, and each expected code depends on those before
    // it. The failed logon with 535 ends that exchange, so AUTH LOGIN must start again. Without a
    // user name on the AUTH line the server asks for it first, which adds one 334 step.
    const Case cases[] = {
        {"MAIL FROM:<a@example.test>\r\n", "503"},  // before HELO
        {"HELO client.test\r\n", "250"},
        {"MAIL FROM:<a@example.test>\r\n", "530"},  // before AUTH
        {"AUTH PLAIN AGRlbW8Ac2VjcmV0\r\n", "504"},
        {"AUTH LOGIN " + Base64OneLine("demo") + "\r\n", "334"},
        {Base64OneLine("wrong") + "\r\n", "535"},
        {"AUTH LOGIN\r\n", "334"},
        {"not base64!\r\n", "501"},
        {"AUTH LOGIN\r\n", "334"},
        {Base64OneLine("demo") + "\r\n", "334"},
        {Base64OneLine("s3cret pw") + "\r\n", "235"},
        {"RCPT TO:<b@example.test>\r\n", "503"},  // before MAIL
        {"DATA\r\n", "503"},
        {"MAIL FROM:a@example.test\r\n", "501"},
        {"MAIL FROM:<>\r\n", "250"},
        {"RCPT TO:<>\r\n", "501"},
        {"RCPT TO:<b@example.test>\r\n", "250"},
        {"RSET\r\n", "250"},
        {"DATA\r\n", "503"},  // RSET dropped the recipient
        {"NOOP\r\n", "250"},
        {"VRFY demo\r\n", "502"},
        {"\r\n", "500"},
    };
    for (const auto& c : cases) EXPECT_EQ(Code(smtp.Ask(c.line)), c.code) << c.line;
    EXPECT_EQ(drop.Box().Count(), 0u);
}

TEST_F(MailDropTest, SmtpRefusesTooBigMessageAndStaysUsable) {
    RawClient smtp(drop.SmtpPort());
    SmtpLogon(smtp);
    EXPECT_EQ(Code(smtp.Ask("MAIL FROM:<a@example.test>\r\n")), "250");
    EXPECT_EQ(Code(smtp.Ask("RCPT TO:<b@example.test>\r\n")), "250");
    EXPECT_EQ(Code(smtp.Ask("DATA\r\n")), "354");
    const std::string line(100, 'x');
    // Each line is 102 bytes with its line break, so 50 lines make 5100 bytes against the limit of
    // 4096, which the 41st line passes. The refusal is read only after the end mark, and the next
    // MAIL shows that no message text was left over to be taken for commands.
    for (int i = 0; i < 50; ++i) smtp.Send(line + "\r\n");
    EXPECT_EQ(Code(smtp.Ask(".\r\n")), "552");
    EXPECT_EQ(drop.Box().Count(), 0u);
    EXPECT_EQ(Code(smtp.Ask("MAIL FROM:<a@example.test>\r\n")), "250");
}

TEST_F(MailDropTest, PopRefusesWrongPasswordAndUnknownMessages) {
    // Adding straight to the box skips SMTP, so this test depends on the POP3 side alone.
    drop.Box().Add("Subject: one\r\n\r\nbody\r\n");
    RawClient pop(drop.PopPort());
    ASSERT_EQ(pop.ReadLine().substr(0, 3), "+OK");
    EXPECT_EQ(pop.Ask("STAT\r\n").substr(0, 4), "-ERR");
    EXPECT_EQ(pop.Ask("USER demo\r\n").substr(0, 3), "+OK");
    EXPECT_EQ(pop.Ask("PASS wrong\r\n").substr(0, 4), "-ERR");
    EXPECT_EQ(pop.Ask("PASS s3cret pw\r\n").substr(0, 4), "-ERR") << "USER must come again";
    EXPECT_EQ(pop.Ask("USER demo\r\n").substr(0, 3), "+OK");
    EXPECT_EQ(pop.Ask("PASS s3cret pw\r\n").substr(0, 3), "+OK");
    // Message numbers start at 1 and the box holds one message, so 0 and 2 are both out of range.
    // TOP also needs a line count.
    for (const char* command :
         {"RETR 2\r\n", "RETR 0\r\n", "RETR x\r\n", "TOP 1\r\n", "XYZZY\r\n"}) {
        EXPECT_EQ(pop.Ask(command).substr(0, 4), "-ERR") << command;
    }
    EXPECT_EQ(pop.Ask("DELE 1\r\n").substr(0, 3), "+OK");
    EXPECT_EQ(pop.Ask("DELE 1\r\n").substr(0, 4), "-ERR");
    EXPECT_EQ(pop.Ask("RSET\r\n").substr(0, 3), "+OK");
    // 12 bytes of subject, two line breaks, 4 bytes of body and a last line break make 22.
    EXPECT_EQ(pop.Ask("LIST 1\r\n"), "+OK 1 22\r\n");
    EXPECT_EQ(pop.Ask("QUIT\r\n").substr(0, 3), "+OK");
    EXPECT_TRUE(pop.Closed());
    EXPECT_EQ(drop.Box().Count(), 1u) << "RSET undid the deletion";
}

TEST_F(MailDropTest, ImapFetchesHeaderAndBodyAsLiteralsAndExpunges) {
    const std::string header = "From: a@example.test\r\nSubject: imap\r\n\r\n";
    const std::string body = ".dot line\r\nsecond\r\n";
    drop.Box().Add(header + body);
    drop.Box().Add("Subject: two\r\n\r\nx\r\n");
    RawClient imap(drop.ImapPort());
    const auto greeting = imap.ReadLine();
    EXPECT_EQ(greeting.substr(0, 4), "* OK");
    EXPECT_NE(greeting.find("demo"), std::string::npos);

    // Before the logon even a valid command gets BAD; a wrong password gets NO.
    EXPECT_NE(imap.AskTagged("1000", "SELECT inbox").find("1000 BAD"), std::string::npos);
    EXPECT_NE(imap.AskTagged("1001", "LOGIN demo wrong").find("1001 NO"), std::string::npos);
    EXPECT_NE(imap.AskTagged("1002", "LOGIN demo \"s3cret pw\"").find("1002 OK"),
              std::string::npos);
    const auto select = imap.AskTagged("1003", "SELECT inbox");
    EXPECT_NE(select.find("* 2 EXISTS\r\n"), std::string::npos);
    EXPECT_NE(select.find("1003 OK [READ-WRITE]"), std::string::npos);
    EXPECT_EQ(imap.AskTagged("1004", "STATUS inbox (MESSAGES)"),
              "* STATUS INBOX (MESSAGES 2)\r\n1004 OK STATUS completed\r\n");
    EXPECT_EQ(imap.AskTagged("1005", "fetch 1 RFC822.SIZE"),
              "* 1 FETCH (RFC822.SIZE " + std::to_string(header.size() + body.size()) +
                  ")\r\n1005 OK FETCH completed\r\n");
    EXPECT_EQ(imap.AskTagged("1006", "fetch 1 RFC822.HEADER"),
              "* 1 FETCH (RFC822.HEADER {" + std::to_string(header.size()) + "}\r\n" + header +
                  ")\r\n1006 OK FETCH completed\r\n");
    // The body starts with a period but comes back unstuffed: an IMAP literal is bounded by its
    // length, so it needs no end mark.
    EXPECT_EQ(imap.AskTagged("1007", "fetch 1 RFC822.TEXT"),
              "* 1 FETCH (RFC822.TEXT {" + std::to_string(body.size()) + "}\r\n" + body +
                  ")\r\n1007 OK FETCH completed\r\n");
    EXPECT_NE(imap.AskTagged("1008", "fetch 3 RFC822.SIZE").find("1008 BAD"), std::string::npos);
    EXPECT_NE(imap.AskTagged("1009", "fetch 1:* (UID FLAGS)").find("* 2 FETCH (UID 2 FLAGS ())"),
              std::string::npos);
    // This command adds only \Deleted. \Seen is already there from the fetch of RFC822.TEXT above,
    // which in IMAP marks a message as read; message 2 was never fetched that way and had no
    // flags.
    EXPECT_EQ(imap.AskTagged("1010", "store 1 +flags \\deleted"),
              "* 1 FETCH (FLAGS (\\Seen \\Deleted))\r\n1010 OK STORE completed\r\n");
    EXPECT_EQ(drop.Box().Count(), 2u) << "STORE only flags";
    EXPECT_EQ(imap.AskTagged("1011", "EXPUNGE"), "* 1 EXPUNGE\r\n1011 OK EXPUNGE completed\r\n");
    // With message 1 gone, the second message moves up to the first place.
    ASSERT_EQ(drop.Box().Count(), 1u);
    EXPECT_EQ(*drop.Box().Messages()[0].text, "Subject: two\r\n\r\nx\r\n");

    // EXAMINE opens the same mailbox read-only, so the STORE that worked after SELECT is now
    // refused.
    EXPECT_NE(imap.AskTagged("1012", "EXAMINE INBOX").find("1012 OK [READ-ONLY]"),
              std::string::npos);
    EXPECT_NE(imap.AskTagged("1013", "store 1 +flags \\deleted").find("1013 NO"),
              std::string::npos);
    EXPECT_NE(imap.AskTagged("1014", "SELECT Archive").find("1014 NO"), std::string::npos);
    const auto logout = imap.AskTagged("1015", "LOGOUT");
    EXPECT_EQ(logout.substr(0, 5), "* BYE");
    EXPECT_NE(logout.find("1015 OK"), std::string::npos);
    EXPECT_TRUE(imap.Closed());
}

TEST_F(MailDropTest, ImapReplyArrivesInOneReceive) {
    // The IMAP client reads each reply with a single receive.
    drop.Box().Add("Subject: s\r\n\r\nbody\r\n");
    RawClient imap(drop.ImapPort());
    imap.ReadLine();
    imap.AskTagged("1001", "LOGIN demo \"s3cret pw\"");
    imap.AskTagged("1002", "SELECT inbox");
    imap.Send("1003 fetch 1 RFC822.HEADER\r\n");
    // TCP keeps no message boundaries, so a reply sent in pieces could arrive here in part. The
    // literal is 14 bytes: 10 for "Subject: s" and two line breaks. AskTagged has read the earlier
    // replies completely, so nothing old precedes this one.
    EXPECT_EQ(
        imap.ReceiveOnce(),
        "* 1 FETCH (RFC822.HEADER {14}\r\nSubject: s\r\n\r\n)\r\n1003 OK FETCH completed\r\n");
}

TEST(MailDropLifetime, RandomPasswordAndCleanStopWithOpenConnections) {
    auto drop = std::make_unique<MailDrop>();
    EXPECT_GE(drop->Password().size(), 16u);
    // The second MailDrop runs while the first is still up, so two instances must be able to
    // listen side by side.
    EXPECT_NE(drop->Password(), MailDrop().Password());
    RawClient smtp(drop->SmtpPort());
    RawClient pop(drop->PopPort());
    RawClient imap(drop->ImapPort());
    // Reading each greeting makes sure that all three sessions are being served before the server
    // is destroyed.
    ASSERT_FALSE(smtp.ReadLine().empty());
    ASSERT_FALSE(pop.ReadLine().empty());
    ASSERT_FALSE(imap.ReadLine().empty());
    smtp.Send("HELO x\r\n");  // a session in the middle of a conversation
    // Destroying the server must end open sessions by itself, without waiting for the clients to
    // quit. Closed is not asked of smtp, because the answer to HELO may still be unread there and
    // would count as data.
    drop.reset();
    EXPECT_TRUE(pop.Closed());
    EXPECT_TRUE(imap.Closed());
}

TEST(MailDropLimits, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
    MailDropConfig config;
    config.max_connections_per_server = 1;
    MailDrop drop{config};
    auto first = std::make_unique<RawClient>(drop.PopPort());
    ASSERT_FALSE(first->ReadLine().empty());
    RawClient second(drop.PopPort());  // queued by the kernel, not yet served
    EXPECT_TRUE(second.Connected());
    // QUIT ends the only session allowed at a time. The second client's greeting can come only
    // after that, and must arrive within the receive time-out.
    first->Ask("QUIT\r\n");
    first.reset();
    EXPECT_EQ(second.ReadLine().substr(0, 3), "+OK");
}

}  // namespace
}  // namespace tessel::demo

// The input is the server's side of a whole conversation with one of the socket clients (SMTP,
// POP3, IMAP or NNTP), served in receives of varying size. The client runs its usual calls
// against it. Every call must end, no reply may make the client hold more than its caps allow,
// and no server byte may find its way into a command line.
//
// Input: byte 0 picks the client (low two bits) and how the server ends (bit 2: a close, else
// silence); byte 1 seeds the receive sizes; the rest is what the server sends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tessel/mail/imap.hpp"
#include "tessel/mail/pop.hpp"
#include "tessel/mail/smtp.hpp"
#include "tessel/news/nntp.hpp"
#include "tessel/platform/socket/socket.hpp"

using namespace tessel;

namespace {

constexpr std::uint32_t kLineCap = 512;
constexpr std::uint32_t kReplyCap = 8192;

// A socket whose peer is the fuzzer's input. Sends are checked and dropped.
class ServedSocket : public CSocket {
  public:
    ServedSocket(std::string_view served, std::uint8_t seed, bool closes)
        : served_(served), state_(seed | 1u), closes_(closes) {}

    bool Connect(std::string_view, std::uint16_t) override {
        if (status_ != kIdle) return false;
        status_ = kConnected;
        return true;
    }
    std::int32_t SendLine(std::string_view text, std::optional<std::string_view>) override {
        // One command line: its only line end is the last thing in it. The end-of-data mark
        // of SMTP is the one line that is sent on its own.
        const std::size_t first_break = text.find_first_of("\r\n");
        TESSEL_FUZZ_CHECK(text == "\r\n.\r\n" ||
                          (text.ends_with("\r\n") && first_break == text.size() - 2));
        return static_cast<std::int32_t>(text.size()) + 4;
    }
    bool SendRaw(std::string_view) override { return true; }
    std::size_t ReceiveAppend(std::string& into, std::size_t most) override {
        TESSEL_FUZZ_CHECK(most > 0);
        if (served_.empty()) {
            error_ = closes_ ? 0 : platform::wsa::kTimedOut;
            return 0;
        }
        const std::size_t count = std::min({NextSize(), most, served_.size()});
        into.append(served_.substr(0, count));
        served_.remove_prefix(count);
        return count;
    }

  private:
    // Receive sizes from 1 to 64 bytes, now and then a large one.
    std::size_t NextSize() {
        state_ = state_ * 1103515245u + 12345u;
        const std::uint32_t bits = state_ >> 16;
        return (bits & 0x1F) == 0 ? 4096 : 1 + (bits & 0x3F);
    }

    std::string_view served_;
    std::uint32_t state_;
    bool closes_;
};

template <class Client>
void Serve(Client& client, std::string_view served, std::uint8_t seed, bool closes) {
    client.oSocket = std::make_shared<ServedSocket>(served, seed, closes);
    client.MaxLineSize(Value(kLineCap));
    client.MaxReplySize(Value(kReplyCap));
}

// What a client holds of one reply stays within its caps.
void CheckHeld(const CMailAbstract& client) {
    TESSEL_FUZZ_CHECK(client.ReplyString().size() <= kReplyCap);
}

void Smtp(std::string_view served, std::uint8_t seed, bool closes, bool secure) {
    auto email = std::make_shared<CEmail>();
    email->FromAddress(Value("me@here.test"));
    email->cDestList = "a@x.test;b@y.test";
    email->cRaw = "Subject: hi\r\n\r\nbody\r\n.\r\n";
    CSmtp smtp(Value(email), Value("127.0.0.1"), Value(25));
    smtp.DomainName(Value("client.test"));
    smtp.UserName(Value("joe"));
    smtp.Password(Value("pw"));
    smtp.SecureSMTP(Value(secure));
    Serve(smtp, served, seed, closes);
    // One conversation: SendMail ends by releasing the socket.
    smtp.SendMail();
    CheckHeld(smtp);
}

void Pop(std::string_view served, std::uint8_t seed, bool closes) {
    CPop pop(Value("127.0.0.1"), Value("joe"), Value("pw"), Value(110));
    Serve(pop, served, seed, closes);
    const auto steps = {
        +[](CPop& p) { p.Logon(); },
        +[](CPop& p) { p.GetStatus(); },
        +[](CPop& p) { p.ListMail(); },
        +[](CPop& p) { p.ListMailIds(); },
        +[](CPop& p) { p.GetMailInfo(Value(1)); },
        +[](CPop& p) {
            const auto before = p.Email();
            p.GetMail(Value(1));
            // A message that is kept came whole and within the cap.
            TESSEL_FUZZ_CHECK(p.ReceiveBytes <= kReplyCap);
            if (p.Email() == before) TESSEL_FUZZ_CHECK(p.ReceiveBytes == 0);
        },
        +[](CPop& p) { p.DeleteMail(Value(1)); },
        +[](CPop& p) { p.Disconnect(); },
    };
    for (const auto step : steps) {
        step(pop);
        CheckHeld(pop);
    }
}

void Imap(std::string_view served, std::uint8_t seed, bool closes) {
    CImap imap(Value("127.0.0.1"), Value("joe"), Value("pw"));
    Serve(imap, served, seed, closes);
    const auto steps = {
        +[](CImap& i) { i.Logon(); },
        +[](CImap& i) { i.Mailbox(Value("Sent")); },
        +[](CImap& i) { i.GetStatus(); },
        +[](CImap& i) { i.GetMail(Value(1)); },
        +[](CImap& i) { i.DeleteMail(Value(1)); },
        +[](CImap& i) { i.Disconnect(); },
    };
    for (const auto step : steps) {
        step(imap);
        CheckHeld(imap);
    }
}

void Nntp(std::string_view served, std::uint8_t seed, bool closes) {
    CNntp nntp(Value("127.0.0.1"), Value("joe"), Value("pw"));
    Serve(nntp, served, seed, closes);
    const auto steps = {
        +[](CNntp& n) { n.Connect(); },
        +[](CNntp& n) { n.SetReadMode(); },
        +[](CNntp& n) { n.SetNewsGroup(Value("misc.test")); },
        +[](CNntp& n) { n.SkipNext(); },
        +[](CNntp& n) { n.GetStatus(); },
        +[](CNntp& n) { n.GetHeader(Value(1)); },
        +[](CNntp& n) { n.GetBody(Value(1)); },
        +[](CNntp& n) { n.GetArticle(Value("<a@x>")); },
        +[](CNntp& n) { n.GetList(Value(Array{Value("misc")})); },
        +[](CNntp& n) { n.GetNewGroups(); },
        +[](CNntp& n) { n.GetNewNews(Value("misc.*")); },
        +[](CNntp& n) {
            auto news = std::make_shared<CNews>();
            news->MessageID(Value("<fuzz@client.test>"));
            news->Newsgroups(Value("misc.test"));
            news->MailBody(Value("text\r\n.\r\n"));
            n.Post(Value(news));
        },
        +[](CNntp& n) { n.Disconnect(); },
    };
    for (const auto step : steps) {
        step(nntp);
        CheckHeld(nntp);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir scratch;
    // The POP3 listing file goes to the temporary directory.
    static const bool temp_set = setenv("TMPDIR", scratch.Dir().c_str(), 1) == 0;
    TESSEL_FUZZ_CHECK(temp_set);
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const std::uint8_t seed = data[1];
    const std::string_view served = fuzz::AsText(data + 2, size - 2);
    const bool closes = (mode & 4) != 0;
    scratch.Guarded([&] {
        switch (mode & 3) {
            case 0:
                Smtp(served, seed, closes, (mode & 8) != 0);
                break;
            case 1:
                Pop(served, seed, closes);
                break;
            case 2:
                Imap(served, seed, closes);
                break;
            default:
                Nntp(served, seed, closes);
                break;
        }
    });
    scratch.Check();
    return 0;
}

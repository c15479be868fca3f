// The mail clients against real servers: CSmtp hands composed messages to Postfix, which
// delivers them to Dovecot, and CPop and CImap fetch them back. The servers run for the whole
// ctest run (fixture "mail_servers"); TESSEL_MAIL_SERVERS_ENV names their settings file.
//
// Tests may run in parallel, so each message carries a subject token of its own and is found
// by it, and each user serves one group of tests: the first receives the round trips, the
// second the AUTH LOGIN messages (and the tool's), the third is counted and listed (nothing
// else may send to it), the fourth has messages deleted and gets the blind copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "tessel/mail/imap.hpp"
#include "tessel/mail/pop.hpp"
#include "tessel/mail/smtp.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/message/email.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Postfix delivers asynchronously; a message not there by then is lost.
constexpr auto kDeliveryTimeout = 10s;
// Between two looks WaitFor sleeps this long. With the 10 s timeout that allows about 100 looks at
// most, fewer in practice because a look is a full log-on.
constexpr auto kPollInterval = 100ms;
// Compose writes this name into the From line. ExpectContent compares it as it stands, while the
// POP3 header summary gives it in lower case ("tessel tester").
constexpr std::string_view kSenderName = "Tessel Tester";

// One account of the settings file, read from USERn, PASSn, ADDRn and TOKENn. The name logs on and
// the address receives mail, so the two are not interchangeable.
struct MailUser {
    std::string name;
    std::string password;
    std::string address;
    std::string token;  // an XOAUTH2 bearer token the servers accept
};

// The settings of one server set. ReadServers hands it out complete or not at all, so in a
// returned value no port is 0 and no text is empty. The ports are plain members so that a test
// table can choose one through a pointer to member.
struct MailServers {
    std::string host;
    std::uint16_t smtp_port = 0;
    std::uint16_t smtp_auth_port = 0;
    std::uint16_t pop3_port = 0;
    std::uint16_t imap_port = 0;
    std::uint16_t smtp_submission_port = 0;  // STARTTLS, AUTH only after it
    std::uint16_t smtps_port = 0;
    std::uint16_t pop3s_port = 0;
    std::uint16_t imaps_port = 0;
    std::string ca_file;  // what the TLS services' certificate chains to
    std::vector<MailUser> users;
    std::string unknown_address;
};

// This must cover the highest index the fixture's user accessors take, which is users[3]. Raising
// it makes ReadServers ask for USER5, PASS5 and so on, and the settings file has to provide them.
constexpr std::size_t kUsersNeeded = 4;

// The settings the fixture wrote (KEY=VALUE lines), or nothing with the reason in `problem`.
std::optional<MailServers> ReadServers(std::string& problem) {
    const char* path = std::getenv("TESSEL_MAIL_SERVERS_ENV");
    // A variable that is set but empty is treated like one that is not set, so the reader gets the
    // hint about ctest and not a complaint about a file without a name.
    if (path == nullptr || *path == '\0') {
        problem =
            "TESSEL_MAIL_SERVERS_ENV is not set: run these tests through ctest, whose "
            "mail_servers fixture starts the servers and names their settings file";
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) {
        problem = std::string("cannot read the mail server settings file ") + path +
                  " (TESSEL_MAIL_SERVERS_ENV): did mail_servers_start pass?";
        return std::nullopt;
    }
    std::map<std::string, std::string, std::less<>> settings;
    for (std::string line; std::getline(in, line);) {
        const std::size_t equals = line.find('=');
        // The line is cut at its first '=', so a value may hold more of them: "TOKEN1=ab=cd" gives
        // the key TOKEN1 and the value "ab=cd". Lines without '=' are skipped, and a key that
        // comes twice keeps its last value.
        if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // The names of absent settings are collected here and reported together after the reading, so
    // that one run shows all that the file lacks.
    std::vector<std::string> missing;
    const auto setting = [&](const std::string& key) {
        const auto found = settings.find(key);
        // An empty value counts as absent. The empty string returned in that case does not reach a
        // test, because the entry in `missing` makes ReadServers return nothing.
        if (found != settings.end() && !found->second.empty()) return found->second;
        missing.push_back(key);
        return std::string();
    };
    const auto port = [&](const std::string& key) -> std::uint16_t {
        const std::string text = setting(key);
        std::uint16_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The whole text has to be a number that fits 16 bits. "25x" fails because the parse ends
        // before the text does, "70000" because it is out of range, and "0" because it names no
        // port to connect to.
        if (error != std::errc() || end != text.data() + text.size() || number == 0)
            missing.push_back(key + " (a port number)");
        return number;
    };
    MailServers servers;
    servers.host = setting("MAIL_HOST");
    servers.smtp_port = port("SMTP_PORT");
    servers.smtp_auth_port = port("SMTP_AUTH_PORT");
    servers.pop3_port = port("POP3_PORT");
    servers.imap_port = port("IMAP_PORT");
    servers.smtp_submission_port = port("SMTP_SUBMISSION_PORT");
    servers.smtps_port = port("SMTPS_PORT");
    servers.pop3s_port = port("POP3S_PORT");
    servers.imaps_port = port("IMAPS_PORT");
    servers.ca_file = setting("TLS_CA_FILE");
    servers.unknown_address = setting("UNKNOWN_ADDR");
    // The keys count from 1 and the vector from 0, so USER1 becomes users[0]. The braces evaluate
    // their four settings from left to right, which keeps the names in `missing` in a readable
    // order.
    for (std::size_t n = 1; n <= kUsersNeeded; ++n) {
        const std::string suffix = std::to_string(n);
        servers.users.push_back({setting("USER" + suffix), setting("PASS" + suffix),
                                 setting("ADDR" + suffix), setting("TOKEN" + suffix)});
    }
    if (!missing.empty()) {
        problem = std::string("the mail server settings file ") + path + " lacks:";
        for (const std::string& key : missing) problem += " " + key;
        return std::nullopt;
    }
    return servers;
}

// The bytes are returned unchanged, line ends included, because the callers compare contents
// exactly. A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary and closes at the end of the statement, so the file is complete on
// disk when the function returns and can be attached at once. An existing file of that name is
// replaced.
void WriteFile(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Compares byte strings of any size without printing megabytes on a mismatch.
::testing::AssertionResult SameBytes(std::string_view got, std::string_view expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    // The form of std::mismatch with both ends stops at the shorter range. For "abc" against
    // "abcd" the offset is therefore 3, the size of the shorter text, where substr is still
    // allowed and gives "" against "d".
    const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    const std::size_t at = static_cast<std::size_t>(g - got.begin());
    return ::testing::AssertionFailure()
           << "got " << got.size() << " bytes, expected " << expected.size()
           << "; first difference at offset " << at << ": got \"" << got.substr(at, 40)
           << "\", expected \"" << expected.substr(at, 40) << "\"";
}

// What a test sends: the message's texts and the files it attaches.
struct Outgoing {
    // It has to end with a blank and the token, as NewSubject builds it, since TokenOf cuts the
    // token out again to find the message.
    std::string subject;
    // Written without the line end that the transport adds after it; ExpectContent appends that CR
    // LF before it compares. The same holds for the HTML, except that an empty HTML text is
    // expected to come back empty.
    std::string text;
    std::string html;
    // The order matters: ExpectContent compares attachment i with file i, and the file's own name
    // with the attachment's name. The files must still exist then, because their bytes are read
    // again.
    std::vector<fs::path> files;
};

// What WaitFor returns. Client and number are set together: either the session is still open and
// the number is valid in it, or the client is null and the number is 0. Callers therefore check
// the number before they touch the client, and end the session themselves.
template <class Client>
struct Found {
    std::shared_ptr<Client> client;  // logged on
    std::uint32_t number = 0;        // 0: not found
};

// The shared ground of these tests. A test composes with Compose, sends through Smtp or SendPlain,
// and looks for the result with WaitFor, Fetch or ExpectDelivered. GoogleTest builds a new fixture
// object for each test, so the folder and the TLS mode do not carry over from one test to the
// next.
class MailIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both statics last for the whole process, so the settings are read once and a failed
        // reading gives the same reason to later tests. The reason has to be declared before the
        // servers, whose initializer writes into it.
        static std::string problem;
        static const std::optional<MailServers> servers = ReadServers(problem);
        ASSERT_TRUE(servers.has_value()) << problem;
        servers_ = &*servers;
        // The path is worked out before TMPDIR is changed below, because temp_directory_path reads
        // that variable. The token in the name keeps tests that run in parallel processes out of
        // each other's folders.
        dir_ = fs::temp_directory_path() / ("tessel-integration-" + NewToken());
        fs::create_directories(dir_);
        // What the clients write into the temporary directory (the POP3 listing file) goes
        // into the test's own folder and goes with it.
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail a test that has passed.
        std::error_code ignored;
        // TearDown also runs when SetUp stopped at its assertion, and then no folder has been
        // named yet.
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    // This user is also the sender of the messages Compose builds, whoever receives them, and
    // ExpectContent compares the From address with this one.
    const MailUser& Reader() const { return servers_->users[0]; }
    const MailUser& AuthUser() const { return servers_->users[1]; }
    const MailUser& CountedUser() const { return servers_->users[2]; }
    const MailUser& DeletingUser() const { return servers_->users[3]; }

    // A text that no other message of any test run carries (lower case, as GetMailInfo
    // returns subjects).
    static std::string NewToken() {
        // Two random numbers in hexadecimal, run together without padding, so the length varies up
        // to 16 digits. The token holds no blank, which TokenOf and the unquoted IMAP search both
        // rely on.
        std::random_device random;
        std::ostringstream token;
        token << std::hex << random() << random();
        return token.str();
    }
    static std::string NewSubject() { return "tessel integration " + NewToken(); }
    static std::string TokenOf(std::string_view subject) {
        // For "tessel integration 1a2b" the last blank is at 18 and the result is "1a2b". Without
        // a blank rfind gives npos, npos + 1 wraps to 0, and the whole subject is returned.
        return std::string(subject.substr(subject.rfind(' ') + 1));
    }

    // Builds a message and encodes it, so it can be handed to a client as it is. A test that adds
    // a field later and wants to see it in cRaw encodes once more, as the blind copy test does.
    std::shared_ptr<CEmail> Compose(const MailUser& to, const Outgoing& out) const {
        auto email = std::make_shared<CEmail>();
        email->FromName(Value(kSenderName));
        email->FromAddress(Value(Reader().address));
        email->cDestList = to.address;
        email->Subject(Value(out.subject));
        email->cText = out.text;
        email->cHTML = out.html;
        // The files go in before EncodeEmail, in the order in which they are compared later. A
        // failure is recorded with EXPECT because the ASSERT macros return without a value and do
        // not compile in a function that returns a pointer.
        for (const fs::path& file : out.files)
            EXPECT_EQ(email->EncodeAttachment(file.string()), "") << file;
        email->EncodeEmail();
        return email;
    }

    // Makes the client without sending. The TLS mode, mechanism and credentials are set by the
    // caller before SendMail. The message is shared, so one composed message can be given to
    // several clients in turn.
    std::shared_ptr<CSmtp> Smtp(const std::shared_ptr<CEmail>& email, std::uint16_t port) const {
        return std::make_shared<CSmtp>(Value(email), Value(servers_->host), Value(port));
    }

    // Gives the result as an AssertionResult, so that a failed ASSERT_TRUE at the call shows the
    // error number and the server's words and not just "false".
    static ::testing::AssertionResult Sent(CSmtp& smtp) {
        if (smtp.SendMail()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "SendMail failed: Error " << smtp.Error() << ": " << smtp.ErrorMsg();
    }

    // Composes the message and sends it to `to` over plain SMTP.
    ::testing::AssertionResult SendPlain(const MailUser& to, const Outgoing& out) const {
        // Success means that the server took the message, not that it is in the mailbox yet; a
        // test that wants to read it has to wait with WaitFor.
        auto smtp = Smtp(Compose(to, out), servers_->smtp_port);
        return Sent(*smtp);
    }

    // A client of the mailbox servers in the mode tls_mode_: the plain ports for none and
    // STARTTLS, POP3S and IMAPS for implicit TLS, the test CA trusted.
    template <class Client>
    std::shared_ptr<Client> NewClient(const MailUser& user) const {
        std::shared_ptr<Client> client;
        const bool implicit = tls_mode_ == kTlsImplicit;
        // The two clients get their port in different ways: CPop takes it as a fourth constructor
        // argument, CImap through RemotePort afterwards. The branch is chosen at compile time, for
        // exactly CImap, and anything else is built as a CPop.
        if constexpr (std::is_same_v<Client, CImap>) {
            client = std::make_shared<CImap>(Value(servers_->host), Value(user.name),
                                             Value(user.password));
            client->RemotePort(Value(implicit ? servers_->imaps_port : servers_->imap_port));
        } else {
            client = std::make_shared<CPop>(
                Value(servers_->host), Value(user.name), Value(user.password),
                Value(implicit ? servers_->pop3s_port : servers_->pop3_port));
        }
        UseTls(*client, tls_mode_);
        return client;
    }

    // The mode is a parameter and not tls_mode_, because a test may send in one mode and fetch in
    // another. The CA file is set for all modes, kTlsNone included. Call it before the client
    // connects.
    void UseTls(CMailAbstract& client, std::int32_t mode) const {
        client.TlsMode(Value(mode));
        client.TlsCaFile(Value(servers_->ca_file));
    }

    // A logged-on session of `user`; nullptr (and a failure) when the log-on fails.
    template <class Client>
    std::shared_ptr<Client> Session(const MailUser& user) const {
        auto client = NewClient<Client>(user);
        // Callers have to check the pointer: the failure is recorded without ending the test, and
        // nullptr follows.
        if (client->Logon()) return client;
        ADD_FAILURE() << "log-on of " << user.name << " failed: Error " << client->Error() << ": "
                      << client->ErrorMsg();
        return nullptr;
    }

    // Tries the given password and returns the client afterwards, so that the caller can read the
    // error and the reply from it. The base class as return type lets POP3, IMAP and SMTP attempts
    // share one table.
    template <class Client>
    std::shared_ptr<CMailAbstract> FailedLogon(const MailUser& user,
                                               const std::string& password) const {
        auto client = NewClient<Client>(user);
        EXPECT_FALSE(client->Logon(Value(user.name), Value(password)));
        return client;
    }

    // The number of the message whose subject holds `token`, 0 when there is none. POP3 reads
    // each message's header summary.
    static std::uint32_t NumberOf(CPop& pop, std::string_view token) {
        // GetStatus answers with a string on success and a logical value on failure. It has to
        // come first, since it fetches the message count that the loop starts from.
        if (pop.GetStatus().IsLogical()) return 0;
        // POP3 numbers messages from 1, and the search begins at the highest number. The number is
        // unsigned, so the loop ends when it reaches 0; an empty mailbox does not enter it at all.
        for (std::uint32_t n = pop.MailCount(); n >= 1; --n) {
            const Array info = pop.GetMailInfo(Value(n));
            // The summary holds date, time, sender, subject and number, in this order. A message
            // already marked as deleted gives an empty array, so the size is checked before the
            // subject is read.
            if (info.size() == 5 && info[3].AsString().find(token) != std::string::npos) return n;
        }
        return 0;
    }
    // IMAP asks the server to search; `criteria` narrows the search ("DELETED ").
    static std::uint32_t NumberOf(CImap& imap, std::string_view token,
                                  std::string_view criteria = {}) {
        // With the criteria "DELETED " and the token "1a2b" the command is "SEARCH DELETED SUBJECT
        // 1a2b". The criteria must bring their own trailing blank, as nothing is put between them
        // and SUBJECT.
        if (!imap.ClientCommand(
                Value("SEARCH " + std::string(criteria) + "SUBJECT " + std::string(token))))
            return 0;
        const std::string& reply = imap.ReplyString();
        const std::size_t at = reply.find("* SEARCH ");
        if (at == std::string::npos) return 0;
        // The marker "* SEARCH " is 9 characters long, so the digits begin 9 after it. From "*
        // SEARCH 12 15" the result is 12, because parsing stops at the blank. If no digits follow,
        // the number stays 0, which means not found.
        std::uint32_t number = 0;
        const char* digits = reply.data() + at + 9;
        std::from_chars(digits, reply.data() + reply.size(), number);
        return number;
    }

    // Polls `user`'s mailbox, one session per look, until the message holding `token` is
    // there; the session that found it and the message's number.
    template <class Client>
    Found<Client> WaitFor(const MailUser& user, std::string_view token) const {
        // The steady clock does not jump when the system time is set, so the timeout keeps its
        // length.
        const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
        for (;;) {
            // A new session is needed for each look because a POP3 session shows the mailbox as it
            // was at log-on; mail that arrives later would not appear in it.
            auto client = Session<Client>(user);
            // A failed log-on ends the waiting at once. Session has already recorded the failure,
            // so nothing is added here.
            if (!client) return {};
            // The session stays logged on when it is handed back, since a POP3 message number
            // counts for the session that gave it.
            if (const std::uint32_t number = NumberOf(*client, token)) return {client, number};
            client->Disconnect();
            // The deadline is checked after the look, so the mailbox is looked at least once,
            // however long the log-on took.
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "no message with \"" << token << "\" reached " << user.address
                              << " within " << kDeliveryTimeout.count() << " s";
                return {};
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    // The fetched message is the one sent: header values, the bodies (each with the line end
    // that closes its MIME part or the SMTP data) and the bytes of every attachment, saved
    // into a folder of its own for `label` and the message.
    void ExpectContent(CEmail& got, const Outgoing& sent, const std::string& label) const {
        // The token in the subject has already found the message, but this compares the whole
        // subject, which would also show a header that was cut or folded wrongly.
        EXPECT_EQ(got.Subject(), sent.subject);
        EXPECT_EQ(got.FromAddress(), Reader().address);
        EXPECT_EQ(got.FromName(), kSenderName);
        EXPECT_TRUE(SameBytes(got.cText, sent.text + "\r\n"));
        EXPECT_TRUE(SameBytes(got.cHTML, sent.html.empty() ? "" : sent.html + "\r\n"));
        // The loop below indexes the names by the number of files sent, so a different count has
        // to stop here. An ASSERT in a helper leaves the helper and not the test, which goes on
        // after the call.
        ASSERT_EQ(got.aAttachmentNames.size(), sent.files.size());
        // One folder per fetch: the same message may be fetched in each TLS mode.
        const fs::path save_dir =
            dir_ / (label + "-" + std::to_string(tls_mode_) + "-" + TokenOf(sent.subject));
        fs::create_directories(save_dir);
        for (std::size_t i = 0; i < sent.files.size(); ++i) {
            const std::string name = sent.files[i].filename().string();
            EXPECT_EQ(got.aAttachmentNames[i].AsString(), name);
            // SaveAttachment counts attachments from 1 while aAttachmentNames counts from 0, hence
            // i + 1.
            ASSERT_TRUE(got.SaveAttachment(save_dir.string(), "", static_cast<std::int64_t>(i + 1)))
                << name;
            EXPECT_TRUE(SameBytes(ReadFile(save_dir / name), ReadFile(sent.files[i]))) << name;
        }
    }

    // Fetches the message holding the subject's token over POP3 and IMAP and compares both.
    void ExpectDelivered(const MailUser& user, const Outgoing& sent) const {
        // Both clients look for the message on their own and have to agree with what was sent.
        // NewClient takes the connection type from tls_mode_, so a test sets that member first to
        // run the same check over TLS.
        const std::string token = TokenOf(sent.subject);
        {
            SCOPED_TRACE("POP3");
            const Found<CPop> pop = WaitFor<CPop>(user, token);
            // WaitFor has already recorded why there is no message. The assertion keeps the lines
            // below from using the null client that comes with the number 0.
            ASSERT_NE(pop.number, 0u);
            ASSERT_TRUE(pop.client->GetMail(Value(pop.number)));
            ASSERT_GT(pop.client->ReceiveBytes, 0u) << pop.client->ReplyString();
            ExpectContent(*pop.client->Email(), sent, "pop");
            EXPECT_TRUE(pop.client->Disconnect());
        }
        {
            SCOPED_TRACE("IMAP");
            // Postfix has delivered it: the POP3 session saw it.
            const Found<CImap> imap = WaitFor<CImap>(user, token);
            ASSERT_NE(imap.number, 0u);
            ASSERT_TRUE(imap.client->GetMail(Value(imap.number))) << imap.client->ReplyString();
            ExpectContent(*imap.client->Email(), sent, "imap");
            EXPECT_TRUE(imap.client->Disconnect());
        }
    }

    // A file of `size` bytes of every value, in an order that repeats only rarely.
    fs::path BinaryFile(const std::string& name, std::size_t size) const {
        std::string bytes(size, '\0');
        // The size is the seed, and std::mt19937 gives the same sequence on every platform, so a
        // failure can be repeated with the same bytes. Two files of equal size therefore have
        // equal contents, and writing one name twice with the same size changes nothing.
        std::mt19937 generator(static_cast<std::uint32_t>(size));
        for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
        const fs::path path = dir_ / name;
        WriteFile(path, bytes);
        return path;
    }

    // The message holding `token`, fetched over POP3; nullptr (and a failure) without one.
    std::shared_ptr<CEmail> Fetch(const MailUser& user, std::string_view token) const {
        // Meant for tests that need just the message: it waits, fetches and ends the session.
        // Callers check for nullptr, whose cause has been recorded as a failure by then.
        const Found<CPop> found = WaitFor<CPop>(user, token);
        if (found.number == 0) return nullptr;
        if (!found.client->GetMail(Value(found.number))) {
            ADD_FAILURE() << "GetMail failed: " << found.client->ErrorMsg();
            return nullptr;
        }
        // The shared pointer is taken before the session ends and keeps the message alive after
        // the client is gone.
        auto email = found.client->Email();
        found.client->Disconnect();
        return email;
    }

    // Points into the static settings of SetUp, which outlive the fixture; it is not owned here.
    const MailServers* servers_ = nullptr;
    fs::path dir_;
    // Read by NewClient to choose the port and mode, and by ExpectContent for its folder names. It
    // concerns the POP3 and IMAP clients; SMTP clients get their mode through UseTls.
    std::int32_t tls_mode_ = kTlsNone;
    // Empty when TMPDIR was not set at all, which differs from being set to an empty text:
    // TearDown removes the variable in the first case and restores it in the second.
    std::optional<std::string> old_tmpdir_;
};

TEST_F(MailIntegration, TextHtmlAndAttachmentsComeBackOverPopAndImap) {
    // The blank in the name is there on purpose, since the attachment's name must come back whole
    // from the message headers.
    const fs::path notes = dir_ / "release notes.txt";
    WriteFile(notes, "A text file is an attachment too.\r\nSecond line\r\n");
    // The bodies go as they are, 8-bit bytes of the declared ISO-8859-1 included.
    const Outgoing plain{NewSubject(), "Only plain text.\r\nSecond line: caf\xE9", "", {}};
    const Outgoing alternative{NewSubject(),
                               "Plain part\r\n\r\nafter an empty line",
                               "<html><body><p>HTML part \xA9</p></body></html>",
                               {}};
    const Outgoing mixed{NewSubject(),
                         "Text with two files",
                         "<p>and HTML</p>",
                         {BinaryFile("bytes.bin", 3000), notes}};
    // The three messages differ in structure: a plain body, two alternative bodies, and bodies
    // with attachments. Their subjects differ as well, so a message that is found cannot be
    // mistaken for another one.
    for (const Outgoing* out : {&plain, &alternative, &mixed}) {
        SCOPED_TRACE(out->subject);
        ASSERT_TRUE(SendPlain(Reader(), *out));
        ExpectDelivered(Reader(), *out);
    }
}

TEST_F(MailIntegration, AuthLoginSendsWithTheServersOwnPasswords) {
    const Outgoing out{NewSubject(), "Sent after AUTH LOGIN", "", {BinaryFile("auth.bin", 700)}};
    auto email = Compose(AuthUser(), out);

    // The port that wants a log-on refuses the recipient of a client that has none.
    auto anonymous = Smtp(email, servers_->smtp_auth_port);
    EXPECT_FALSE(anonymous->SendMail());
    // The refusal arrives with the recipient and not with the greeting, so the error number names
    // that step. This is what tells a missing log-on apart from a rejected one, which gives
    // kErrorGreeting.
    EXPECT_EQ(anonymous->Error(), CSmtp::kErrorRcptTo);
    EXPECT_TRUE(anonymous->ReplyString().starts_with("554")) << anonymous->ReplyString();

    // A new client sends the same composed message, so the log-on is the one difference between
    // the refused attempt and the accepted one.
    auto smtp = Smtp(email, servers_->smtp_auth_port);
    smtp->SecureSMTP(Value(true));
    smtp->UserName(Value(AuthUser().name));
    smtp->Password(Value(AuthUser().password));
    ASSERT_TRUE(Sent(*smtp));
    ExpectDelivered(AuthUser(), out);
}

TEST_F(MailIntegration, BccRecipientGetsTheMessageWithoutTheBccLine) {
    const Outgoing out{NewSubject(), "To one, blind copy to another", "", {}};
    auto email = Compose(Reader(), out);
    email->cBCCList = DeletingUser().address;
    // Compose has encoded the message before the blind copy was set. Encoding again brings the
    // line into cRaw, and the assertion below makes sure that it is there, since otherwise its
    // absence on arrival would prove nothing.
    email->EncodeEmail();
    ASSERT_NE(email->cRaw.find("Bcc: " + DeletingUser().address), std::string::npos);
    auto smtp = Smtp(email, servers_->smtp_port);
    ASSERT_TRUE(Sent(*smtp));
    // Both the visible and the blind recipient must get a copy, and neither copy may show the
    // blind address.
    for (const MailUser* user : {&Reader(), &DeletingUser()}) {
        SCOPED_TRACE(user->address);
        const Found<CPop> found = WaitFor<CPop>(*user, TokenOf(out.subject));
        ASSERT_NE(found.number, 0u);
        ASSERT_TRUE(found.client->GetMail(Value(found.number)));
        const CEmail& got = *found.client->Email();
        // AtNoCase gives 0 when the text is not found. The line end in front of "Bcc:" restricts
        // the match to the start of a header line, so the same letters inside another header do
        // not count.
        EXPECT_EQ(text::AtNoCase("\r\nBcc:", got.MailHeader()), 0u) << got.MailHeader();
        EXPECT_EQ(got.cBCCList, "");
        EXPECT_NE(got.cDestList.find(Reader().address), std::string::npos) << got.cDestList;
        EXPECT_TRUE(SameBytes(got.cText, out.text + "\r\n"));
        EXPECT_TRUE(found.client->Disconnect());
    }
}

TEST_F(MailIntegration, RejectedPasswordsReportTheServersWords) {
    const MailUser& user = AuthUser();
    const std::string wrong = user.password + "x";
    struct Case {
        const char* client;
        // A function and not a finished client, so that the log-on happens in the loop below,
        // where SCOPED_TRACE already names the case.
        std::function<std::shared_ptr<CMailAbstract>()> attempt;  // the failed log-on
        std::uint32_t error;
        const char* reply_start;  // of the reply's last line
    };
    const Case cases[] = {
        {"POP3", [&] { return FailedLogon<CPop>(user, wrong); }, kErrorIncorrectPassword, "-ERR"},
        {"IMAP", [&] { return FailedLogon<CImap>(user, wrong); }, kErrorIncorrectPassword,
         "1001 NO"},
        {"SMTP AUTH LOGIN",
         [&]() -> std::shared_ptr<CMailAbstract> {
             auto smtp = Smtp(Compose(user, {NewSubject(), "never sent", "", {}}),
                              servers_->smtp_auth_port);
             smtp->SecureSMTP(Value(true));
             smtp->UserName(Value(user.name));
             smtp->Password(Value(wrong));
             // SMTP logs on as part of its greeting, which is why this case expects kErrorGreeting
             // where the mailbox clients report kErrorIncorrectPassword.
             EXPECT_FALSE(smtp->SendMail());
             return smtp;
         },
         CSmtp::kErrorGreeting, "535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        const auto client = c.attempt();
        EXPECT_EQ(client->Error(), c.error);
        const std::string reply = client->ReplyString();
        ASSERT_TRUE(reply.ends_with("\r\n")) << reply;
        // The search starts at size - 3 to pass over the closing line end, which begins at size -
        // 2. In "a\r\nb\r\n", 6 characters long, it finds the line end at 1, and the last line is
        // "b\r\n". A reply of one line has no earlier line end and is taken from 0.
        const std::size_t last_line = reply.rfind("\r\n", reply.size() - 3);
        const std::string line = reply.substr(last_line == std::string::npos ? 0 : last_line + 2);
        EXPECT_TRUE(line.starts_with(c.reply_start)) << reply;
        EXPECT_EQ(client->ErrorMsg(), reply);
    }
}

TEST_F(MailIntegration, UnknownRecipientIsRefusedWithTheServersReply) {
    auto email = Compose(Reader(), {NewSubject(), "to nobody", "", {}});
    // The first address is valid and the second is not. One refused recipient must make the whole
    // sending fail, even though the other was acceptable.
    email->cDestList = Reader().address + ";" + servers_->unknown_address;
    auto smtp = Smtp(email, servers_->smtp_port);
    EXPECT_FALSE(smtp->SendMail());
    EXPECT_EQ(smtp->Error(), CSmtp::kErrorRcptTo);
    const std::string& reply = smtp->ReplyString();
    EXPECT_TRUE(reply.starts_with("550 ")) << reply;
    EXPECT_NE(reply.find("<" + servers_->unknown_address + ">"), std::string::npos) << reply;
    EXPECT_EQ(smtp->ErrorMsg(), reply);
    // After the refusal the client must have closed its connection by itself; the test does not
    // call Disconnect.
    EXPECT_FALSE(smtp->lOpen);
}

TEST_F(MailIntegration, LinesStartingWithPeriodsComeBackByteForByte) {
    // A line of one period would end the data early if it were not doubled on the way.
    const std::string text =
        ".\r\n"
        "..\r\n"
        ".leading period\r\n"
        "a line with . inside\r\n"
        "\r\n"
        ". space after\r\n"
        "...";
    const Outgoing single{NewSubject(), text, "", {}};
    // In the single message the text is the last thing before the end-of-data mark, while here
    // both texts are followed by a MIME boundary. The HTML starts and ends with period lines, so
    // both edges of a part are tried.
    const Outgoing alternative{NewSubject(), text, ".\r\n<p>.html</p>\r\n..", {}};
    for (const Outgoing* out : {&single, &alternative}) {
        SCOPED_TRACE(out->subject);
        ASSERT_TRUE(SendPlain(Reader(), *out));
        ExpectDelivered(Reader(), *out);
    }
}

TEST_F(MailIntegration, MegabyteAttachmentSurvivesTheRoundTrip) {
    const Outgoing out{
        NewSubject(), "One megabyte attached", "", {BinaryFile("large.bin", 1 << 20)}};
    ASSERT_TRUE(SendPlain(Reader(), out));
    ExpectDelivered(Reader(), out);

    // A session that fetches at once, without the mailbox size from STAT, gets it whole too.
    std::uint32_t number = 0;
    {
        const Found<CPop> found = WaitFor<CPop>(Reader(), TokenOf(out.subject));
        ASSERT_NE(found.number, 0u);
        // The number is used again in a second session. No test deletes from this user's mailbox,
        // so messages that arrive in between do not move it.
        number = found.number;
        EXPECT_TRUE(found.client->Disconnect());
    }
    // WaitFor calls GetStatus on its way, so its session knows the mailbox size already. A fresh
    // session is the way to one that has not asked.
    auto pop = Session<CPop>(Reader());
    ASSERT_TRUE(pop);
    // Checks the precondition: a size of 0 shows that this session has not sent STAT yet.
    ASSERT_EQ(pop->TotalBytes(), 0u);
    ASSERT_TRUE(pop->GetMail(Value(number)));
    ExpectContent(*pop->Email(), out, "pop-without-stat");
    EXPECT_TRUE(pop->Disconnect());
}

TEST_F(MailIntegration, StatusAndListingsDescribeTheMailbox) {
    const MailUser& user = CountedUser();
    const Outgoing first{NewSubject(), "first", "", {}};
    const Outgoing second{
        NewSubject(), "second with a file", "<p>second</p>", {BinaryFile("listed.bin", 5000)}};
    const Outgoing* sent[] = {&first, &second};
    std::vector<std::string> stamps;
    for (const Outgoing* out : sent) {
        auto email = Compose(user, *out);
        // Kept for the comparison with the date and time of the header summary further down.
        stamps.push_back(email->TimeStamp());
        auto smtp = Smtp(email, servers_->smtp_port);
        ASSERT_TRUE(Sent(*smtp));
    }
    // Both messages have to be in the mailbox before anything is counted. One that arrived between
    // the status, the listings and the IMAP session would change the totals these are compared by.
    for (const Outgoing* out : sent)
        ASSERT_NE(WaitFor<CPop>(user, TokenOf(out->subject)).number, 0u);

    auto pop = Session<CPop>(user);
    ASSERT_TRUE(pop);
    const Value status = pop->GetStatus();
    ASSERT_TRUE(status.IsString()) << pop->ErrorMsg();
    const std::uint32_t count = pop->MailCount();
    const std::uint32_t total = pop->TotalBytes();
    // The mailbox may hold more than the two messages, so the checks below are relative to the
    // reported count and not to the number 2.
    ASSERT_GE(count, 2u);
    // The expected text is the server's answer without its "+OK": a blank, the count, a blank, the
    // size in bytes and the line end.
    EXPECT_EQ(status.AsString(),
              " " + std::to_string(count) + " " + std::to_string(total) + "\r\n");

    // Every listing row, and every message fetched whole: the fetched texts add up to the
    // mailbox size, so no status line, terminator or stuffing is left in them and none is cut.
    const Array sizes = pop->ListMail();
    const Array ids = pop->ListMailIds();
    ASSERT_EQ(sizes.size(), count) << pop->ReplyString();
    ASSERT_EQ(ids.size(), count) << pop->ReplyString();
    std::set<std::string> unique_ids;
    std::uint64_t fetched = 0;
    // Message numbers start at 1 and array rows at 0, so row n - 1 has to carry the number n.
    for (std::uint32_t n = 1; n <= count; ++n) {
        SCOPED_TRACE("message " + std::to_string(n));
        const Array& size_row = sizes[n - 1].AsArray();
        const Array& id_row = ids[n - 1].AsArray();
        ASSERT_EQ(size_row.size(), 2u);
        ASSERT_EQ(id_row.size(), 2u);
        EXPECT_EQ(size_row[0].AsInt(), n);
        EXPECT_EQ(id_row[0].AsInt(), n);
        EXPECT_FALSE(id_row[1].AsString().empty());
        unique_ids.insert(id_row[1].AsString());
        ASSERT_TRUE(pop->GetMail(Value(n)));
        fetched += pop->ReceiveBytes;
        // The listing shows kilobytes rounded to the nearest: 511 bytes give (511 + 512) / 1024 =
        // 0, 512 bytes give 1, and 1536 bytes give 2.
        EXPECT_EQ(size_row[1].AsString(), std::to_string((pop->ReceiveBytes + 512) / 1024) + "KB");
    }
    // The set drops duplicates, so an equal size means that no two messages share an id.
    EXPECT_EQ(unique_ids.size(), count);
    EXPECT_EQ(fetched, total);

    // The header summary of each message sent: its own Date, sender name and subject.
    for (std::size_t i = 0; i < std::size(sent); ++i) {
        SCOPED_TRACE(sent[i]->subject);
        const std::uint32_t number = NumberOf(*pop, TokenOf(sent[i]->subject));
        ASSERT_NE(number, 0u);
        const Array info = pop->GetMailInfo(Value(number));
        ASSERT_EQ(info.size(), 5u) << pop->ReplyString();
        std::istringstream stamp(text::Lower(stamps[i]));  // "wed, 03 jul 2024 09:05:59 +0200"
        std::string weekday, day, month, year, time;
        // The extraction splits at blanks. From the sample above, day, month and year give "03 jul
        // 2024" and the first five characters of the time give "09:05". The weekday is read to
        // step over it.
        stamp >> weekday >> day >> month >> year >> time;
        EXPECT_EQ(info[0].AsString(), day + " " + month + " " + year);
        EXPECT_EQ(info[1].AsString(), time.substr(0, 5));
        EXPECT_EQ(info[2].AsString(), text::Lower(kSenderName));
        // Unlike the sender name, the subject needs no lowering, because NewSubject builds it in
        // lower case.
        EXPECT_EQ(info[3].AsString(), sent[i]->subject);
        EXPECT_EQ(info[4].AsInt(), number);
    }
    EXPECT_TRUE(pop->Disconnect());

    // IMAP counts the same mailbox alike.
    auto imap = Session<CImap>(user);
    ASSERT_TRUE(imap);
    const Value imap_status = imap->GetStatus();
    ASSERT_TRUE(imap_status.IsString()) << imap->ErrorMsg();
    EXPECT_NE(imap_status.AsString().find("(MESSAGES " + std::to_string(count) + ")"),
              std::string::npos)
        << imap_status.AsString();
    EXPECT_EQ(imap->MailCount(), count);
    EXPECT_EQ(imap->TotalBytes(), total);
    // A mailbox the server does not have is not taken.
    EXPECT_EQ(imap->Mailbox(Value("no such box")), "inbox");
    // The answer above stays "inbox" because Mailbox returns the name in effect. The reply shows
    // that the server was asked and refused, and that the client did not decide by itself.
    EXPECT_NE(imap->ReplyString().find(" NO "), std::string::npos) << imap->ReplyString();
    // One whose name is not plain ASCII is, and counts as empty.
    const std::string drafts = "Entw\xC3\xBCrfe";
    // The name is given as UTF-8 and must come back in the same form, whatever form it takes on
    // the wire.
    EXPECT_EQ(imap->Mailbox(Value(drafts)), drafts) << imap->ReplyString();
    // The count belongs to the mailbox asked last, so the status is fetched again before MailCount
    // is read for the new one.
    const Value drafts_status = imap->GetStatus();
    ASSERT_TRUE(drafts_status.IsString()) << imap->ErrorMsg();
    EXPECT_EQ(imap->MailCount(), 0u) << drafts_status.AsString();
    EXPECT_TRUE(imap->Disconnect());
}

TEST_F(MailIntegration, PopDeleteRemovesTheMessageForTheNextSession) {
    const MailUser& user = DeletingUser();
    const Outgoing kept{NewSubject(), "stays", "", {}};
    const Outgoing doomed{NewSubject(), "goes", "", {}};
    for (const Outgoing* out : {&kept, &doomed}) ASSERT_TRUE(SendPlain(user, *out));
    // The message that stays is awaited too. Otherwise its absence at the end could mean a slow
    // delivery and not a wrong deletion.
    ASSERT_NE(WaitFor<CPop>(user, TokenOf(kept.subject)).number, 0u);
    {
        const Found<CPop> found = WaitFor<CPop>(user, TokenOf(doomed.subject));
        ASSERT_NE(found.number, 0u);
        CPop& pop = *found.client;
        // The number after the last message does not exist. The server's refusal must leave the
        // session usable, since the real deletion follows in it.
        EXPECT_FALSE(pop.DeleteMail(Value(pop.MailCount() + 1)));
        EXPECT_TRUE(pop.ReplyString().starts_with("-ERR")) << pop.ReplyString();
        ASSERT_TRUE(pop.DeleteMail(Value(found.number))) << pop.ReplyString();
        EXPECT_TRUE(pop.GetMailInfo(Value(found.number)).empty());
        // POP3 only marks messages during a session and removes them when it ends properly, so the
        // deletion takes effect with this call.
        EXPECT_TRUE(pop.Disconnect());
    }
    auto pop = Session<CPop>(user);
    ASSERT_TRUE(pop);
    // The search goes by token and not by the old number, because the messages behind a removed
    // one move up.
    EXPECT_EQ(NumberOf(*pop, TokenOf(doomed.subject)), 0u);
    EXPECT_NE(NumberOf(*pop, TokenOf(kept.subject)), 0u);
    EXPECT_TRUE(pop->Disconnect());
}

TEST_F(MailIntegration, ImapDeleteFlagsTheMessage) {
    const MailUser& user = DeletingUser();
    const Outgoing out{NewSubject(), "flagged", "", {}};
    ASSERT_TRUE(SendPlain(user, out));
    const std::string token = TokenOf(out.subject);
    std::uint32_t number = 0;
    {
        const Found<CImap> found = WaitFor<CImap>(user, token);
        ASSERT_NE(found.number, 0u);
        number = found.number;
        CImap& imap = *found.client;
        ASSERT_TRUE(imap.DeleteMail(Value(number))) << imap.ReplyString();
        ASSERT_TRUE(imap.ClientCommand(Value("FETCH " + std::to_string(number) + " FLAGS")));
        // The C++ text "\\Deleted" is one backslash followed by the word, as IMAP writes its
        // system flags.
        EXPECT_NE(imap.ReplyString().find("\\Deleted"), std::string::npos) << imap.ReplyString();
        EXPECT_TRUE(imap.Disconnect());
        EXPECT_FALSE(imap.lOpen);
    }
    // The flag stays and nothing expunged the message.
    auto imap = Session<CImap>(user);
    ASSERT_TRUE(imap);
    // The trailing blank belongs to the criteria. A match shows that the flag outlived the first
    // session, and the equal number that the message kept its place.
    EXPECT_EQ(NumberOf(*imap, token, "DELETED "), number);
    const std::shared_ptr<CEmail> before = imap->Email();
    EXPECT_FALSE(imap->GetMail(Value(999999)));
    // Compares the pointers: a fetch that fails must leave the client's current message object in
    // place and not put an empty one there.
    EXPECT_EQ(imap->Email(), before);
    EXPECT_TRUE(imap->Disconnect());
}

// ---- TLS -----------------------------------------------------------------------------------

TEST_F(MailIntegration, MessagesSentOverTlsComeBackOverEveryTlsMode) {
    struct Case {
        const char* name;
        // A pointer to member, because the table names a port setting without having the settings
        // at hand; `servers_->*c.port` reads it when the client is made.
        std::uint16_t MailServers::*port;
        std::int32_t mode;
        const char* mechanism;
    };
    for (const Case& c :
         {Case{"submission STARTTLS, AUTH LOGIN", &MailServers::smtp_submission_port, kTlsStartTls,
               "LOGIN"},
          Case{"SMTPS, AUTH PLAIN", &MailServers::smtps_port, kTlsImplicit, "PLAIN"}}) {
        SCOPED_TRACE(c.name);
        const Outgoing out{NewSubject(),
                           std::string("Sent over ") + c.name,
                           "<p>TLS</p>",
                           {BinaryFile("tls.bin", 5000)}};
        auto smtp = Smtp(Compose(AuthUser(), out), servers_->*c.port);
        UseTls(*smtp, c.mode);
        smtp->SecureSMTP(Value(true));
        smtp->AuthMechanism(Value(c.mechanism));
        smtp->UserName(Value(AuthUser().name));
        smtp->Password(Value(AuthUser().password));
        ASSERT_TRUE(Sent(*smtp));
        // A message is fetched once per TLS mode, by both clients. kTlsStartTls connects to the
        // plain ports and upgrades there, while kTlsImplicit uses the separate TLS ports.
        for (const std::int32_t mode : {kTlsImplicit, kTlsStartTls}) {
            SCOPED_TRACE(mode == kTlsImplicit ? "POP3S and IMAPS" : "STLS and STARTTLS");
            tls_mode_ = mode;
            ExpectDelivered(AuthUser(), out);
        }
    }
}

TEST_F(MailIntegration, SubmissionWantsTlsBeforeAuthAndPlainSmtpHasNoStartTls) {
    const Outgoing out{NewSubject(), "never sent", "", {}};
    auto email = Compose(AuthUser(), out);
    // Without TLS the submission port offers no AUTH at all.
    auto clear = Smtp(email, servers_->smtp_submission_port);
    clear->SecureSMTP(Value(true));
    clear->UserName(Value(AuthUser().name));
    clear->Password(Value(AuthUser().password));
    EXPECT_FALSE(clear->SendMail());
    // The attempt to log on without TLS fails in the greeting step, so neither sender nor
    // recipient has been offered to the server.
    EXPECT_EQ(clear->Error(), CSmtp::kErrorGreeting);
    EXPECT_TRUE(clear->ReplyString().starts_with("503")) << clear->ReplyString();
    // A client that requires STARTTLS stops at a server that does not offer it.
    auto required = Smtp(email, servers_->smtp_port);
    UseTls(*required, kTlsStartTls);
    required->SecureSMTP(Value(true));
    EXPECT_FALSE(required->SendMail());
    EXPECT_EQ(required->Error(), kErrorTlsRequired);
    // This text is the client's own and not a server reply, since the server has refused nothing;
    // it just does not list the extension.
    EXPECT_EQ(required->ErrorMsg(), "STARTTLS required, but the server does not offer it\r\n");
}

TEST_F(MailIntegration, SaslPlainAndTokensAgainstTheRealServers) {
    const MailUser& user = AuthUser();
    tls_mode_ = kTlsImplicit;
    struct Case {
        const char* name;
        const char* mechanism;
        std::string token;
        // Whether the server should take the log-on. The same expectation holds for POP3, IMAP and
        // SMTP.
        bool accepted;
    };
    for (const Case& c :
         {Case{"PLAIN", "PLAIN", "", true}, Case{"XOAUTH2", "XOAUTH2", user.token, true},
          Case{"XOAUTH2 refused", "XOAUTH2", user.token + "x", false}}) {
        SCOPED_TRACE(c.name);
        auto pop = NewClient<CPop>(user);
        auto imap = NewClient<CImap>(user);
        // The cast gives both pointers one type, which the braced list needs. The calls in the
        // loop are the same for the two clients.
        for (CPop* client : {pop.get(), static_cast<CPop*>(imap.get())}) {
            client->AuthMechanism(Value(c.mechanism));
            client->AuthToken(Value(c.token));
            // NewClient has given the right password in all three cases. The refusal of the
            // altered token therefore also shows that the client does not fall back to the
            // password.
            EXPECT_EQ(client->Logon(), c.accepted) << client->ErrorMsg();
            if (!c.accepted) {
                EXPECT_EQ(client->Error(), kErrorIncorrectPassword);
                // Dovecot's words: its JSON challenge and its final refusal.
                EXPECT_NE(client->ErrorMsg().find("\"status\":\"401\""), std::string::npos)
                    << client->ErrorMsg();
                EXPECT_NE(client->ErrorMsg().find("Authentication failed"), std::string::npos)
                    << client->ErrorMsg();
            }
            client->Disconnect();
        }
        // Postfix checks the same through Dovecot.
        const Outgoing out{NewSubject(), std::string("after ") + c.name, "", {}};
        auto smtp = Smtp(Compose(AuthUser(), out), servers_->smtps_port);
        UseTls(*smtp, kTlsImplicit);
        smtp->SecureSMTP(Value(true));
        smtp->AuthMechanism(Value(c.mechanism));
        smtp->UserName(Value(user.name));
        smtp->Password(Value(user.password));
        smtp->AuthToken(Value(c.token));
        EXPECT_EQ(smtp->SendMail(), c.accepted) << smtp->ErrorMsg();
        if (!c.accepted) {
            // As with a wrong password, SMTP reports a rejected token as a failure of the
            // greeting.
            EXPECT_EQ(smtp->Error(), CSmtp::kErrorGreeting);
        }
    }
}

TEST_F(MailIntegration, RealTlsServerIsCheckedAgainstTheTrustedCa) {
    // The private CA is in no system store: without naming it the server is refused, and only
    // an explicit choice takes it unchecked.
    auto pop = std::make_shared<CPop>(Value(servers_->host), Value(Reader().name),
                                      Value(Reader().password), Value(servers_->pop3s_port));
    // The mode is set directly and not through UseTls, which would name the CA file and make the
    // certificate acceptable.
    pop->TlsMode(Value(kTlsImplicit));
    EXPECT_FALSE(pop->Logon());
    EXPECT_EQ(pop->Error(), platform::tls_error::kUnknownAuthority);
    EXPECT_EQ(pop->ErrorMsg(),
              "certificate verify failed: self-signed certificate in certificate chain\r\n");
    // The same client is used again, so the failed connection is closed and opened anew before
    // verification is switched off for the second log-on.
    pop->Close();
    pop->Open();
    pop->TlsVerify(Value(false));
    EXPECT_TRUE(pop->Logon()) << pop->ErrorMsg();
    // Shows that leaving out the check does not leave out the encryption: the session is still a
    // TLS session.
    EXPECT_TRUE(pop->oSocket->TlsActive());
    pop->Disconnect();
}

// Opens the data phase and the streamers to the tests.
class StreamingSmtp : public CSmtp {
  public:
    using CSmtp::__SendBase64;
    using CSmtp::__SendUUencode;
    using CSmtp::__StartData;
    using CSmtp::CSmtp;
};

TEST_F(MailIntegration, BareLineEndsAndPeriodsCannotEndTheDataOnAnySendingPath) {
    // A bare LF before a period line is what a server that ends data at LF "." CR LF would
    // take as the end, running the lines after it as commands of this session.
    const std::string hostile = "first\n.\r\nRSET\r\n.second\n..\rthird\r\n.";
    // A bare LF and a bare CR each become CR LF, and an existing CR LF stays one line end:
    // "first\n." turns into "first\r\n." and "..\rthird" into "..\r\nthird". The periods come back
    // in the number they were sent, and RSET arrives as text.
    const std::string arrived = "first\r\n.\r\nRSET\r\n.second\r\n..\r\nthird\r\n.";

    // SendMail with a composed message.
    const Outgoing composed{NewSubject(), hostile, "", {}};
    ASSERT_TRUE(SendPlain(Reader(), composed));

    // The caller's own data after SendHeader, in pieces that split line ends and line starts.
    const std::string streamed_subject = NewSubject();
    {
        auto email = Compose(Reader(), {streamed_subject, "", "", {}});
        email->TransferEncoding(Value(kEncoding7Bit));
        auto smtp = std::make_shared<StreamingSmtp>(Value(email), Value(servers_->host),
                                                    Value(servers_->smtp_port));
        // The steps have to run in this order: connection, sender and recipients, the start of the
        // data, the message header, then the body. The body was composed empty, so all of its text
        // comes from the pieces below.
        ASSERT_TRUE(smtp->Connect());
        ASSERT_TRUE(smtp->SendHeaderInfo());
        ASSERT_TRUE(smtp->__StartData());
        ASSERT_TRUE(smtp->SendHeader(false));
        // This piece ends in CR and the next begins with LF, and the two must count as one line
        // end. SendRaw adds nothing of its own, while SendData below closes its text with the CR
        // LF that follows RSET.
        ASSERT_TRUE(smtp->SendRaw("first\n.\r"));
        ASSERT_TRUE(smtp->SendData(Value("\nRSET")));
        // The piece starts with a period at the start of a line, and ends in a CR that no LF
        // follows. The sender can settle that CR only when the next piece arrives.
        ASSERT_TRUE(smtp->SendRaw(".second\n..\r"));
        ASSERT_TRUE(smtp->SendRaw("third\r"));
        ASSERT_TRUE(smtp->SendRaw("\n."));
        // Nothing before this has ended the data, so the message is completed here and the result
        // tells whether the server took it.
        EXPECT_TRUE(smtp->Disconnect()) << smtp->Error() << ": " << smtp->ErrorMsg();
    }
    for (const std::string* subject : {&composed.subject, &streamed_subject}) {
        SCOPED_TRACE(*subject);
        const auto got = Fetch(Reader(), TokenOf(*subject));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Subject(), *subject);
        // The end-of-data mark adds the last line end.
        EXPECT_TRUE(SameBytes(got->cText, arrived + "\r\n"));
    }
}

TEST_F(MailIntegration, StreamedAttachmentsOfEverySizeArriveWhole) {
    // Sizes from 0 to 300 cover the empty file, all remainders of the three-byte groups both
    // encodings work in, and several full lines with a short last one.
    constexpr std::size_t kLargest = 300;
    std::vector<std::string> contents;
    for (std::size_t size = 0; size <= kLargest; ++size) {
        std::string bytes(size, '\0');
        // The factor 131 is odd, so the bytes run through all 256 values before they repeat.
        // Adding the size makes neighbouring files differ from the first byte on: a file of 2
        // bytes holds 2 and 133.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xFF);
        char name[16];
        std::snprintf(name, sizeof name, "f%03zu.bin", size);
        WriteFile(dir_ / name, bytes);
        contents.push_back(std::move(bytes));
    }
    // The name must be formed exactly as in the loop above, for example "f007.bin" for 7 bytes,
    // because the files are found through it when they are sent and when they are compared.
    const auto file = [&](std::size_t size) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03zu.bin", size);
        return (dir_ / name).string();
    };

    const std::string uu_subject = NewSubject();
    const std::string base64_subject = NewSubject();
    for (const bool uuencode : {true, false}) {
        auto email = Compose(Reader(), {uuencode ? uu_subject : base64_subject, "", "", {}});
        auto smtp = std::make_shared<StreamingSmtp>(Value(email), Value(servers_->host),
                                                    Value(servers_->smtp_port));
        smtp->EmailFormat(Value(uuencode ? CSmtp::kFormatUUencode : CSmtp::kFormatMime));
        ASSERT_TRUE(smtp->Connect());
        ASSERT_TRUE(smtp->SendHeaderInfo());
        ASSERT_TRUE(smtp->__StartData());
        ASSERT_TRUE(smtp->SendHeader(!uuencode));
        // All 301 files go into one message in the order of their sizes. The checks below take
        // position and size as the same number.
        for (std::size_t size = 0; size <= kLargest; ++size) {
            ASSERT_TRUE(uuencode ? smtp->__SendUUencode(file(size)) : smtp->__SendBase64(file(size)))
                << size;
        }
        // The streamer leaves the multipart open, so the closing boundary is written here after
        // the last file. A uuencoded body has no such frame.
        if (!uuencode) {
            ASSERT_TRUE(smtp->SendData(Value("--" + email->Boundary() + "--")));
        }
        EXPECT_TRUE(smtp->Disconnect()) << smtp->Error() << ": " << smtp->ErrorMsg();
    }

    {
        SCOPED_TRACE("uuencode");
        const auto got = Fetch(Reader(), TokenOf(uu_subject));
        ASSERT_TRUE(got);
        const std::string& body = got->cText;
        const fs::path out = dir_ / "uu-out";
        fs::create_directories(out);
        std::size_t begin = body.find("begin 666 ");
        for (std::size_t size = 0; size <= kLargest; ++size) {
            SCOPED_TRACE(size);
            ASSERT_NE(begin, std::string::npos);
            // The part runs up to the next "begin" line, or to the end of the body for the last
            // file. Encoded lines use no lower-case letters, so file contents cannot imitate the
            // mark.
            const std::size_t next = body.find("begin 666 ", begin + 1);
            const std::string part = body.substr(begin, next == std::string::npos ? next : next - begin);
            EXPECT_EQ(SaveUUDecoded(out.string(), "", part), size);
            EXPECT_TRUE(SameBytes(ReadFile(fs::path(out) / fs::path(file(size)).filename()),
                                  contents[size]));
            begin = next;
        }
        // No "begin" line may be left after the last size, so there are exactly as many files as
        // were sent.
        EXPECT_EQ(begin, std::string::npos);
    }
    {
        SCOPED_TRACE("base64");
        const auto got = Fetch(Reader(), TokenOf(base64_subject));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->aAttachments.size(), kLargest + 1);
        for (std::size_t size = 0; size <= kLargest; ++size) {
            SCOPED_TRACE(size);
            EXPECT_EQ(got->aAttachmentNames[size].AsString(), fs::path(file(size)).filename());
            // The client keeps attachments in their base64 form, so they are decoded here before
            // the bytes are compared.
            EXPECT_TRUE(SameBytes(Base64Decode(got->aAttachments[size].AsString()), contents[size]));
        }
    }
}

}  // namespace
}  // namespace tessel

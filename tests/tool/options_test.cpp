#include "options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tessel::tool {
namespace {

struct Parsed {
    ParseResult result;
    std::string out, err;
};

Parsed Parse(const std::vector<const char*>& args) {
    // The parser expects the program name first, as main receives it, so callers list only what
    // follows it.
    std::vector<const char*> argv{"tessel"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream out, err;
    auto result = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
    return {std::move(result), out.str(), err.str()};
}

template <typename T>
const T& As(const Parsed& parsed) {
    EXPECT_TRUE(parsed.result.command.has_value()) << parsed.err;
    // static keeps the fallback alive after the return, so the reference stays valid. A missing
    // command is reported with the parser's error text; a missing command or one of another type
    // gives a default-built T instead of an exception.
    static const T empty{};
    if (!parsed.result.command || !std::holds_alternative<T>(*parsed.result.command)) return empty;
    // The reference points into parsed. A temporary Parsed lives only to the end of the full
    // expression, so a caller must either use the value there or copy it, as the tests below do.
    return std::get<T>(*parsed.result.command);
}

class OptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id separates test programs that run at the same time.
        folder_ = std::filesystem::temp_directory_path() /
                  ("tessel-options-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "body.txt") << "hello\n";
        std::ofstream(folder_ / "a.bin") << "a";
        std::ofstream(folder_ / "b.bin") << "b";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // Returns a temporary string. File(...).c_str() inside a Parse call stays valid until that
    // whole expression ends, which is after the parser has run; a pointer stored for later would
    // dangle.
    std::string File(const char* name) const { return (folder_ / name).string(); }
    std::filesystem::path folder_;
};

TEST(ServerAddress, HostWithOptionalPort) {
    // 25 is the default passed in below, used when the text has no colon. Once there is a colon, a
    // whole number from 1 to 65535 must follow, and the host must not be empty.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"mail.example.test", true, "mail.example.test", 25},
        {"127.0.0.1:2525", true, "127.0.0.1", 2525},
        {"h:65535", true, "h", 65535},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:", false, "", 0},
        {"h:25x", false, "", 0},
        {":25", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        const auto address = ParseServerAddress(c.text, 25);
        ASSERT_EQ(address.has_value(), c.ok) << c.text;
        // Refused texts give no address, so there is nothing to compare.
        if (!address) continue;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
}

TEST(AddressList, SplitsAtSemicolonsTrimsAndDropsEmptyEntries) {
    EXPECT_EQ(SplitAddressList(" a@x.test ;Bee <b@x.test>;; ;c@x.test;"),
              (std::vector<std::string>{"a@x.test", "Bee <b@x.test>", "c@x.test"}));
    EXPECT_TRUE(SplitAddressList("").empty());
}

TEST_F(OptionsTest, SendTakesEveryComposingOption) {
    const auto parsed = Parse({"send",
                               "--server",
                               "smtp.example.test:587",
                               "--from",
                               "me@x.test",
                               "--from-name",
                               "Me",
                               "--to",
                               "a@x.test;b@x.test",
                               "--cc",
                               "c@x.test",
                               "--bcc",
                               "d@x.test",
                               "--subject",
                               "Hi",
                               "--text",
                               File("body.txt").c_str(),
                               "--html",
                               File("body.txt").c_str(),
                               "--attach",
                               File("a.bin").c_str(),
                               "--attach",
                               File("b.bin").c_str(),
                               "--user",
                               "me",
                               "--password-env",
                               "SMTP_PW",
                               "-v"});
    const auto& send = As<SendOptions>(parsed);
    EXPECT_EQ(send.server.host, "smtp.example.test");
    EXPECT_EQ(send.server.port, 587);
    EXPECT_EQ(send.message.from_name, "Me");
    // One --to with a semicolon gives two recipients, while --attach is repeated, once for each
    // file, and keeps the given order.
    EXPECT_EQ(send.message.to, (std::vector<std::string>{"a@x.test", "b@x.test"}));
    EXPECT_EQ(send.message.bcc, (std::vector<std::string>{"d@x.test"}));
    EXPECT_EQ(send.message.attachments, (std::vector<std::string>{File("a.bin"), File("b.bin")}));
    EXPECT_EQ(send.user, "me");
    EXPECT_EQ(send.password_env, "SMTP_PW");
    EXPECT_TRUE(send.global.verbose);
    EXPECT_FALSE(send.global.json);
}

TEST_F(OptionsTest, MailboxCommandsAndDefaults) {
    // --json is a global option: here it comes after the subcommand and its number, in the imap
    // case below before the command, and both places must work.
    const auto info =
        Parse({"pop", "--server", "pop.x.test", "--user", "u", "info", "3", "--json"});
    const auto& pop = As<PopOptions>(info);
    EXPECT_EQ(pop.server.port, 110);
    EXPECT_EQ(pop.command, MailboxCommand::kInfo);
    EXPECT_EQ(pop.number, 3u);
    EXPECT_TRUE(pop.global.json);
    // Without --password-env the value is absent rather than an empty name.
    EXPECT_FALSE(pop.password_env.has_value());

    const auto get = Parse({"--json", "imap", "--server", "imap.x.test", "--user", "u", "--mailbox",
                            "Archive", "get", "2", "--save-dir", folder_.c_str()});
    const auto& imap = As<ImapOptions>(get);
    EXPECT_EQ(imap.server.port, 143);
    EXPECT_EQ(imap.mailbox, "Archive");
    EXPECT_EQ(imap.command, MailboxCommand::kGet);
    EXPECT_EQ(imap.save_dir, folder_.string());
    // Used within one statement, since the Parsed temporary is gone after it.
    EXPECT_EQ(
        As<PopOptions>(Parse({"pop", "--server", "h", "--user", "u", "get", "1", "--raw", "m.eml"}))
            .raw_file,
        "m.eml");
    EXPECT_TRUE(imap.global.json);

    EXPECT_EQ(As<ImapOptions>(Parse({"imap", "--server", "h", "--user", "u", "status"})).mailbox,
              "inbox");
    EXPECT_EQ(As<PopOptions>(Parse({"pop", "--server", "h", "--user", "u", "ids"})).command,
              MailboxCommand::kIds);
    EXPECT_EQ(As<MimeDecodeOptions>(Parse({"mime", "decode", File("body.txt").c_str()})).input_file,
              File("body.txt"));
    EXPECT_TRUE(As<DemoOptions>(Parse({"demo", "--keep-files"})).keep_files);
}

TEST_F(OptionsTest, TlsSwitchesAndTheirDefaultPorts) {
    // A copy, not a reference, because the Parsed temporary ends with this statement. This is the
    // baseline: no switch given means no TLS and the "login" method.
    const auto plain = As<SendOptions>(
        Parse({"send", "--server", "h", "--from", "a", "--to", "b", "--subject", "s"}));
    EXPECT_EQ(plain.security.tls, TlsChoice::kNone);
    EXPECT_EQ(plain.security.auth, "login");
    EXPECT_FALSE(plain.security.insecure);
    struct Case {
        std::vector<const char*> args;
        TlsChoice tls;
        std::uint16_t port;
    };
    // --tls moves the default port to the one for TLS from the first byte: 25 becomes 465, 110
    // becomes 995 and 143 becomes 993. --starttls keeps the plain port, as the connection starts
    // unencrypted and is upgraded later. A port in the address, as in "h:1995", takes precedence
    // over both.
    const std::vector<Case> cases = {
        {{"send", "--server", "h", "--from", "a", "--to", "b", "--subject", "s", "--tls"},
         TlsChoice::kImplicit,
         465},
        {{"send", "--server", "h", "--from", "a", "--to", "b", "--subject", "s", "--starttls"},
         TlsChoice::kStartTls,
         25},
        {{"pop", "--server", "h", "--user", "u", "--tls", "status"}, TlsChoice::kImplicit, 995},
        {{"pop", "--server", "h:1995", "--user", "u", "--tls", "status"},
         TlsChoice::kImplicit,
         1995},
        {{"pop", "--server", "h", "--user", "u", "--starttls", "status"},
         TlsChoice::kStartTls,
         110},
        {{"imap", "--server", "h", "--user", "u", "--tls", "status"}, TlsChoice::kImplicit, 993},
        {{"imap", "--server", "h", "--user", "u", "--starttls", "status"},
         TlsChoice::kStartTls,
         143},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.args);
        // Stops the test here on a failed parse, since the visit below dereferences the command.
        ASSERT_TRUE(parsed.result.command.has_value()) << parsed.err;
        std::visit(
            [&](const auto& options) {
                // std::visit compiles this lambda for every type the variant can hold. The check
                // is made at compile time, so a type without security or server members takes the
                // failure branch and its missing members are not compiled.
                if constexpr (requires { options.security.tls; options.server.port; }) {
                    EXPECT_EQ(options.security.tls, c.tls);
                    EXPECT_EQ(options.server.port, c.port);
                } else {
                    ADD_FAILURE() << "not a server command";
                }
            },
            *parsed.result.command);
    }
    // The CA file has to exist but is not checked as a certificate at this stage: a plain text
    // file is accepted.
    const auto imap = As<ImapOptions>(
        Parse({"imap", "--server", "h", "--user", "u", "--cafile", File("body.txt").c_str(),
               "--insecure", "--auth", "xoauth2", "--token-env", "TOKEN", "status"}));
    EXPECT_EQ(imap.security.ca_file, File("body.txt"));
    EXPECT_TRUE(imap.security.insecure);
    EXPECT_EQ(imap.security.auth, "xoauth2");
    EXPECT_EQ(imap.security.token_env, "TOKEN");
}

TEST_F(OptionsTest, UnusableCommandLinesAreUsageErrors) {
    const std::vector<std::vector<const char*>> bad = {
        {},
        {"frobnicate"},
        {"send", "--server", "h", "--from", "a", "--subject", "s"},  // no --to
        {"send", "--server", "h:99999", "--from", "a", "--to", "b", "--subject", "s"},
        {"send", "--server", "h", "--from", "a", "--to", "b", "--subject", "s", "--password-env",
         "V"},
        {"send", "--server", "h", "--from", "a", "--to", "b", "--subject", "s", "--attach",
         "/no/such/file"},
        {"send", "--server", "h", "--from", "a", "--to", "b", "--subject", "s", "--password", "x"},
        {"pop", "--server", "h", "--user", "u"},         // no COMMAND
        {"pop", "--server", "h", "--user", "u", "get"},  // no N
        {"pop", "--server", "h", "--user", "u", "get", "0"},
        {"pop", "--server", "h", "--user", "u", "delete", "x"},
        {"imap", "--server", "h", "--user", "u", "list"},  // POP3 only
        {"pop", "--server", "h", "--user", "u", "get", "1", "--raw", "m.eml", "--save-dir", "."},
        {"pop", "--server", "h", "--user", "u", "--tls", "--starttls", "status"},
        {"pop", "--server", "h", "--user", "u", "--auth", "cram-md5", "status"},
        {"ftp", "--server", "h", "--auth", "plain", "pwd"},  // USER and PASS only
        {"imap", "--server", "h", "--user", "u", "--cafile", "/no/such/ca.pem", "status"},
        {"mime"},
        {"mime", "decode"},
    };
    for (const auto& args : bad) {
        const auto parsed = Parse(args);
        EXPECT_FALSE(parsed.result.command.has_value());
        EXPECT_EQ(parsed.result.exit_code, kExitUsage);
        EXPECT_FALSE(parsed.err.empty());
    }
}

TEST(Options, HelpEverywhereAndVersion) {
    // --help must win over missing arguments: "pop --help" names no server and "pop get --help" no
    // message number, yet neither is an error.
    for (const auto& args : std::vector<std::vector<const char*>>{{"--help"},
                                                                  {"demo", "--help"},
                                                                  {"send", "--help"},
                                                                  {"mime", "encode", "--help"},
                                                                  {"mime", "decode", "--help"},
                                                                  {"pop", "--help"},
                                                                  {"pop", "get", "--help"},
                                                                  {"imap", "--help"}}) {
        const auto parsed = Parse(args);
        // As with a usage error there is no command to run, so the caller has to tell the two
        // apart by the exit code. Help text goes to the output stream, not the error stream.
        EXPECT_FALSE(parsed.result.command.has_value());
        EXPECT_EQ(parsed.result.exit_code, kExitOk);
        EXPECT_NE(parsed.out.find("Usage"), std::string::npos) << *args.begin();
    }
    const auto version = Parse({"--version"});
    EXPECT_EQ(version.result.exit_code, kExitOk);
    EXPECT_NE(version.out.find(kToolVersion), std::string::npos);
}

}  // namespace
}  // namespace tessel::tool

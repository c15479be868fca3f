#pragma once
// The tool's command line: one options struct per command, filled by ParseCommandLine.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
class Validator;
}

namespace tessel::tool {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,  // the operation did not do what was asked (server refusal, bad check ...)
    kExitUsage = 2,   // the command line or its inputs were not usable
};

struct ServerAddress {
    std::string host;
    std::uint16_t port = 0;
};
// "HOST" or "HOST:PORT"; nullopt when the port is not a number from 1 to 65535 or the host is
// empty.
std::optional<ServerAddress> ParseServerAddress(std::string_view text, std::uint16_t default_port);

// Checks a --server value with ParseServerAddress.
const CLI::Validator& ServerValidator();

// Addresses separated by ";", each trimmed; empty entries are dropped.
std::vector<std::string> SplitAddressList(std::string_view text);

struct GlobalOptions {
    bool verbose = false;
    bool json = false;
};

// TLS and log-on choices of a command that talks to a server.
enum class TlsChoice { kNone, kImplicit, kStartTls };
struct SecurityOptions {
    TlsChoice tls = TlsChoice::kNone;
    std::string ca_file;         // empty: the system's trust store
    bool insecure = false;       // no certificate check (a warning goes to standard error)
    std::string auth = "login";  // login, plain or xoauth2
    std::optional<std::string> token_env;  // xoauth2: the variable holding the bearer token
};
// --cafile and --insecure: whose certificates to trust.
void AddTrustOptions(CLI::App& command, SecurityOptions& security);
// Adds --tls (whose help names `tls_port`, the command's port for TLS from the first byte),
// --starttls, --cafile, --insecure and, with `log_on_methods`, --auth and --token-env.
void AddSecurityOptions(CLI::App& command, SecurityOptions& security, std::uint16_t tls_port,
                        bool log_on_methods = true);
// The port of the server when the command line names none: `implicit_tls_port` with --tls.
std::uint16_t DefaultPort(const SecurityOptions& security, std::uint16_t plain_port,
                          std::uint16_t implicit_tls_port);

struct ComposeOptions {
    std::string from;
    std::string from_name;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::string text_file;  // empty: no plain text
    std::string html_file;  // empty: no HTML
    std::vector<std::string> attachments;
};

struct DemoOptions {
    GlobalOptions global;
    bool keep_files = false;  // leave the demo's temporary folder in place
};

struct SendOptions {
    GlobalOptions global;
    ServerAddress server;
    ComposeOptions message;
    std::optional<std::string> user;  // given: AUTH LOGIN is used
    std::optional<std::string> password_env;
    SecurityOptions security;
};

struct MimeEncodeOptions {
    GlobalOptions global;
    ComposeOptions message;
    std::string output_file;  // empty: standard output
};

struct MimeDecodeOptions {
    GlobalOptions global;
    std::string input_file;
    std::string save_dir;  // empty: attachments are not saved
    bool overwrite = false;  // replace files of the same name (else a free name is taken)
};

enum class MailboxCommand { kStatus, kList, kIds, kInfo, kGet, kDelete };

struct MailboxOptions {
    GlobalOptions global;
    ServerAddress server;
    std::string user;
    std::optional<std::string> password_env;
    SecurityOptions security;
    MailboxCommand command = MailboxCommand::kStatus;
    std::uint32_t number = 0;  // info, get, delete
    std::string save_dir;      // get
    bool overwrite = false;    // get: replace files of the same name
    std::string raw_file;      // get: the message as received, not decoded
};

struct PopOptions : MailboxOptions {};
struct ImapOptions : MailboxOptions {
    std::string mailbox = "inbox";
};

enum class NewsCommand {
    kGroups, kGroup, kHead, kBody, kArticle, kStat, kNext, kLast, kNewNews, kNewGroups, kPost,
    kGet,
};

struct NewsOptions {
    GlobalOptions global;
    ServerAddress server;
    SecurityOptions security;
    std::optional<std::string> user;  // given: AUTHINFO USER/PASS
    std::optional<std::string> password_env;
    NewsCommand command = NewsCommand::kGroups;
    std::string group;    // --group, or the argument of `group` and `newnews`
    std::string pattern;  // groups
    std::string article;  // head, body, article, stat, get: a number or a message identifier
    std::string since;    // newnews, newgroups: "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS"
    bool gmt = false;
    // post
    std::string from;
    std::string newsgroups;
    std::string subject;
    std::string text_file;  // "-": standard input
    std::vector<std::string> attachments;
    // get
    std::string save_dir;
    bool overwrite = false;
};

enum class HttpCommand { kGet, kHead, kPost };

struct HttpOptions {
    GlobalOptions global;
    HttpCommand command = HttpCommand::kGet;
    std::string url;
    std::string output_file;  // get: empty means standard output
    std::string data_file;    // post: "-" is standard input
    SecurityOptions security;  // https: --cafile and --insecure (the URL says whether TLS)
};

enum class FtpCommand { kList, kGet, kPut, kMkdir, kRmdir, kRemove, kRename, kPwd };

struct FtpOptions {
    GlobalOptions global;
    ServerAddress server;
    SecurityOptions security;  // --auth is login only
    std::string user = "anonymous";
    std::optional<std::string> password_env;
    bool active = false;
    FtpCommand command = FtpCommand::kList;
    std::string first;   // ls DIR, get REMOTE, put LOCAL, mkdir/rmdir/rm NAME, mv FROM
    std::string second;  // get LOCAL, put REMOTE, mv TO
    bool overwrite = false;
};

using Command = std::variant<DemoOptions, SendOptions, MimeEncodeOptions, MimeDecodeOptions,
                             PopOptions, ImapOptions, NewsOptions, HttpOptions, FtpOptions>;

struct ParseResult {
    std::optional<Command> command;  // none: help or version was shown, or the line was wrong
    int exit_code = kExitOk;
};

inline constexpr std::string_view kToolVersion = "0.1.0";

// Parses argv; help, version and error texts go to `out` and `err`.
ParseResult ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);

}  // namespace tessel::tool

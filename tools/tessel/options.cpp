/*
 * Turns the command line into one filled command structure, or into an exit code when there is
 * nothing to run. ParseCommandLine binds a local structure for every command to the parser,
 * parses, and then completes and returns only the one that was chosen. Work that depends on the
 * whole line, such as default ports, address lists and the global flags, waits until parsing is
 * over, because options may come in any order. The option helpers are shared between commands, so
 * the same option behaves alike in each of them.
 */
#include "options.hpp"

#include "news_command.hpp"
#include "transfer_commands.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <ostream>

namespace tessel::tool {
namespace {

// The first three also serve STARTTLS, which begins on a plain connection; the other three are for
// TLS from the first byte. DefaultPort makes the choice.
constexpr std::uint16_t kSmtpPort = 25;
constexpr std::uint16_t kPopPort = 110;
constexpr std::uint16_t kImapPort = 143;
constexpr std::uint16_t kSmtpsPort = 465;
constexpr std::uint16_t kPop3sPort = 995;
constexpr std::uint16_t kImapsPort = 993;

// For " a b " the first kept position is 1 and the last is 3, so 3 - 1 + 1 = 3 characters remain:
// "a b". Text of blanks alone returns early, so the second search does find a character.
std::string_view TrimSpaces(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The texts of the composing options as given, before the lists are split.
struct ComposeArguments {
    std::string to, cc, bcc;
};

void AddComposeOptions(CLI::App& command, ComposeOptions& options, ComposeArguments& lists) {
    command.add_option("--from", options.from, "Sender address")->required();
    command.add_option("--from-name", options.from_name, "Sender display name");
    command.add_option("--to", lists.to, "Recipients, separated by \";\"")->required();
    command.add_option("--cc", lists.cc, "Copy recipients, separated by \";\"");
    command.add_option("--bcc", lists.bcc, "Blind copy recipients, separated by \";\"");
    command.add_option("--subject", options.subject, "Subject line")->required();
    // Either check is enough: the path of an existing file, or "-", which need not exist as a
    // file.
    command.add_option("--text", options.text_file, "File with the plain-text body (\"-\": standard input)")
        ->check(CLI::ExistingFile | CLI::IsMember({"-"}));
    command.add_option("--html", options.html_file, "File with the HTML body (\"-\": standard input)")
        ->check(CLI::ExistingFile | CLI::IsMember({"-"}));
    // Each --attach takes one value, so several files are given as `--attach a --attach b`.
    // Without this limit a list option would also take the words that follow it.
    command.add_option("--attach", options.attachments, "File to attach (repeatable)")
        ->allow_extra_args(false)
        ->check(CLI::ExistingFile);
}

// Call it after parsing: until then the texts are empty and the lists would be too.
void SplitLists(ComposeOptions& options, const ComposeArguments& lists) {
    options.to = SplitAddressList(lists.to);
    options.cc = SplitAddressList(lists.cc);
    options.bcc = SplitAddressList(lists.bcc);
}

// The options every mailbox command shares, and its COMMAND subcommands.
struct MailboxArguments {
    std::string server;
    CLI::App* status = nullptr;
    // This pointer, `ids` and `info` stay null for IMAP, which is not given these subcommands, so
    // test them before use.
    CLI::App* list = nullptr;
    CLI::App* ids = nullptr;
    CLI::App* info = nullptr;
    CLI::App* get = nullptr;
    CLI::App* remove = nullptr;
};

// The subcommands made here for one mailbox share a single `number`, which works because only one
// of them can be given. The range refuses 0 and otherwise allows all that 32 bits hold.
CLI::App* AddNumberedCommand(CLI::App& parent, const char* name, const char* description,
                             std::uint32_t& number) {
    auto* command = parent.add_subcommand(name, description);
    command->add_option("N", number, "Message number (from 1)")
        ->required()
        ->check(CLI::Range(1u, 0xFFFFFFFFu));
    return command;
}

// `pop_listings` tells the two protocols apart: true adds the list, ids and info subcommands and
// names the POP3 port in the help for --tls. The port really used is worked out later, in
// FinishMailbox.
void AddMailboxCommands(CLI::App& command, MailboxOptions& options, MailboxArguments& arguments,
                        bool pop_listings) {
    command.add_option("--server", arguments.server, "Server as HOST[:PORT]")
        ->type_name("HOST[:PORT]")
        ->required()
        ->check(ServerValidator());
    command.add_option("--user", options.user, "User name")->required();
    command.add_option("--password-env", options.password_env,
                       "Environment variable holding the password (else it is asked for)");
    AddSecurityOptions(command, options.security, pop_listings ? kPop3sPort : kImapsPort);
    command.require_subcommand(1);
    arguments.status = command.add_subcommand("status", "Number of messages and total size");
    if (pop_listings) {
        arguments.list = command.add_subcommand("list", "Message numbers and sizes");
        arguments.ids = command.add_subcommand("ids", "Message numbers and unique ids");
        arguments.info =
            AddNumberedCommand(command, "info", "Date, time, sender and subject", options.number);
    }
    arguments.get =
        AddNumberedCommand(command, "get", "Fetch and decode a message", options.number);
    // Kept in a variable so that --raw can exclude it below: a message is either saved as received
    // or decoded with its attachments saved, and giving both options is a parse error.
    auto* save_dir =
        arguments.get->add_option("--save-dir", options.save_dir, "Save the attachments here")
            ->check(CLI::ExistingDirectory);
    arguments.get->add_flag("--overwrite", options.overwrite,
                            "Replace files of the same name (else a free name is chosen)");
    arguments.get
        ->add_option("--raw", options.raw_file,
                     "Save the message as received into this file instead of decoding it")
        ->excludes(save_dir);
    arguments.remove = AddNumberedCommand(command, "delete", "Delete a message", options.number);
}

void FinishMailbox(MailboxOptions& options, const MailboxArguments& arguments,
                   std::uint16_t default_port, std::uint16_t implicit_tls_port) {
    // The dereference relies on ServerValidator having accepted this text; whether an address is
    // valid does not depend on the default port.
    options.server = *ParseServerAddress(
        arguments.server, DefaultPort(options.security, default_port, implicit_tls_port));
    const std::pair<CLI::App*, MailboxCommand> commands[] = {
        {arguments.status, MailboxCommand::kStatus}, {arguments.list, MailboxCommand::kList},
        {arguments.ids, MailboxCommand::kIds},       {arguments.info, MailboxCommand::kInfo},
        {arguments.get, MailboxCommand::kGet},       {arguments.remove, MailboxCommand::kDelete},
    };
    for (const auto& [subcommand, kind] : commands) {
        // The null test comes first because the table also lists subcommands that IMAP lacks. Just
        // one subcommand can have been parsed, so the order of the table does not matter.
        if (subcommand != nullptr && subcommand->parsed()) options.command = kind;
    }
}

}  // namespace

const CLI::Validator& ServerValidator() {
    // Built once, on first use, and shared by the server options of all commands. For CLI11 an
    // empty result means that the value is accepted.
    static const CLI::Validator validator(
        [](std::string& value) -> std::string {
            // The port 1 is only a filler: the parsed address is thrown away and just its validity
            // counts.
            return ParseServerAddress(value, 1) ? "" : "expected HOST or HOST:PORT, got " + value;
        },
        "");
    return validator;
}

void AddTrustOptions(CLI::App& command, SecurityOptions& security) {
    command
        .add_option("--cafile", security.ca_file,
                    "Trust the CA certificates in this PEM file instead of the system's")
        ->check(CLI::ExistingFile);
    command.add_flag("--insecure", security.insecure,
                     "Do not check the server's certificate (for test servers only)");
}

// The callbacks keep a reference to `security` and write to it during parsing, so it must live
// that long. If neither flag is given, `tls` keeps its initial value. `tls_port` appears in the
// help text only.
void AddSecurityOptions(CLI::App& command, SecurityOptions& security, std::uint16_t tls_port,
                        bool log_on_methods) {
    auto* tls = command.add_flag_callback(
        "--tls", [&security] { security.tls = TlsChoice::kImplicit; },
        "TLS from the first byte (default port " + std::to_string(tls_port) + ")");
    auto* starttls = command.add_flag_callback(
        "--starttls", [&security] { security.tls = TlsChoice::kStartTls; },
        "Plain connection upgraded with STARTTLS (STLS); fails when the server cannot");
    tls->excludes(starttls);
    AddTrustOptions(command, security);
    // Commands that pass false get the TLS and trust options but neither --auth nor --token-env.
    if (!log_on_methods) return;
    command.add_option("--auth", security.auth, "Log-on method")
        ->check(CLI::IsMember({"login", "plain", "xoauth2"}))
        ->capture_default_str();
    command.add_option("--token-env", security.token_env,
                       "Environment variable holding the XOAUTH2 bearer token");
}

std::uint16_t DefaultPort(const SecurityOptions& security, std::uint16_t plain_port,
                          std::uint16_t implicit_tls_port) {
    return security.tls == TlsChoice::kImplicit ? implicit_tls_port : plain_port;
}

// What follows the last colon must be a port. "mail.example" gets the default port and
// "mail.example:2525" its own, while "mail.example:", "mail.example:25x" and ":25" give nullopt.
std::optional<ServerAddress> ParseServerAddress(std::string_view text, std::uint16_t default_port) {
    ServerAddress address{std::string(text), default_port};
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        const auto port_text = text.substr(colon + 1);
        unsigned port = 0;
        const auto* end = port_text.data() + port_text.size();
        const auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
        // The number is read into a wider type so that the range can be checked before the cast:
        // 70000 is refused here, where 16 bits would turn it into 4464.
        if (port_text.empty() || ec != std::errc() || ptr != end || port == 0 || port > 65535) {
            return std::nullopt;
        }
        address.host = std::string(text.substr(0, colon));
        address.port = static_cast<std::uint16_t>(port);
    }
    if (address.host.empty()) return std::nullopt;
    return address;
}

// Keeps order and duplicates and drops blank entries: "a@x ; ;b@y" gives "a@x" and "b@y".
std::vector<std::string> SplitAddressList(std::string_view text) {
    std::vector<std::string> addresses;
    while (!text.empty()) {
        // With no separator left, find returns npos, and the minimum makes the rest of the text
        // the last entry.
        const auto end = std::min(text.find(';'), text.size());
        const auto entry = TrimSpaces(text.substr(0, end));
        if (!entry.empty()) addresses.emplace_back(entry);
        // Steps over the separator too. After the last entry end + 1 would pass the end of the
        // text, which remove_prefix does not allow, so it is held to the size and the loop ends.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return addresses;
}

ParseResult ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err) {
    CLI::App app{"tessel: mail, news, web and file transfer with the tessel library", "tessel"};
    app.footer(
        "Passwords are never taken from the command line: --password-env VAR names an environment\n"
        "variable, otherwise the password is asked for on the terminal.\n"
        "Exit codes: 0 done, 1 the operation failed, 2 the command line or an input was unusable.");
    app.set_version_flag("--version", std::string(kToolVersion));
    GlobalOptions global;
    app.add_flag("-v,--verbose", global.verbose, "Show the status notifications as they happen");
    app.add_flag("--json", global.json, "Machine-readable output");
    app.require_subcommand(1);
    app.fallthrough();  // -v and --json may also follow a command

    // From here on each command's storage is declared before the parse and outlives it, since the
    // parser holds references to it.
    DemoOptions demo;
    auto* demo_command = app.add_subcommand(
        "demo", "Send, fetch and decode a message over a built-in loopback demo mail drop");
    demo_command->add_flag("--keep-files", demo.keep_files, "Keep the demo's temporary folder");

    SendOptions send;
    ComposeArguments send_lists;
    std::string send_server;
    auto* send_command = app.add_subcommand("send", "Compose a message and send it over SMTP");
    send_command->add_option("--server", send_server, "SMTP server as HOST[:PORT]")
        ->type_name("HOST[:PORT]")
        ->required()
        ->check(ServerValidator());
    AddComposeOptions(*send_command, send.message, send_lists);
    auto* user_option = send_command->add_option("--user", send.user, "User name for AUTH LOGIN");
    send_command
        ->add_option("--password-env", send.password_env,
                     "Environment variable holding the password (else it is asked for)")
        ->needs(user_option);
    AddSecurityOptions(*send_command, send.security, kSmtpsPort);

    auto* mime_command = app.add_subcommand("mime", "Write or read MIME message files");
    mime_command->require_subcommand(1);
    MimeEncodeOptions encode;
    ComposeArguments encode_lists;
    auto* encode_command = mime_command->add_subcommand("encode", "Compose a message into a file");
    AddComposeOptions(*encode_command, encode.message, encode_lists);
    encode_command->add_option("-o,--output", encode.output_file,
                               "File to write (standard output when omitted)");
    MimeDecodeOptions decode;
    auto* decode_command = mime_command->add_subcommand("decode", "Decode a message file");
    decode_command->add_option("FILE", decode.input_file, "Message file (\"-\": standard input)")
        ->required()
        ->check(CLI::ExistingFile | CLI::IsMember({"-"}));
    decode_command->add_option("--save-dir", decode.save_dir, "Save the attachments here")
        ->check(CLI::ExistingDirectory);
    decode_command->add_flag("--overwrite", decode.overwrite,
                             "Replace files of the same name (else a free name is chosen)");

    PopOptions pop;
    MailboxArguments pop_arguments;
    auto* pop_command = app.add_subcommand("pop", "Read a POP3 mailbox");
    AddMailboxCommands(*pop_command, pop, pop_arguments, true);

    ImapOptions imap;
    MailboxArguments imap_arguments;
    auto* imap_command = app.add_subcommand("imap", "Read an IMAP mailbox");
    AddMailboxCommands(*imap_command, imap, imap_arguments, false);
    imap_command->add_option("--mailbox", imap.mailbox, "Mailbox name")->capture_default_str();

    NewsOptions news;
    NewsArguments news_arguments;
    AddNewsCommand(app, news, news_arguments);
    HttpOptions http;
    FtpOptions ftp;
    TransferArguments transfer_arguments;
    AddTransferCommands(app, http, ftp, transfer_arguments);

    try {
        // Also throws for --help and --version, which CLI11 treats as an early end with code 0.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Prints the help or the error and gives CLI11's own code. Any code but 0 becomes
        // kExitUsage, so its many error numbers do not reach the shell, and the empty command
        // tells the caller that there is nothing to run.
        const int code = app.exit(error, out, err);
        return {std::nullopt, code == 0 ? kExitOk : kExitUsage};
    }

    // require_subcommand(1) lets just one command through, so one branch applies. Assigning to
    // `result.command` copies the structure, so each branch completes it first. The Finish
    // functions of the last three branches do both: they test whether their command was given and,
    // if so, complete its options.
    ParseResult result;
    if (demo_command->parsed()) {
        demo.global = global;
        result.command = demo;
    } else if (send_command->parsed()) {
        send.global = global;
        send.server =
            *ParseServerAddress(send_server, DefaultPort(send.security, kSmtpPort, kSmtpsPort));
        SplitLists(send.message, send_lists);
        result.command = send;
    } else if (encode_command->parsed()) {
        encode.global = global;
        SplitLists(encode.message, encode_lists);
        result.command = encode;
    } else if (decode_command->parsed()) {
        decode.global = global;
        result.command = decode;
    } else if (pop_command->parsed()) {
        pop.global = global;
        FinishMailbox(pop, pop_arguments, kPopPort, kPop3sPort);
        result.command = pop;
    } else if (imap_command->parsed()) {
        imap.global = global;
        FinishMailbox(imap, imap_arguments, kImapPort, kImapsPort);
        result.command = imap;
    } else if (FinishNewsOptions(news, news_arguments, global)) {
        result.command = news;
    } else if (FinishHttpOptions(http, transfer_arguments, global)) {
        result.command = http;
    } else if (FinishFtpOptions(ftp, transfer_arguments, global)) {
        result.command = ftp;
    }
    return result;
}

}  // namespace tessel::tool

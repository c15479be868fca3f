/*
 * Carries out the tool's commands: it takes parsed options, does the work through the mail
 * functions, and returns the exit code. RunCommand picks the function by the type of the options.
 * Commands that log on first obtain a password or token, then build a status sink that knows this
 * secret so it can be masked, and only then contact the server. Results go to `out`, errors and
 * warnings to `err`. Unusable input or a missing secret gives kExitUsage; an operation that was
 * tried and failed gives kExitFailed. RunDemo drives the same send, POP3 and IMAP functions
 * against a local mail drop and compares what comes back with what it sent.
 */
#include "commands.hpp"

#include "io.hpp"
#include "maildrop.hpp"
#include "news_command.hpp"
#include "transfer_commands.hpp"
#include "password.hpp"
#include "text_conv.hpp"
#include "wiring.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <system_error>

namespace tessel::tool {
namespace {

namespace fs = std::filesystem;

// Reads the body files of a message to compose, with CR LF line ends.
std::optional<MessageInput> ReadMessageInput(const ComposeOptions& options, std::ostream& err) {
    MessageInput input{options, {}, {}};
    // Standard input can be read to its end only once, so a second body from "-" would find
    // nothing left. The check comes before any reading.
    if (options.text_file == "-" && options.html_file == "-") {
        err << "tessel: standard input can give --text or --html, not both\n";
        return std::nullopt;
    }
    // The pairs hold references, so assigning to `body` below fills `input` itself, although the
    // array is const.
    const std::pair<const std::string&, std::string&> bodies[] = {{options.text_file, input.text},
                                                                  {options.html_file, input.html}};
    for (const auto& [path, body] : bodies) {
        // No file was named for this body; it stays empty, which is not an error.
        if (path.empty()) continue;
        std::string error;
        auto bytes = ReadInputBytes(path, error);
        if (!bytes) {
            err << "tessel: " << error << "\n";
            return std::nullopt;
        }
        body = LfToCrLf(std::move(*bytes));
    }
    return input;
}

// Without --verbose the sink is empty and nothing is printed. Otherwise the printer gets the forms
// of the secret made by SecretForms, so callers must know the secret before they can make the
// sink.
StatusSink MakeStatusSink(const GlobalOptions& global, const std::string& password,
                          std::ostream& err) {
    if (!global.verbose) return {};
    return StatusPrinter(err, SecretForms(password));
}

// Builds credentials with a password and an empty token. The empty token matters: Secret() takes
// it as the sign that the password is the value to hide.
std::optional<Credentials> AskCredentials(const std::string& user,
                                          const std::optional<std::string>& password_env,
                                          const ServerAddress& server, std::ostream& err) {
    auto result =
        ObtainPassword(password_env, "Password for " + user + " at " + server.host + ": ");
    if (!result.password) {
        err << "tessel: " << result.error << "\n";
        return std::nullopt;
    }
    return Credentials{user, std::move(*result.password), {}};
}

// The log-on secret: for --auth xoauth2 the token from --token-env (no password is asked for),
// otherwise the password.
std::optional<Credentials> AskLogon(const std::string& user,
                                    const std::optional<std::string>& password_env,
                                    const SecurityOptions& security, const ServerAddress& server,
                                    std::ostream& err) {
    if (security.auth != "xoauth2") return AskCredentials(user, password_env, server, err);
    if (!security.token_env) {
        err << "tessel: --auth xoauth2 needs --token-env VAR\n";
        return std::nullopt;
    }
    // The token comes from the environment variable alone; unlike the password branch, no prompt
    // text is passed here.
    auto token = PasswordFromEnvironment(*security.token_env);
    if (!token.password) {
        err << "tessel: " << token.error << "\n";
        return std::nullopt;
    }
    // The password stays empty and the token is set, the reverse of AskCredentials, so that
    // Secret() returns the token.
    return Credentials{user, {}, std::move(*token.password)};
}

// What the status output must never show: the password or the token.
const std::string& Secret(const Credentials& credentials) {
    // The result refers into `credentials`, which must therefore outlive its use.
    return credentials.token.empty() ? credentials.password : credentials.token;
}

// Prints whether or not --verbose is given, and to `err`, so that `out` holds nothing but the
// result even with --json. Callers run it before they contact the server.
void WarnIfUnchecked(const SecurityOptions& security, std::ostream& err) {
    if (security.insecure)
        err << "tessel: warning: --insecure: the server's certificate is not checked, so anyone "
               "on the way can read and change the conversation\n";
}

// Turns an outcome into output and exit code: a failure is reported on `err` and leaves `out`
// untouched, a value is printed on `out` as text or JSON.
template <typename T>
int PrintOutcome(const Outcome<T>& outcome, bool json, std::ostream& out, std::ostream& err) {
    if (const auto* failure = std::get_if<Failure>(&outcome)) {
        ReportFailure(err, *failure);
        return kExitFailed;
    }
    PrintResult(out, json, std::get<T>(outcome));
    return kExitOk;
}

// The shared course of the POP3 and IMAP commands. `run` is the protocol's own function; its
// Options type must be the type of `options`, and that type must have the user, password_env,
// security, server and global fields used here.
template <typename Options>
int RunMailbox(const Options& options, std::ostream& out, std::ostream& err,
               Outcome<MailboxResult> (*run)(const Options&, const Credentials&,
                                             const StatusSink&)) {
    const auto credentials =
        AskLogon(options.user, options.password_env, options.security, options.server, err);
    // Without a secret the server is never contacted, so this counts as a usage error and not as a
    // failed operation.
    if (!credentials) return kExitUsage;
    WarnIfUnchecked(options.security, err);
    const auto status = MakeStatusSink(options.global, Secret(*credentials), err);
    return PrintOutcome(run(options, *credentials, status), options.global.json, out, err);
}

// ----- demo ----------------------------------------------------------------------------------

struct DemoFiles {
    // Created by WriteDemoFiles and holding the attachments; RunDemo also saves the fetched copies
    // below it, so removing this one folder clears everything.
    fs::path folder;
    // These go into the message directly, without the LfToCrLf step of ReadMessageInput, so they
    // have to be written with CR LF line ends from the start.
    std::string text, html;
    std::vector<fs::path> attachments;
};

// Gives 12 * 256 = 3072 bytes. As 7 is odd, b * 7 modulo 256 takes each byte value once per round,
// so NUL, CR, LF and bytes above 0x7F all occur; `round` shifts the sequence. For b = 37 in round
// 0, 259 & 0xFF gives 3. An attachment like this shows up any transfer that alters binary data.
std::string BinarySample() {
    std::string bytes;
    for (int round = 0; round < 12; ++round) {
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>((b * 7 + round) & 0xFF);
    }
    return bytes;
}

std::optional<DemoFiles> WriteDemoFiles(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessel-demo-XXXXXX";
    // mkdtemp creates the folder and writes its unique name over the X characters in place, so it
    // needs the writable buffer of `pattern`, which afterwards holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a temporary folder from " + pattern;
        return std::nullopt;
    }
    DemoFiles files;
    files.folder = pattern;
    // Lines that begin with a period, and one that is only a period, test the escaping in SMTP and
    // POP3, where a lone period ends the message. The byte E9 is not valid UTF-8 here, so the text
    // also tests a body in another character set.
    files.text =
        "Hello from the tessel demo.\r\n.A line that starts with a period.\r\n.\r\n"
        "Caf\xE9 au lait (ISO-8859-1).\r\n";
    files.html = "<html><body><p>Hello from the <b>tessel</b> demo.</p></body></html>\r\n";
    const std::pair<const char*, std::string> samples[] = {
        {"notes.txt", "Notes\r\n.first line with a period\r\nlast line without a line end"},
        {"pattern.bin", BinarySample()},
    };
    for (const auto& [name, bytes] : samples) {
        const auto path = files.folder / name;
        if (!WriteFileBytes(path.string(), bytes, error)) {
            // A failed write removes the folder with whatever was already in it, so the caller has
            // nothing to clean up when it gets nullopt. An error of the removal is dropped to keep
            // the one in `error`.
            std::error_code ignored;
            fs::remove_all(files.folder, ignored);
            return std::nullopt;
        }
        files.attachments.push_back(path);
    }
    return files;
}

// A file that cannot be read makes the result false, so a missing attachment counts as a
// difference. Two readable empty files are equal.
bool SameFileBytes(const fs::path& a, const fs::path& b) {
    std::string error;
    const auto left = ReadFileBytes(a.string(), error);
    const auto right = ReadFileBytes(b.string(), error);
    return left && right && *left == *right;
}

// Removes whole CR LF pairs from the end: "a\r\n\r\n" becomes "a", while "a\n" stays as it is. The
// result points into the caller's text and copies nothing.
std::string_view WithoutTrailingLineEnds(std::string_view text) {
    while (text.ends_with("\r\n")) text.remove_suffix(2);
    return text;
}

// Whether a fetched message holds what was sent; `detail` says what differs.
bool MatchesSent(const DecodedMessage& message, const DemoFiles& files, const fs::path& saved,
                 std::string& detail) {
    // Line ends at the very end may be added or lost on the way and are left out of the
    // comparison; everything before them must match byte for byte, including the single byte E9 in
    // the sample text.
    if (WithoutTrailingLineEnds(message.text) != WithoutTrailingLineEnds(files.text)) {
        detail = "the plain text differs";
        return false;
    }
    if (WithoutTrailingLineEnds(message.html) != WithoutTrailingLineEnds(files.html)) {
        detail = "the HTML differs";
        return false;
    }
    for (const auto& original : files.attachments) {
        // The fetched copy is looked up under the name it was sent with. Each protocol saves into
        // its own folder, so files from the POP3 fetch cannot make the IMAP check pass.
        if (!SameFileBytes(original, saved / original.filename())) {
            detail = "attachment " + original.filename().string() + " differs or is missing";
            return false;
        }
    }
    detail = "text, HTML and " + std::to_string(files.attachments.size()) + " attachments match";
    return true;
}

// Collects the outcome of the demo's steps. One failure is final: `failed_` is never reset, later
// steps are skipped, and Finish turns it into the exit code. Text output appears step by step,
// while JSON is held back until Finish so that it forms one document.
class DemoReport {
  public:
    DemoReport(bool json, std::ostream& out) : json_(json), out_(out) {}
    // Runs one step unless an earlier one failed; the step fills `detail` either way.
    bool Step(const std::string& name, const std::function<bool(std::string&)>& step) {
        // A skipped step is neither printed nor added to the JSON list, so the failed step is the
        // last one shown. Its function is not called, which lets steps rely on what earlier ones
        // set up.
        if (failed_) return false;
        std::string detail;
        const bool ok = step(detail);
        failed_ = !ok;
        if (json_) {
            // The JSON library throws when it dumps a string that is not valid UTF-8, and `detail`
            // can hold text from a server or the system, hence the conversion.
            steps_.push_back({{"step", name}, {"ok", ok}, {"detail", ToUtf8(detail)}});
        } else {
            // std::endl flushes, so a finished step is visible while the next one is still
            // running.
            out_ << (ok ? "[ ok ] " : "[FAIL] ") << name << (detail.empty() ? "" : ": ")
                 << ForTerminal(detail) << std::endl;
        }
        return ok;
    }
    int Finish() {
        if (json_) out_ << nlohmann::json{{"ok", !failed_}, {"steps", steps_}}.dump(2) << "\n";
        if (!json_) out_ << (failed_ ? "Demo failed.\n" : "Demo complete: every step held.\n");
        return failed_ ? kExitFailed : kExitOk;
    }

  private:
    bool json_;
    std::ostream& out_;
    bool failed_ = false;
    nlohmann::json steps_ = nlohmann::json::array();
};

// Runs a mailbox command and keeps its result; false with `detail` set on failure.
template <typename Options, typename Result>
bool FetchInto(Outcome<MailboxResult> outcome, Result& result, std::string& detail) {
    if (const auto* failure = std::get_if<Failure>(&outcome)) {
        detail = FormatFailure(*failure);
        return false;
    }
    // The caller's Result type says which kind of mailbox result it expects. Another kind becomes
    // a failed step with a message instead of an exception, and `result` is left unchanged.
    const auto* value = std::get_if<Result>(&std::get<MailboxResult>(outcome));
    if (value == nullptr) {
        detail = "unexpected kind of result";
        return false;
    }
    result = *value;
    return true;
}

// A message starts with a header field ("Name: value") or an mbox "From " line.
bool LooksLikeMessage(std::string_view text) {
    if (text.starts_with("From ")) return true;
    const std::size_t colon = text.find(':');
    const std::size_t name_end = text.find_first_of(" \t\r\n");
    // The colon must come after at least one character and before any space or line end. "Subject:
    // hi" has its colon at 7 and its first space at 8, so it passes; "hello world: x" has them at
    // 11 and 5 and does not. Without any space name_end is npos, the largest value, so "a:b"
    // passes; empty text has no colon and fails.
    return colon != std::string_view::npos && colon > 0 && colon < name_end;
}

// The demo's last line: where this tool is and, in a build tree, how to install it.
std::string WhereTheToolIs() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    // The link exists only where /proc is available; elsewhere a general hint replaces the path.
    if (error) return "Run \"tessel --help\" for every command.";
    std::string line = "The tool is " + self.string() + "; \"" + self.filename().string() +
                       " --help\" lists every command.";
    // In a build tree (BUILD/tools/tessel/tessel) the install step puts it on the PATH.
    const fs::path build = self.parent_path().parent_path().parent_path();
    if (fs::exists(build / "CMakeCache.txt", error))
        line += " Install it with: cmake --install " + build.string() + " --prefix /usr/local";
    return line;
}

}  // namespace

int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
    // Starts empty because constructing the mail drop can throw; the first step does it and turns
    // a std::system_error into a failed step. It is declared at this level so that the server
    // lives until the demo ends.
    std::optional<demo::MailDrop> drop;
    DemoReport report(options.global.json, out);
    std::optional<DemoFiles> files;
    report.Step("start the demo mail drop on " + std::string(demo::MailDrop::kHost),
                [&](std::string& detail) {
                    try {
                        drop.emplace();
                    } catch (const std::system_error& e) {
                        detail = e.what();
                        return false;
                    }
                    detail = "SMTP " + std::to_string(drop->SmtpPort()) + ", POP3 " +
                             std::to_string(drop->PopPort()) + ", IMAP " +
                             std::to_string(drop->ImapPort()) + ", user " + drop->User();
                    return true;
                });
    report.Step("write the sample bodies and attachments", [&](std::string& detail) {
        // `detail` serves as the error text here, and is replaced by the folder's path on success.
        files = WriteDemoFiles(detail);
        if (files) detail = files->folder.string();
        return files.has_value();
    });
    // Covers both steps so far: if the mail drop did not start, the second step was skipped and
    // `files` is empty as well. Below this line `drop` and `files` can be used without a check.
    if (!files) return report.Finish();

    const Credentials credentials{drop->User(), drop->Password(), {}};
    const auto status = MakeStatusSink(options.global, credentials.password, err);
    MessageInput input;
    input.options.from = "demo.sender@tessel.invalid";
    input.options.from_name = "tessel demo";
    input.options.to = {"demo.reader@tessel.invalid"};
    input.options.cc = {"demo.copy@tessel.invalid"};
    input.options.subject = "tessel demo message";
    for (const auto& path : files->attachments) input.options.attachments.push_back(path.string());
    input.text = files->text;
    input.html = files->html;

    report.Step("compose text, HTML and two attachments", [&](std::string& detail) {
        const auto composed = ComposeMessage(input);
        if (const auto* failure = std::get_if<Failure>(&composed)) {
            detail = FormatFailure(*failure);
            return false;
        }
        detail = std::to_string(std::get<std::string>(composed).size()) + " bytes";
        return true;
    });
    report.Step("send with SMTP and AUTH LOGIN", [&](std::string& detail) {
        const ServerAddress smtp{demo::MailDrop::kHost, drop->SmtpPort()};
        if (const auto failure = SendMessage(input, smtp, credentials, status)) {
            detail = FormatFailure(*failure);
            return false;
        }
        detail = std::to_string(drop->Box().Count()) + " message(s) in the mail drop";
        // The message goes to two addresses, To and Cc, yet must be in the new mail drop exactly
        // once.
        return drop->Box().Count() == 1;
    });

    // Generic because PopOptions and ImapOptions are separate types that share these field names.
    // Number 1 is the one message the demo has sent.
    const auto mailbox_options = [&](auto& o, std::uint16_t port, MailboxCommand command,
                                     const std::string& save_dir) {
        o.global = options.global;
        o.server = {demo::MailDrop::kHost, port};
        o.user = credentials.user;
        o.command = command;
        o.number = 1;
        o.save_dir = save_dir;
    };
    // `o` is a copy, so switching it to kGet leaves the caller's options as they were. Its port is
    // read back from the earlier mailbox_options call, which must therefore have run first.
    const auto check_fetched = [&](const char* protocol, auto run, auto o) {
        const auto saved = files->folder / protocol;
        fs::create_directory(saved);
        mailbox_options(o, o.server.port, MailboxCommand::kGet, saved.string());
        report.Step(
            std::string("fetch, decode and save with ") + protocol, [&](std::string& detail) {
                DecodedMessage message;
                // The comparison runs only after a successful fetch, so `detail` keeps the fetch
                // error if there is one.
                return FetchInto<decltype(o)>(run(o, credentials, status), message, detail) &&
                       MatchesSent(message, *files, saved, detail);
            });
    };
    const auto check_status = [&](const char* protocol, auto run, auto o) {
        report.Step(std::string("mailbox status with ") + protocol, [&](std::string& detail) {
            MailboxStatus counted;
            if (!FetchInto<decltype(o)>(run(o, credentials, status), counted, detail)) return false;
            detail = std::to_string(counted.count) + " message(s), " +
                     std::to_string(counted.total_bytes) + " bytes";
            return counted.count == 1;
        });
    };

    PopOptions pop;
    mailbox_options(pop, drop->PopPort(), MailboxCommand::kStatus, "");
    check_status("POP3", RunPopCommand, pop);
    // Copied from `pop` to keep server, port and user; only the command changes.
    PopOptions pop_list = pop;
    pop_list.command = MailboxCommand::kList;
    report.Step("list with POP3", [&](std::string& detail) {
        std::vector<ListEntry> listing;
        if (!FetchInto<PopOptions>(RunPopCommand(pop_list, credentials, status), listing, detail))
            return false;
        detail = std::to_string(listing.size()) + " entr" + (listing.size() == 1 ? "y" : "ies");
        return listing.size() == 1;
    });
    check_fetched("POP3", RunPopCommand, pop);
    ImapOptions imap;
    mailbox_options(imap, drop->ImapPort(), MailboxCommand::kStatus, "");
    check_status("IMAP", RunImapCommand, imap);
    check_fetched("IMAP", RunImapCommand, imap);

    // Fixes the exit code before the cleanup, so a folder that cannot be removed does not turn a
    // successful demo into a failed one.
    const int code = report.Finish();
    std::error_code ignored;
    if (options.keep_files) {
        err << "Demo files kept in " << files->folder.string() << "\n";
    } else {
        fs::remove_all(files->folder, ignored);
    }
    // Left out with --json, where a line of plain text after the document would make the output
    // impossible to parse.
    if (!options.global.json) out << WhereTheToolIs() << "\n";
    return code;
}

int RunSend(const SendOptions& options, std::ostream& out, std::ostream& err) {
    // The bodies are read before the password is asked for, so a wrong file name is reported
    // without a prompt.
    const auto input = ReadMessageInput(options.message, err);
    if (!input) return kExitUsage;
    std::optional<Credentials> credentials;
    // Without --user the message is sent with no credentials. That is accepted only while the
    // method is "login"; another --auth value asks for a log-on that has no user name.
    if (options.user) {
        credentials =
            AskLogon(*options.user, options.password_env, options.security, options.server, err);
        if (!credentials) return kExitUsage;
    } else if (options.security.auth != "login") {
        err << "tessel: --auth " << options.security.auth << " needs --user\n";
        return kExitUsage;
    }
    WarnIfUnchecked(options.security, err);
    const auto status =
        MakeStatusSink(options.global, credentials ? Secret(*credentials) : "", err);
    if (const auto failure =
            SendMessage(*input, options.server, credentials, status, options.security)) {
        ReportFailure(err, *failure);
        return kExitFailed;
    }
    // Counts addresses as given: two To, one Cc and one Bcc make 4, and an address listed twice
    // counts twice.
    const auto recipients =
        options.message.to.size() + options.message.cc.size() + options.message.bcc.size();
    if (options.global.json) {
        out << nlohmann::json{{"sent", true}, {"recipients", recipients}}.dump(2) << "\n";
    } else {
        out << "Message sent to " << recipients << " recipient(s) via " << options.server.host
            << ":" << options.server.port << ".\n";
    }
    return kExitOk;
}

int RunMimeEncode(const MimeEncodeOptions& options, std::ostream& out, std::ostream& err) {
    const auto input = ReadMessageInput(options.message, err);
    if (!input) return kExitUsage;
    const auto composed = ComposeMessage(*input);
    if (const auto* failure = std::get_if<Failure>(&composed)) {
        ReportFailure(err, *failure);
        return kExitFailed;
    }
    const auto& text = std::get<std::string>(composed);
    if (options.output_file.empty()) {
        // Written unformatted, so the CR LF line ends and all bytes of the message pass through
        // unchanged. The stream state is then checked, as a full disk or closed pipe would
        // otherwise go unnoticed.
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        return out ? kExitOk : kExitFailed;
    }
    std::string error;
    if (!WriteFileBytes(options.output_file, text, error)) {
        err << "tessel: " << error << "\n";
        return kExitFailed;
    }
    return kExitOk;
}

int RunMimeDecode(const MimeDecodeOptions& options, std::ostream& out, std::ostream& err) {
    std::string error;
    auto bytes = ReadInputBytes(options.input_file, error);
    if (!bytes) {
        err << "tessel: " << error << "\n";
        return kExitUsage;
    }
    // Stops input that is plainly something else with a clear message, before the decoder sees it
    // or any attachment is saved.
    if (!LooksLikeMessage(*bytes)) {
        err << "tessel: " << (options.input_file == "-" ? "standard input" : options.input_file)
            << " is not a message: " << (bytes->empty() ? "it is empty" : "it starts with no header field")
            << "\n";
        return kExitUsage;
    }
    // Files saved on Unix often have bare LF line ends, while mail uses CR LF, so they are
    // converted first. The move empties `bytes`, which must not be used after this.
    const auto decoded =
        DecodeMessage(LfToCrLf(std::move(*bytes)), options.save_dir, options.overwrite);
    if (const auto* failure = std::get_if<Failure>(&decoded)) {
        ReportFailure(err, *failure);
        return kExitFailed;
    }
    // Wrapped as a MailboxResult so that a decoded file is printed in the same way as a message
    // fetched with POP3 or IMAP.
    PrintResult(out, options.global.json, MailboxResult(std::get<DecodedMessage>(decoded)));
    return kExitOk;
}

int RunPop(const PopOptions& options, std::ostream& out, std::ostream& err) {
    return RunMailbox(options, out, err, &RunPopCommand);
}

int RunImap(const ImapOptions& options, std::ostream& out, std::ostream& err) {
    return RunMailbox(options, out, err, &RunImapCommand);
}

int RunCommand(const Command& command, std::ostream& out, std::ostream& err) {
    struct Runner {
        std::ostream& out;
        std::ostream& err;
        int operator()(const DemoOptions& o) const { return RunDemo(o, out, err); }
        int operator()(const SendOptions& o) const { return RunSend(o, out, err); }
        int operator()(const MimeEncodeOptions& o) const { return RunMimeEncode(o, out, err); }
        int operator()(const MimeDecodeOptions& o) const { return RunMimeDecode(o, out, err); }
        int operator()(const PopOptions& o) const { return RunPop(o, out, err); }
        int operator()(const ImapOptions& o) const { return RunImap(o, out, err); }
        int operator()(const NewsOptions& o) const { return RunNews(o, out, err); }
        int operator()(const HttpOptions& o) const { return RunHttp(o, out, err); }
        int operator()(const FtpOptions& o) const { return RunFtp(o, out, err); }
    };
    // std::visit needs a matching call operator for each type in Command, so a new options type
    // that fits none of those above stops the build here instead of being ignored at run time.
    return std::visit(Runner{out, err}, command);
}

}  // namespace tessel::tool

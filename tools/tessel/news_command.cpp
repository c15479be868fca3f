/*
 * Carries one news command from the command line to an exit code. AddNewsCommand binds option
 * storage to the parser, FinishNewsOptions fills in what depends on the whole parsed line, and
 * RunNews hands the result to a NewsSession. The session settles the credentials first, then
 * connects, runs the chosen command over that connection and disconnects. Results go to the output
 * stream as JSON or plain text, while failures go to the error stream and decide the exit code.
 * The bound storage must stay in place until parsing is over, because the parser writes straight
 * into it.
 */
#include "news_command.hpp"

#include "io.hpp"
#include "output.hpp"
#include "password.hpp"
#include "reporting.hpp"
#include "text_conv.hpp"
#include "wiring.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "tessel/news/news.hpp"
#include "tessel/news/nntp.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::tool {
namespace {

using nlohmann::json;

// Used when the address names no port: 563 if TLS starts with the first byte, else 119, also for
// STARTTLS. So news.example with --tls becomes news.example:563, while news.example:8119 keeps its
// own port.
constexpr std::uint16_t kNntpPort = 119;
constexpr std::uint16_t kNntpsPort = 563;
// The client's own default (one second) is too short for a server across a network.
constexpr std::int32_t kReplyTimeoutMs = 15000;

std::string HostPort(const ServerAddress& server) {
    return server.host + ":" + std::to_string(server.port);
}

// Copies the reply and the error as they stand at this moment, so build it directly after the call
// that failed, before another command or Disconnect can replace them.
Failure NewsFailure(std::string action, const CNntp& nntp) {
    return {std::move(action), nntp.ReplyString(), nntp.Error(), nntp.ErrorMsg()};
}

// A number when the text is all digits, else a message identifier.
Value ArticleArgument(const std::string& text) {
    // from_chars stops at the first character that does not fit a number, so `ptr == end` is what
    // refuses partial matches. "120" becomes the number 120. "120a" stops at the "a", "-5" and "0"
    // fail the test for a positive number, and a value too large for 64 bits sets `ec`; all of
    // these go on as text.
    std::int64_t number = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, number);
    if (!text.empty() && ec == std::errc() && ptr == end && number > 0) return Value(number);
    return Value(text);
}

bool IsNumber(const Value& article) {
    return article.IsNumber();
}

// "YYYY-MM-DD" with an optional " HH:MM:SS" (or "T" between them).
struct Since {
    Date date;
    std::string time = "00:00:00";
};
// The count of fields that sscanf filled tells which form was given. "2024-05-01" fills 3 and
// "2024-05-01 10:20:30" fills 7. A time cut short gives 4 to 6, and anything after the seconds
// lands in `rest` and gives 8, so both are refused.
std::optional<Since> ParseSince(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = 0;
    char rest = 0;
    Since since;
    const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &year, &month,
                                   &day, &separator, &hour, &minute, &second, &rest);
    if (fields == 3) {
        since.date = Date::FromYMD(year, month, day);
    } else if (fields == 7 && (separator == ' ' || separator == 'T') && hour < 24 &&
               minute < 60 && second < 60 && hour >= 0 && minute >= 0 && second >= 0) {
        since.date = Date::FromYMD(year, month, day);
        // Eight characters and the terminating zero. The range checks above hold each field to two
        // digits, so the text is not cut, and a time typed as 7:5:3 is passed on as 07:05:03.
        char clock[9];
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", hour, minute, second);
        since.time = clock;
    } else {
        return std::nullopt;
    }
    // Both forms meet here: numbers from which FromYMD makes only an empty date count as
    // unreadable input.
    if (since.date.IsEmpty()) return std::nullopt;
    return since;
}

// The data lines of a fetch: ReplyString without its status line and its terminator.
std::string FetchedData(std::string_view reply) {
    // From "222 5 <a@b>\r\nHi\r\n.\r\n" the result is "Hi\r\n". A reply without any line end has
    // no data.
    const std::size_t status_end = reply.find("\r\n");
    if (status_end == std::string_view::npos) return {};
    std::string_view data = reply.substr(status_end + 2);
    // An empty data block is the terminator alone. No line end stands before it, so the next test
    // would miss it and a lone dot would be returned.
    if (data == ".\r\n") return {};
    // Takes off three characters, not five: the first line end in the pattern belongs to the last
    // data line.
    if (data.ends_with("\r\n.\r\n")) data.remove_suffix(3);
    return std::string(data);
}

// "a\r\nb" becomes "a\nb\n". Every carriage return goes, even one inside a line, and empty text
// stays empty, so no blank line is printed for it.
std::string TerminalLines(std::string_view text) {
    std::string lines(text);
    std::erase(lines, '\r');
    if (!lines.empty() && !lines.ends_with('\n')) lines += '\n';
    return lines;
}

// Expects rows of name, last number, first number and posting flag, with the last number before
// the first. A row that is no array or has fewer than four cells is skipped, and a cell of another
// type counts as an empty name, 0 or false, so one odd row does not spoil the listing.
json GroupRows(const Array& rows) {
    json array = json::array();
    for (const Value& row : rows) {
        if (!row.IsArray() || row.AsArray().size() < 4) continue;
        const Array& group = row.AsArray();
        const std::int64_t last = group[1].IsNumber() ? group[1].AsInt() : 0;
        const std::int64_t first = group[2].IsNumber() ? group[2].AsInt() : 0;
        array.push_back({{"name", ToUtf8(group[0].IsString() ? group[0].AsString() : "")},
                         {"last", last},
                         {"first", first},
                         {"posting", group[3].IsLogical() && group[3].AsBool()}});
    }
    return array;
}

// Options and streams are held by reference, so they must outlive the session. The methods that
// run a command return its exit code and have already reported any failure, so their caller only
// passes the code on.
class NewsSession {
  public:
    NewsSession(const NewsOptions& options, std::ostream& out, std::ostream& err)
        : options_(options), out_(out), err_(err) {}

    // The credentials are settled before the client is built, so a missing password ends with
    // kExitUsage and no connection.
    int Run() {
        std::string password;
        std::string token;
        // The token takes the place of the password, which then stays empty. It is read from the
        // named environment variable only, with no prompt. With another method and no user,
        // neither branch runs and the session goes on without credentials.
        if (options_.security.auth == "xoauth2") {
            if (!options_.user || !options_.security.token_env)
                return Usage("--auth xoauth2 needs --user and --token-env VAR");
            auto result = PasswordFromEnvironment(*options_.security.token_env);
            if (!result.password) return Usage(result.error);
            token = std::move(*result.password);
        } else if (options_.user) {
            auto result = ObtainPassword(options_.password_env, "Password for " + *options_.user +
                                                                    " at " + HostPort(options_.server) +
                                                                    ": ");
            if (!result.password) {
                err_ << "tessel: " << result.error << "\n";
                return kExitUsage;
            }
            password = std::move(*result.password);
        }
        StatusSink sink;
        // Without --verbose the sink stays empty. The printer is given the forms of the one secret
        // in use, the token if there is one and else the password, so this has to come after the
        // credentials.
        if (options_.global.verbose)
            sink = StatusPrinter(err_, SecretForms(token.empty() ? password : token));
        if (options_.security.insecure)
            err_ << "tessel: warning: --insecure: the server's certificate is not checked\n";
        Reporting<CNntp> nntp(sink, Value(options_.server.host),
                              options_.user ? Value(*options_.user) : Value(),
                              options_.user ? Value(password) : Value());
        // The timeout and the security settings must be in place before Connect, since with --tls
        // the TLS handshake starts with the first byte.
        nntp.Timeout(Value(kReplyTimeoutMs));
        ApplySecurity(nntp, options_.security, token);
        // An empty RemoteHost is taken as a name that did not resolve. There is no server reply to
        // quote yet, so the failure carries its own text.
        if (nntp.RemoteHost().empty())
            return Fail({"connect to " + HostPort(options_.server), {}, 0,
                         "the host name cannot be resolved"});
        if (!nntp.Connect(Value(), Value(options_.server.port))) {
            const std::string action =
                options_.user ? "log on as " + *options_.user + " at " : "connect to ";
            return Fail(NewsFailure(action + HostPort(options_.server), nntp));
        }
        // The exit code is held while the connection is closed, so a failed command also ends with
        // Disconnect. Its failure was reported inside RunConnected, while the client still held
        // the reply.
        const int code = RunConnected(nntp);
        nntp.Disconnect();
        return code;
    }

  private:
    int Fail(const Failure& failure) {
        ReportFailure(err_, failure);
        return kExitFailed;
    }
    int Usage(const std::string& text) {
        err_ << "tessel: " << text << "\n";
        return kExitUsage;
    }
    // The text holds what the server sent: it is shown, never obeyed, by the terminal.
    void Print(const json& document, const std::string& text) {
        // dump throws on a string that is not valid UTF-8, which is why server text goes through
        // ToUtf8 before it enters a document.
        if (options_.global.json) {
            out_ << document.dump(2) << "\n";
        } else {
            out_ << ForTerminal(text);
        }
    }

    // Reports its own failure, so callers return kExitFailed without calling Fail again.
    bool SelectGroup(CNntp& nntp) {
        if (nntp.SetNewsGroup(Value(options_.group))) return true;
        Fail(NewsFailure("select group " + options_.group, nntp));
        return false;
    }

    // Selects --group when one is given; a number needs one (numbers count within a group,
    // and the server names an article's number in the selected group only).
    bool PrepareArticle(CNntp& nntp, const Value& article, int& code) {
        // An identifier without a group needs no preparation; when a group is given, it is
        // selected for an identifier too. `code` is written only when the result is false.
        if (options_.group.empty() && !IsNumber(article)) return true;
        if (options_.group.empty()) {
            code = Usage("an article number needs --group NAME (or give a <message-id>)");
            return false;
        }
        if (!SelectGroup(nntp)) {
            code = kExitFailed;
            return false;
        }
        return true;
    }

    // In nlohmann's brace form, a list of pairs that each start with a string becomes an object,
    // not an array. The other documents built in braces here rely on the same rule.
    json Position(const CNntp& nntp) const {
        return {{"number", nntp.Message()}, {"id", ToUtf8(nntp.MessageID())}};
    }

    int RunConnected(CNntp& nntp) {
        switch (options_.command) {
            case NewsCommand::kGroups: {
                const Array rows = options_.pattern.empty() ? nntp.GetList()
                                                            : nntp.GetList(Value(options_.pattern));
                // An empty list is a valid answer and ends with kExitOk; only together with an
                // error is it a failure. The same test guards newgroups and newnews.
                if (rows.empty() && nntp.Error() != 0) return Fail(NewsFailure("list the groups", nntp));
                const json groups = GroupRows(rows);
                // Built from the JSON rows, so both forms show the same groups. A line reads
                // "tessel.test  3-42  posting".
                std::string text;
                for (const auto& g : groups)
                    text += g["name"].get<std::string>() + "  " + std::to_string(g["first"].get<long long>()) +
                            "-" + std::to_string(g["last"].get<long long>()) +
                            (g["posting"].get<bool>() ? "  posting\n" : "\n");
                Print(groups, text);
                return kExitOk;
            }
            case NewsCommand::kGroup: {
                // The counters describe the selected group, so they are read only after the
                // selection has succeeded.
                if (!SelectGroup(nntp)) return kExitFailed;
                Print({{"name", ToUtf8(options_.group)},
                       {"count", nntp.MessageCount()},
                       {"first", nntp.MessageFirst()},
                       {"last", nntp.MessageLast()}},
                      options_.group + ": " + std::to_string(nntp.MessageCount()) +
                          " articles, numbers " + std::to_string(nntp.MessageFirst()) + "-" +
                          std::to_string(nntp.MessageLast()) + "\n");
                return kExitOk;
            }
            case NewsCommand::kHead:
            case NewsCommand::kBody:
            case NewsCommand::kArticle:
            case NewsCommand::kStat:
                return Fetch(nntp);
            case NewsCommand::kNext:
            case NewsCommand::kLast:
                return Walk(nntp);
            case NewsCommand::kNewNews:
            case NewsCommand::kNewGroups:
                return NewSince(nntp);
            case NewsCommand::kPost:
                return Post(nntp);
            case NewsCommand::kGet:
                return Get(nntp);
        }
        // Reached only when `command` holds a value that no case names.
        return Usage("unknown news command");
    }

    int Fetch(CNntp& nntp) {
        const Value article = ArticleArgument(options_.article);
        int code = kExitOk;
        if (!PrepareArticle(nntp, article, code)) return code;
        const char* what = "fetch the article";
        bool ok = false;
        switch (options_.command) {
            case NewsCommand::kHead:
                what = "fetch the header of";
                ok = nntp.GetHeader(article);
                break;
            case NewsCommand::kBody:
                what = "fetch the body of";
                ok = nntp.GetBody(article);
                break;
            case NewsCommand::kStat:
                what = "find";
                ok = nntp.GetStatus(article);
                break;
            // Of the four commands that RunConnected sends here, only kArticle is left.
            default:
                what = "fetch";
                ok = nntp.GetArticle(article);
                break;
        }
        if (!ok) return Fail(NewsFailure(std::string(what) + " article " + options_.article, nntp));
        if (options_.command == NewsCommand::kStat) {
            // STAT by identifier leaves the current article alone: the reply names it.
            std::string_view words = text::Before(nntp.ReplyString(), "\r\n");
            // From "223 5 <a@b> status" this cut drops the code, the next takes "5" as the number
            // and the last takes "<a@b>" as the identifier.
            words = text::After(words, " ");
            const std::string number(text::Before(words, " "));
            const std::string id(text::Before(text::After(words, " "), " "));
            // The server's number, whatever its length, within the range of a number.
            Print({{"number", TextValueAs<std::int64_t>(number)}, {"id", ToUtf8(id)}},
                  number + "  " + id + "\n");
            return kExitOk;
        }
        const std::string data = FetchedData(nntp.ReplyString());
        // Only the terminal form has its line ends converted. `article` repeats the argument as
        // typed, not a number from the server.
        Print({{"article", ToUtf8(options_.article)}, {"text", ToUtf8(data)}}, TerminalLines(data));
        return kExitOk;
    }

    // Moves one step from the current article. With articles 3, 5 and 9 in the group and FROM 5,
    // next gives 9 and last gives 3. Selecting a group makes its first article current, so without
    // FROM the walk starts there, and last fails because nothing comes before it.
    int Walk(CNntp& nntp) {
        if (options_.group.empty()) return Usage("next and last need --group NAME");
        if (!SelectGroup(nntp)) return kExitFailed;
        if (!options_.article.empty()) {
            const Value start = ArticleArgument(options_.article);
            // STAT with a number makes that article the current one, which the step below needs.
            // An identifier would not move the position, so it is refused.
            if (!IsNumber(start)) return Usage("next and last start from an article number");
            if (!nntp.GetStatus(start))
                return Fail(NewsFailure("find article " + options_.article, nntp));
        }
        const bool next = options_.command == NewsCommand::kNext;
        if (!(next ? nntp.SkipNext() : nntp.SkipPrev()))
            return Fail(NewsFailure(next ? "move to the next article" : "move to the previous article",
                                    nntp));
        Print(Position(nntp), std::to_string(nntp.Message()) + "  " + nntp.MessageID() + "\n");
        return kExitOk;
    }

    int NewSince(CNntp& nntp) {
        const auto since = ParseSince(options_.since);
        if (!since) return Usage("expected YYYY-MM-DD or \"YYYY-MM-DD HH:MM:SS\", got " + options_.since);
        if (options_.command == NewsCommand::kNewGroups) {
            const Array rows = nntp.GetNewGroups({}, Value(since->date), Value(since->time),
                                                 Value(options_.gmt));
            if (rows.empty() && nntp.Error() != 0) return Fail(NewsFailure("list the new groups", nntp));
            const json groups = GroupRows(rows);
            std::string text;
            for (const auto& g : groups) text += g["name"].get<std::string>() + "\n";
            Print(groups, text);
            return kExitOk;
        }
        const Array ids = nntp.GetNewNews(Value(options_.group), Value(since->date),
                                          Value(since->time), Value(options_.gmt));
        if (ids.empty() && nntp.Error() != 0) return Fail(NewsFailure("list the new articles", nntp));
        json list = json::array();
        std::string text;
        // Nothing is printed until the whole list has been gone through, so a refusal leaves the
        // output stream empty.
        for (const Value& id : ids) {
            if (!id.IsString()) continue;
            // A refusal arrives as a single line with a code instead of identifiers.
            if (!id.AsString().starts_with("<"))
                return Fail({"list the new articles", id.AsString(), 0, {}});
            list.push_back(ToUtf8(id.AsString()));
            text += id.AsString() + "\n";
        }
        Print(list, text);
        return kExitOk;
    }

    int Post(CNntp& nntp) {
        // Shared because the client takes the article as a Value, while the identifier printed at
        // the end is read from this same object after posting.
        auto news = std::make_shared<CNews>();
        news->FromAddress(Value(options_.from));
        news->Newsgroups(Value(options_.newsgroups));
        news->Subject(Value(options_.subject));
        if (!options_.text_file.empty()) {
            std::string error;
            auto bytes = ReadInputBytes(options_.text_file, error);
            // Input that cannot be read counts as a usage error, and nothing is posted.
            if (!bytes) return Usage(error);
            news->MailBody(Value(LfToCrLf(std::move(*bytes))));
        }
        Array files;
        for (const auto& path : options_.attachments) files.push_back(Value(path));
        if (!files.empty()) news->AttachmentFileList(Value(files));
        if (!nntp.Post(Value(news)))
            return Fail(NewsFailure("post to " + options_.newsgroups, nntp));
        Print({{"posted", true}, {"id", ToUtf8(news->MessageID())}},
              "Article " + news->MessageID() + " posted to " + options_.newsgroups + " via " +
                  HostPort(options_.server) + ".\n");
        return kExitOk;
    }

    int Get(CNntp& nntp) {
        const Value article = ArticleArgument(options_.article);
        int code = kExitOk;
        if (!PrepareArticle(nntp, article, code)) return code;
        if (!nntp.GetArticle(article))
            return Fail(NewsFailure("fetch article " + options_.article, nntp));
        CNews& news = *nntp.CurrentNews();
        DecodedMessage message;
        message.from_address = news.FromAddress();
        message.from_name = news.FromName();
        // The groups stand in for recipients and stay one entry, even when the article names
        // several, as in "a.b,c.d".
        message.to = {news.Newsgroups()};
        message.subject = news.Subject();
        message.date = news.TimeStamp();
        message.text = news.MailBody();
        const Array& names = news.AttachmentFileList();
        for (std::size_t n = 0; n < names.size(); ++n) {
            AttachmentInfo info;
            info.name = names[n].IsString() ? names[n].AsString() : "";
            info.encoding = 1;  // articles carry their files uuencoded
            if (!options_.save_dir.empty()) {
                // The name comes from the article, so it is cut to its last path part:
                // "x/notes.txt" becomes "notes.txt". Each file is written before the next name is
                // chosen, so without --overwrite a second notes.txt is saved as "notes (2).txt".
                info.saved_as = FreeFileName(options_.save_dir, info.name, options_.overwrite);
                const std::string dir = options_.save_dir.ends_with('/') ? options_.save_dir
                                                                          : options_.save_dir + "/";
                std::error_code ignored;
                // The old file has to go first: the check after SaveAs looks for a file of this
                // name, and a leftover would pass for the new one. A file that does not exist is
                // no error here.
                if (options_.overwrite) std::filesystem::remove(dir + info.saved_as, ignored);
                // SaveAs counts attachments from 1, so names[0] is asked for as 1.
                if (!news.SaveAs(std::string_view(dir), info.saved_as,
                                 static_cast<std::int64_t>(n) + 1) &&
                    !std::filesystem::exists(dir + info.saved_as, ignored))
                    return Fail({"save attachment " + std::to_string(n + 1) + " (" + info.name + ")",
                                 {}, 0, "cannot write " + dir + info.saved_as});
                info.size = std::filesystem::file_size(dir + info.saved_as, ignored);
            }
            message.attachments.push_back(std::move(info));
        }
        PrintResult(out_, options_.global.json, MailboxResult(std::move(message)));
        return kExitOk;
    }

    const NewsOptions& options_;
    std::ostream& out_;
    std::ostream& err_;
};

// Each such subcommand binds its argument to the same string, which works because exactly one
// subcommand can be given.
CLI::App* AddArticleCommand(CLI::App& parent, const char* name, const char* description,
                            std::string& article) {
    auto* command = parent.add_subcommand(name, description);
    command->add_option("ARTICLE", article, "Article number in --group, or <message-id>")
        ->required();
    return command;
}

}  // namespace

void AddNewsCommand(CLI::App& app, NewsOptions& options, NewsArguments& arguments) {
    auto* news = app.add_subcommand("news", "Read and post news over NNTP");
    arguments.command = news;
    news->add_option("--server", arguments.server, "News server as HOST[:PORT] (port 119)")
        ->type_name("HOST[:PORT]")
        ->required()
        ->check(ServerValidator());
    auto* user = news->add_option("--user", options.user, "User name for AUTHINFO");
    news->add_option("--password-env", options.password_env,
                     "Environment variable holding the password (else it is asked for)")
        ->needs(user);
    // Shares its storage with the NAME of `group` and the GROUP of `newnews`, so the session finds
    // the group in one place.
    news->add_option("--group", options.group, "Group that article numbers count in");
    AddSecurityOptions(*news, options.security, kNntpsPort);
    news->require_subcommand(1);
    // FinishNewsOptions finds the chosen command through these pairs; a subcommand that is not
    // added here would leave `command` unchanged.
    auto& list = arguments.subcommands;

    auto* groups = news->add_subcommand("groups", "List the groups (LIST)");
    groups->add_option("PATTERN", options.pattern, "Only groups whose line contains this text");
    list.emplace_back(groups, NewsCommand::kGroups);
    auto* group = news->add_subcommand("group", "Select a group and show its article numbers");
    group->add_option("NAME", options.group, "Group name")->required();
    list.emplace_back(group, NewsCommand::kGroup);
    list.emplace_back(AddArticleCommand(*news, "head", "Show an article's header", options.article),
                      NewsCommand::kHead);
    list.emplace_back(AddArticleCommand(*news, "body", "Show an article's body", options.article),
                      NewsCommand::kBody);
    list.emplace_back(AddArticleCommand(*news, "article", "Show a whole article", options.article),
                      NewsCommand::kArticle);
    list.emplace_back(
        AddArticleCommand(*news, "stat", "Show an article's number and identifier", options.article),
        NewsCommand::kStat);
    for (const auto& [name, kind, description] :
         {std::tuple{"next", NewsCommand::kNext, "Move to the next article of --group"},
          std::tuple{"last", NewsCommand::kLast, "Move to the previous article of --group"}}) {
        auto* walk = news->add_subcommand(name, description);
        walk->add_option("FROM", options.article, "Article number to start from (default: first)");
        list.emplace_back(walk, kind);
    }
    auto* newnews = news->add_subcommand("newnews", "Identifiers of the articles posted since");
    newnews->add_option("GROUP", options.group, "Group name or wildmat (tessel.*)")->required();
    newnews->add_option("SINCE", options.since, "YYYY-MM-DD or \"YYYY-MM-DD HH:MM:SS\"")->required();
    newnews->add_flag("--gmt", options.gmt, "SINCE is in GMT, not local time");
    list.emplace_back(newnews, NewsCommand::kNewNews);
    auto* newgroups = news->add_subcommand("newgroups", "Groups created since");
    newgroups->add_option("SINCE", options.since, "YYYY-MM-DD or \"YYYY-MM-DD HH:MM:SS\"")
        ->required();
    newgroups->add_flag("--gmt", options.gmt, "SINCE is in GMT, not local time");
    list.emplace_back(newgroups, NewsCommand::kNewGroups);

    auto* post = news->add_subcommand("post", "Post an article, files attached uuencoded");
    post->add_option("--from", options.from, "Sender address")->required();
    post->add_option("--newsgroups", options.newsgroups, "Groups, separated by \",\"")->required();
    post->add_option("--subject", options.subject, "Subject line")->required();
    post->add_option("--text", options.text_file, "File with the body (\"-\": standard input)");
    post->add_option("--attach", options.attachments, "File to attach (repeatable)")
        ->allow_extra_args(false)
        ->check(CLI::ExistingFile);
    list.emplace_back(post, NewsCommand::kPost);

    auto* get = AddArticleCommand(*news, "get", "Fetch and decode an article", options.article);
    get->add_option("--save-dir", options.save_dir, "Save the attachments here")
        ->check(CLI::ExistingDirectory);
    get->add_flag("--overwrite", options.overwrite,
                  "Replace files of the same name (else a free name is chosen)");
    list.emplace_back(get, NewsCommand::kGet);
}

// Returns false and leaves `options` alone when another command was given, so ParseCommandLine can
// call it as one test in its chain.
bool FinishNewsOptions(NewsOptions& options, const NewsArguments& arguments,
                       const GlobalOptions& global) {
    if (arguments.command == nullptr || !arguments.command->parsed()) return false;
    options.global = global;
    // The dereference relies on ServerValidator having accepted the same text during parsing. The
    // port is settled only now because --tls may come after --server.
    options.server = *ParseServerAddress(arguments.server,
                                         DefaultPort(options.security, kNntpPort, kNntpsPort));
    for (const auto& [subcommand, kind] : arguments.subcommands)
        if (subcommand->parsed()) options.command = kind;
    return true;
}

int RunNews(const NewsOptions& options, std::ostream& out, std::ostream& err) {
    return NewsSession(options, out, err).Run();
}

}  // namespace tessel::tool

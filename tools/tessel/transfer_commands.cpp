/*
 * Builds and runs the tool's http and ftp subcommands. AddTransferCommands ties the command line
 * to the option structs. After parsing, the two Finish functions tell which command was given and
 * complete its options, and RunHttp or RunFtp then does the work and returns the exit code. Both
 * run on a client session whose notifications pass through a wrapper, which keeps the last server
 * reply, feeds the -v printer and drives the progress line. Results go to `out`; warnings,
 * failures and progress go to `err`, so redirected output stays free of them. The progress line
 * draws from its own thread, so it has to be finished before anything else is written to `err`.
 */
#include "transfer_commands.hpp"

#include "io.hpp"
#include "output.hpp"
#include "password.hpp"
#include "text_conv.hpp"

#include <unistd.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>

#include "tessel/inet/ftp.hpp"
#include "tessel/inet/http.hpp"
#include "tessel/message/file_save.hpp"
#include "tessel/platform/inet/engine.hpp"

namespace tessel::tool {
namespace {

using nlohmann::json;

constexpr std::uint16_t kFtpPort = 21;
constexpr std::uint16_t kFtpsPort = 990;
// Sent when the user is anonymous and no password variable was named; a named variable takes its
// place.
constexpr std::string_view kAnonymousPassword = "tessel@";

// Seconds on the steady clock. Only differences between two calls mean anything, and a change of
// the system's time does not disturb them.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A date such as 2024-03-07 takes ten characters and the closing zero, so the buffer has room to
// spare, and snprintf would cut anything longer.
std::string IsoDate(const Date& date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.Year(), date.Month(), date.Day());
    return text;
}

std::string HostPort(const ServerAddress& server) {
    return server.host + ":" + std::to_string(server.port);
}

// Copies the session's error and its text as they stand at the call, so take it before anything
// else is done with the session, closing included. `reply` stays empty where the server's words
// are unknown or beside the point.
Failure SessionFailure(std::string action, const CSession& session, std::string reply = {}) {
    return {std::move(action), std::move(reply), session.Error(), session.ErrorMsg()};
}

// Reports and yields the exit code in one step, so that a caller can write `return Fail(...)`.
int Fail(std::ostream& err, const Failure& failure) {
    ReportFailure(err, failure);
    return kExitFailed;
}

// A client that keeps the server's last reply and, with -v, prints its notifications.
template <class Session>
class Watched final : public Session {
  public:
    // Without -v `printer_` stays empty and the secrets are dropped. The secrets are the texts
    // handed to the printer along with its stream; RunFtp passes the password here.
    Watched(const GlobalOptions& global, std::ostream& err, std::vector<std::string> secrets,
            const Value& port = {})
        : Session({}, port) {
        if (global.verbose) printer_.emplace(err, std::move(secrets));
    }
    // Overrides the session's own notification handler. The reply is stored first, so the printer
    // and the hook run with LastResponse() already up to date, and the base class is called last
    // because its result is the one the session gets back.
    Value InternetStatus(std::uint32_t context, std::uint32_t code, std::string_view information,
                         std::uint32_t length) override {
        // The session reports the server's reply this way (the engine, byte counts).
        if (code == platform::inet::kStatusResponseReceived && IsReply(information))
            last_response_ = information;
        if (printer_) (*printer_)(code, information);
        if (hook_) hook_(code, information);
        return Session::InternetStatus(context, code, information, length);
    }
    // Hears every notification from now on (the progress line counts bytes with it).
    void Hear(std::function<void(std::uint32_t, std::string_view)> hook) { hook_ = std::move(hook); }
    // The server's last response as the session reported it (FTP: its reply lines).
    const std::string& LastResponse() const { return last_response_; }

  private:
    // Tells a reply line from a byte count, since both arrive under the same code: "220 ready"
    // passes, while "12345" fails on its fourth character. A bare "220 " with nothing after it is
    // too short and is not kept.
    static bool IsReply(std::string_view text) {
        return text.size() > 4 && std::isdigit(static_cast<unsigned char>(text[0])) &&
               std::isdigit(static_cast<unsigned char>(text[1])) &&
               std::isdigit(static_cast<unsigned char>(text[2])) &&
               (text[3] == ' ' || text[3] == '-');
    }
    std::string last_response_;
    std::optional<StatusPrinter> printer_;
    // Empty until Hear is called, and emptied again by Hear(nullptr). Whatever the hook refers to
    // must live as long as it is set.
    std::function<void(std::uint32_t, std::string_view)> hook_;
};

// The byte count a notification of the engine carries ("12345"), if it carries one.
std::optional<std::uint64_t> ByteCount(std::string_view information) {
    // Nineteen digits at most, because the largest such number, 9999999999999999999, still fits in
    // 64 bits (the limit is 18446744073709551615). So std::stoull below can neither overflow nor
    // meet a non-digit.
    if (information.empty() || information.size() > 19 ||
        !std::all_of(information.begin(), information.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    return std::stoull(std::string(information));
}

// Picks out a body's counts from the notifications: 41 (received so far) for a download, 31
// (sent so far) for an upload. A command or a reply is told with the same code and its own
// length, but right after 30 or 40 (sending, receiving); a body's count comes by itself.
class BodyCount {
  public:
    explicit BodyCount(std::uint32_t code) : code_(code) {}
    // Has to hear every notification, not just those with its own code, because it judges each by
    // the one before. With code 41, the sequence 40, 41 "27", 41 "8192" gives nothing for the
    // first 41, since 40 + 1 is 41, and 8192 for the second, whose predecessor is 41.
    std::optional<std::uint64_t> operator()(std::uint32_t heard, std::string_view information) {
        const bool answers_step = previous_ + 1 == heard;
        previous_ = heard;
        if (heard != code_ || answers_step) return std::nullopt;
        return ByteCount(information);
    }

  private:
    std::uint32_t code_;
    // The code heard last; 0 before the first one.
    std::uint32_t previous_ = 0;
};

// Each call starts with a new BodyCount. The hook holds `line` by reference, so the line must
// outlive the session or the hook must be taken off first; RunFtp declares its line before the
// session for that reason.
template <class Session>
void CountInto(Watched<Session>& session, ProgressLine& line, std::uint32_t code) {
    session.Hear(
        [&line, body = BodyCount(code)](std::uint32_t heard, std::string_view information) mutable {
            // BodyCount changes with each call, which is why the lambda is mutable and keeps its
            // own copy.
            if (const auto count = body(heard, information)) line.Moved(*count);
        });
}

// The Content-Length of a response header block, 0 when it has none.
std::uint64_t ContentLength(std::string_view header) {
    // The leading CR LF ties the match to the start of a line, so "X-Content-Length:" is not taken
    // for it. The first field matches too, as the status line's end comes before it. The name is
    // in lower case because only the header's side is lowered in the comparison.
    constexpr std::string_view kField = "\r\ncontent-length:";
    const auto at = std::search(header.begin(), header.end(), kField.begin(), kField.end(),
                                [](char a, char b) {
                                    return std::tolower(static_cast<unsigned char>(a)) == b;
                                });
    if (at == header.end()) return 0;
    std::string_view value = header.substr(static_cast<std::size_t>(at - header.begin()) +
                                           kField.size());
    value = value.substr(0, value.find("\r\n"));
    // For a blank value find_first_not_of gives npos; std::min turns that into the whole length,
    // as remove_prefix must not go past the end.
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    // "1234 " becomes "1234". A value that does not start with a digit becomes empty, and
    // ByteCount then refuses it, which gives 0, the same as no header at all.
    value = value.substr(0, value.find_first_not_of("0123456789"));
    return ByteCount(value).value_or(0);
}

// "scheme://host[:port]" and the object after it ("/" when there is none).
struct UrlParts {
    std::string server;
    std::string object;
};
std::optional<UrlParts> SplitUrl(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return std::nullopt;
    // The search starts behind the "://" so that its slashes are not taken for the path. With
    // npos, the substr below takes the whole URL as the server.
    const auto path = url.find_first_of("/?#", scheme_end + 3);
    UrlParts parts{url.substr(0, path), path == std::string::npos ? "/" : url.substr(path)};
    if (parts.server.size() <= scheme_end + 3) return std::nullopt;
    if (parts.object.front() != '/') parts.object.insert(0, "/");
    return parts;
}

// "host:port" of a URL, the port from its scheme when it names none.
std::string UrlHostPort(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    std::string authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Drops a "user:password@" part, so that it does not show up in messages. Without an '@', npos
    // + 1 wraps to 0 and the text is kept whole.
    authority = authority.substr(authority.find('@') + 1);
    const bool bracketed = authority.starts_with('[');
    const auto colon = authority.rfind(':');
    // An IPv6 address has colons of its own, so in a bracketed host only a colon right after ']'
    // starts a port: "[::1]:8080" is returned as it is, while "[::1]" goes on to get its scheme's
    // port. `colon - 1` cannot go below 0 there, since the first character is the bracket.
    if (colon != std::string::npos && (!bracketed || authority[colon - 1] == ']')) return authority;
    return authority + (url.starts_with("https") ? ":443" : url.starts_with("ftp") ? ":21" : ":80");
}

// What a request that got no response left: the session's error, or that nothing came.
Failure NoResponse(std::string action, const CSession& session, const std::string& url) {
    // The session's own error is more exact, so it wins. The general text is only for a session
    // that reports no error although no response came.
    if (session.Error() != 0) return SessionFailure(std::move(action), session);
    return {std::move(action), {}, 0,
            "no response from " + UrlHostPort(url) + " (it refused the connection, or sent nothing)"};
}

std::string StatusLine(std::string_view header) {
    return std::string(header.substr(0, header.find("\r\n")));
}

// The status code of "HTTP/1.1 200 OK"; 0 when there is none.
int StatusCode(std::string_view status_line) {
    // "HTTP/1.1 404 Not Found" gives the three characters after the first space, and so 404. If
    // they are not a number, sscanf leaves `code` at 0, which callers treat as a status below 400.
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos) return 0;
    int code = 0;
    std::sscanf(std::string(status_line.substr(space + 1, 3)).c_str(), "%3d", &code);
    return code;
}

// Header names and values go through ToUtf8 because dump() throws on a string that is not valid
// UTF-8. A field that comes more than once keeps its last value.
json HeaderJson(std::string_view header) {
    json fields = json::object();
    std::size_t at = header.find("\r\n");
    // `at` stands on the CR LF in front of the line to be read, so the first turn skips the status
    // line. The loop ends when no further CR LF is found or nothing follows the last one; the
    // blank line that closes the block has no colon and adds nothing.
    while (at != std::string_view::npos && at + 2 < header.size()) {
        const std::size_t end = header.find("\r\n", at + 2);
        const std::string_view line = header.substr(at + 2, end == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : end - at - 2);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string value(line.substr(colon + 1));
            // For a value of spaces only, the search gives npos and erase removes all of it,
            // leaving an empty string.
            value.erase(0, value.find_first_not_of(' '));
            fields[ToUtf8(line.substr(0, colon))] = ToUtf8(value);
        }
        at = end;
    }
    return fields;
}

// A response's body: kept in memory (post, --json), or gone to standard output or into the
// output file as it came.
struct HttpBody {
    std::string kept;
    // Counted apart from `kept`, because a body that is streamed or saved never gets there.
    std::uint64_t bytes = 0;
    bool streamed = false;
    // Set only after the file has been committed, so HttpResult never reports a file that did not
    // take its name.
    bool saved = false;
};

// Prints what is left to print for the response and settles the exit code. A status of 400 or more
// still shows its page or header on `out` first, and only then becomes a failure on `err`.
int HttpResult(const HttpOptions& options, const CHttp& http, const std::string& header,
               const HttpBody& body, std::ostream& out, std::ostream& err) {
    const std::string status = StatusLine(header);
    const int code = StatusCode(status);
    if (options.global.json) {
        json document = {{"url", ToUtf8(options.url)},
                         {"status", code},
                         {"status_line", ToUtf8(status)},
                         {"headers", HeaderJson(header)},
                         {"bytes", body.bytes}};
        if (body.saved) {
            document["file"] = ToUtf8(options.output_file);
        } else if (options.command != HttpCommand::kHead) {
            document["body"] = ToUtf8(body.kept);
        }
        out << document.dump(2) << "\n";
    } else if (options.command == HttpCommand::kHead) {
        // ForTerminal turns the block's closing CR LF CR LF into two LFs; the loop takes off all
        // but one, so the output ends with a single line end.
        std::string lines = ForTerminal(header);
        while (lines.ends_with("\n\n")) lines.pop_back();
        out << lines;
    } else if (body.saved) {
        out << "Saved " << body.bytes << " bytes to " << options.output_file << " (" << status
            << ").\n";
    } else if (!body.streamed) {
        // Written as raw bytes: the body may be binary and hold zeros. A streamed body has been
        // written already and must not come again.
        out.write(body.kept.data(), static_cast<std::streamsize>(body.kept.size()));
    }
    if (code >= 400)
        return Fail(err, {std::string(options.command == HttpCommand::kPost ? "post to "
                                      : options.command == HttpCommand::kHead ? "head "
                                                                              : "get ") +
                              options.url,
                          status, http.Error(), {}});
    return kExitOk;
}

// http get: the body goes to standard output or into the file piece by piece as it comes; the
// file takes its name only when the whole document came with a status below 400 (an error page
// is shown instead, and the file is left as it was). With --json and no file the body is kept
// for the document.
int HttpGet(const HttpOptions& options, Watched<CHttp>& http, std::ostream& out,
            std::ostream& err) {
    const bool to_file = !options.output_file.empty();
    if (options.global.json && !to_file) {
        HttpBody body;
        // The whole body is needed before the JSON document can be built, so this path draws no
        // progress. An empty response header is the sign that no answer came.
        body.kept = http.GetDocumentByURL(Value(options.url));
        body.bytes = body.kept.size();
        if (http.ResponseHeader().empty())
            return Fail(err, NoResponse("get " + options.url, http, options.url));
        return HttpResult(options, http, http.ResponseHeader(), body, out, err);
    }
    // Not over a body that goes to the same terminal.
    ProgressLine progress(err, !options.global.json && (to_file || ::isatty(STDOUT_FILENO) != 1));
    // The size is known once the header block has been read, before the body's first count.
    http.Hear([&, body = BodyCount(platform::inet::kStatusResponseReceived)](
                  std::uint32_t code, std::string_view information) mutable {
        const auto count = body(code, information);
        if (!count) return;
        // The total is looked up as long as it is 0. For a response without Content-Length it
        // stays 0, and the line then shows no total and no time left.
        if (progress.Total() == 0) progress.Total(ContentLength(http.ResponseHeader()));
        progress.Moved(*count);
    });
    // The hook goes before the line it feeds.
    struct Unhear {
        Watched<CHttp>& session;
        ~Unhear() { session.Hear(nullptr); }
    } unhear{http};
    std::optional<StagedFile> file;
    const auto cannot_write = [&] {
        err << "tessel: cannot write " << options.output_file << ": " << std::strerror(errno)
            << "\n";
        return kExitFailed;
    };
    if (to_file) {
        // Opened before the request, so that a path which cannot be written fails without any
        // network traffic.
        file.emplace(options.output_file);
        if (file->File() == nullptr) return cannot_write();
    }
    HttpBody body;
    // 0 until the first piece arrives. The header block is complete by then, so the status decides
    // from the first byte where the body goes.
    int code = 0;
    bool write_failed = false;
    bool too_long = false;
    progress.Start(0);
    const bool whole = http.ReadDocumentByURL(Value(options.url), [&](std::string_view piece) {
        if (code == 0) code = StatusCode(StatusLine(http.ResponseHeader()));
        body.bytes += piece.size();
        // Only a document goes into the file. An error page falls through, to `out` or, with
        // --json, into memory, and the staged file is never committed.
        if (file && code < 400) {
            write_failed = std::fwrite(piece.data(), 1, piece.size(), file->File()) != piece.size();
            return !write_failed;
        }
        if (!options.global.json) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            body.streamed = true;
            return true;
        }
        // An error page for the document: as much as the engine holds for one reply.
        too_long = body.kept.size() + piece.size() > platform::inet::kDefaultResponseLimit;
        if (!too_long) body.kept.append(piece);
        return !too_long;
    });
    // Joins the drawing thread, so that the messages below do not mix with the line on `err`.
    progress.Finish();
    const std::string header = http.ResponseHeader();
    if (header.empty()) return Fail(err, NoResponse("get " + options.url, http, options.url));
    // Looked at before `whole`, so that a local write error is reported as such and not as a
    // failure of the session.
    if (write_failed) return cannot_write();
    // A body cut short is not the document.
    if (!whole) return Fail(err, SessionFailure("get " + options.url, http));
    if (too_long)
        return Fail(err, {"get " + options.url, StatusLine(header),
                          platform::inet::error::kInvalidServerResponse,
                          "the error page is longer than " +
                              std::to_string(platform::inet::kDefaultResponseLimit) + " bytes"});
    // The status is read again from the header because an empty body calls the reader above not
    // even once and leaves `code` at 0. Such a document still has to be committed, as an empty
    // file.
    if (file && StatusCode(StatusLine(header)) < 400) {
        if (!file->Commit()) return cannot_write();
        body.saved = true;
    }
    return HttpResult(options, http, header, body, out, err);
}

}  // namespace

// ----- progress ------------------------------------------------------------------------------

ProgressLine::ProgressLine(std::ostream& err, bool wanted)
    : err_(err), shown_(wanted && ::isatty(STDERR_FILENO) == 1) {}

// The counters are set even when nothing is shown, as the session's hook still feeds them. If the
// ticker is already running, only the counters start over and no second thread is made.
void ProgressLine::Start(std::uint64_t total) {
    done_ = 0;
    total_ = total;
    if (!shown_ || ticker_.joinable()) return;
    // The thread works on this object's members, so Finish has to join it before the object goes.
    ticker_ = std::thread([this] {
        const double started = Now();
        bool drawn = false;
        std::unique_lock lock(mutex_);
        for (;;) {
            // Gives false after 200 ms without a stop, so the line is redrawn about five times a
            // second, and true as soon as Finish sets `stop_`. The mutex is free only during this
            // wait.
            const bool stopping =
                stop_signal_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
            // A transfer over in under a moment needs no line.
            if (stopping && !drawn) return;
            // The CR goes back to the start of the line, and the escape sequence clears what a
            // longer earlier text left behind. Once something was drawn, the stopping turn draws
            // again too, so the line ends with the final count.
            err_ << "\r" << Format(done_, total_, Now() - started) << "\x1b[K" << std::flush;
            drawn = true;
            if (stopping) {
                err_ << "\n" << std::flush;
                return;
            }
        }
    });
}

// Keeps the highest count seen: after 8192, a late 4096 changes nothing. When the exchange fails,
// it reloads `done` with the current value and the loop compares again, so no lock is needed
// against the drawing thread.
void ProgressLine::Moved(std::uint64_t bytes) {
    std::uint64_t done = done_;
    while (bytes > done && !done_.compare_exchange_weak(done, bytes)) {
    }
}

void ProgressLine::Finish() {
    // Nothing to do when the line was never shown or has been finished already, so a second call
    // does no harm.
    if (!ticker_.joinable()) return;
    {
        // `stop_` changes under the mutex so that the ticker cannot miss it between testing it and
        // going to sleep. The lock ends with this block, before the join, because the ticker needs
        // the mutex to wake up; joining while holding it would never return.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_signal_.notify_all();
    ticker_.join();
}

// 1536 bytes of 4096 after one second give "1.5 KiB of 4.0 KiB, 1.5 KiB/s, 0:02 left". The parts
// with the total and the time left are omitted while the total is 0.
std::string ProgressLine::Format(std::uint64_t done, std::uint64_t total, double seconds) {
    const auto size = [](double bytes) {
        char text[32];
        const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
        int unit = 0;
        // Stops at the last unit, so larger amounts just show a bigger number of TiB.
        while (bytes >= 1024 && unit < 4) {
            bytes /= 1024;
            ++unit;
        }
        std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
        return std::string(text);
    };
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string line = size(static_cast<double>(done));
    if (total > 0) line += " of " + size(static_cast<double>(total));
    line += ", " + size(rate) + "/s";
    // `done <= total` keeps the unsigned subtraction from wrapping when more bytes come than were
    // announced; a rate of 0 would leave nothing to divide by.
    if (total > 0 && rate > 0 && done <= total) {
        // The added 0.5 rounds to the nearest second: 2560 bytes left at 1536 a second are 1.67 s
        // and show as 0:02. Minutes are not split into hours, so 3725 s show as 62:05.
        const auto left = static_cast<long long>(static_cast<double>(total - done) / rate + 0.5);
        char text[32];
        std::snprintf(text, sizeof text, ", %lld:%02lld left", left / 60, left % 60);
        line += text;
    }
    return line;
}

// ----- http ----------------------------------------------------------------------------------

int RunHttp(const HttpOptions& options, std::ostream& out, std::ostream& err) {
    if (options.security.insecure)
        err << "tessel: warning: --insecure: the server's certificate is not checked\n";
    Watched<CHttp> http(options.global, err, {});
    // The certificate settings come before any connection is made, for get as well as for head and
    // post.
    http.TlsVerify(Value(!options.security.insecure));
    if (!options.security.ca_file.empty()) http.TlsCaFile(Value(options.security.ca_file));
    if (options.command == HttpCommand::kGet) return HttpGet(options, http, out, err);
    // Only head and post need the URL in two parts, as they open the connection and the request
    // one by one; get has left above with the URL whole.
    const auto parts = SplitUrl(options.url);
    if (!parts) {
        err << "tessel: expected a URL such as http://host[:port]/path, got " << options.url
            << "\n";
        return kExitUsage;
    }
    std::string data;
    if (options.command == HttpCommand::kPost) {
        std::string error;
        // The data is read before connecting, so an unreadable file ends as a usage error without
        // troubling the server.
        auto bytes = ReadInputBytes(options.data_file, error);
        if (!bytes) {
            err << "tessel: " << error << "\n";
            return kExitUsage;
        }
        data = std::move(*bytes);
    }
    const std::string verb = options.command == HttpCommand::kPost ? "POST" : "HEAD";
    const std::string action = (verb == "POST" ? "post to " : "head ") + options.url;
    if (!http.ConnectRemote(Value(parts->server)))
        return Fail(err, NoResponse("connect to " + UrlHostPort(options.url), http, options.url));
    if (!http.OpenRequest(Value(verb), Value(parts->object)))
        return Fail(err, NoResponse(action, http, options.url));
    const bool sent = verb == "POST"
                          ? http.SendRequest(
                                Value("Content-Type: application/x-www-form-urlencoded\r\n"),
                                Value(data))
                          : http.SendRequest();
    if (!sent) return Fail(err, NoResponse(action, http, options.url));
    // Header and body are copied out while the request is still open; the two Close calls follow.
    // A HEAD response has no body, so none is asked for and the count stays 0.
    const std::string header = http.GetResponseHeader();
    HttpBody body;
    if (verb == "POST") body.kept = http.GetResponse();
    body.bytes = body.kept.size();
    http.CloseRequest();
    http.CloseRemote();
    if (header.empty()) return Fail(err, NoResponse(action, http, options.url));
    return HttpResult(options, http, header, body, out, err);
}

// ----- ftp -----------------------------------------------------------------------------------

int RunFtp(const FtpOptions& options, std::ostream& out, std::ostream& err) {
    if (options.security.insecure)
        err << "tessel: warning: --insecure: the server's certificate is not checked\n";
    std::string password(kAnonymousPassword);
    // A user other than anonymous always needs a password, from the named variable or however
    // ObtainPassword gets it. It is settled before connecting, so the server is not kept waiting
    // at a prompt.
    if (options.password_env || options.user != "anonymous") {
        auto result = ObtainPassword(options.password_env, "Password for " + options.user +
                                                               " at " + HostPort(options.server) +
                                                               ": ");
        if (!result.password) {
            err << "tessel: " << result.error << "\n";
            return kExitUsage;
        }
        password = std::move(*result.password);
    }
    const bool transfer = options.command == FtpCommand::kGet || options.command == FtpCommand::kPut;
    // Declared before the session, so it is destroyed after it and the hook that CountInto sets
    // never outlives its line.
    ProgressLine progress(err, transfer && !options.global.json);
    Watched<CFtp> ftp(options.global, err, {password}, Value(options.server.port));
    // --tls: FTPS from the first byte; --starttls: AUTH TLS after the greeting, or fail.
    ftp.TlsMode(Value(options.security.tls == TlsChoice::kImplicit   ? kInetTlsImplicit
                      : options.security.tls == TlsChoice::kStartTls ? kInetTlsRequired
                                                                     : kInetTlsNone));
    ftp.TlsVerify(Value(!options.security.insecure));
    if (!options.security.ca_file.empty()) ftp.TlsCaFile(Value(options.security.ca_file));
    // The reply recorded from the notifications goes into the failure as it is; if the server
    // never answered, it is empty.
    if (!ftp.ConnectRemote(Value(options.server.host), Value(options.user), Value(password),
                           Value(options.active)))
        return Fail(err, SessionFailure("log on as " + options.user + " at " +
                                            HostPort(options.server),
                                        ftp, ftp.LastResponse()));
    // The text holds names and words from the server: the terminal shows them, never obeys.
    const auto done = [&](const json& document, const std::string& text) {
        if (options.global.json) {
            out << document.dump(2) << "\n";
        } else {
            out << ForTerminal(text);
        }
        ftp.CloseRemote();
        return kExitOk;
    };
    const auto failed = [&](const std::string& action) {
        // The error is copied first, because the two calls below work on the same session. The
        // reply is added only when the engine still has one.
        auto failure = SessionFailure(action, ftp);
        // The server's own words: the engine keeps its last reply.
        if (ftp.SetResponseStatus()) failure.reply = ftp.LastResponse();
        ftp.CloseRemote();
        return Fail(err, failure);
    };
    switch (options.command) {
        case FtpCommand::kList: {
            // Without a directory argument the server's current directory is listed.
            if (!options.first.empty() && !ftp.SetCurDir(Value(options.first)))
                return failed("change to " + options.first);
            const Array rows = ftp.ListDir();
            // 18: the directory is empty.
            if (rows.empty() && ftp.Error() != 0 && ftp.Error() != 18) return failed("list");
            json list = json::array();
            std::string text;
            for (const Value& row : rows) {
                // A row holds name, size, date, time and attributes, in that order. Shorter rows
                // are skipped, and a column of an unexpected type becomes empty or 0 instead of
                // failing the listing.
                if (!row.IsArray() || row.AsArray().size() < 5) continue;
                const Array& entry = row.AsArray();
                const std::string name = entry[0].IsString() ? entry[0].AsString() : "";
                const auto size = entry[1].IsNumber() ? entry[1].AsInt() : 0;
                const std::string date = entry[2].IsDate() ? IsoDate(entry[2].AsDate())
                                                           : std::string();
                const std::string time = entry[3].IsString() ? entry[3].AsString() : "";
                const std::string attributes = entry[4].IsString() ? entry[4].AsString() : "";
                list.push_back({{"name", ToUtf8(name)},
                                {"size", size},
                                {"date", date},
                                {"time", ToUtf8(time)},
                                {"attributes", ToUtf8(attributes)}});
                char line[64];
                // The name is left out of the fixed buffer and appended below, so its length does
                // not matter. The rest takes 39 characters with a ten-character date and an
                // eight-character time, and snprintf cuts anything past 63.
                std::snprintf(line, sizeof line, "%-4s %12lld  %s %s  ", attributes.c_str(),
                              static_cast<long long>(size), date.c_str(), time.c_str());
                text += line + name + "\n";
            }
            return done(list, text);
        }
        case FtpCommand::kGet: {
            std::string local = options.second;
            if (local.empty()) {
                // "pub/a.txt" gives "a.txt". Without a slash, npos + 1 is 0 and the whole name is
                // used; "pub/" leaves nothing, and the command stops before any transfer.
                local = options.first.substr(options.first.find_last_of('/') + 1);
                if (local.empty()) return failed("name the local file for " + options.first);
            }
            std::uint64_t total = 0;
            // Asks for the remote file's size, for the progress line only. If the listing gives no
            // number, the total stays 0 and the download goes ahead.
            const Array found = ftp.ListDir(Value(options.first));
            if (!found.empty() && found[0].IsArray() && found[0].AsArray().size() > 1 &&
                found[0].AsArray()[1].IsNumber())
                total = static_cast<std::uint64_t>(found[0].AsArray()[1].AsInt());
            // A name whose folder cannot be read is left to the download to report.
            std::error_code unreadable;
            if (!options.overwrite && std::filesystem::exists(local, unreadable)) {
                ftp.CloseRemote();
                err << "tessel: " << local << " exists; give --overwrite to replace it\n";
                return kExitFailed;
            }
            // Set after the listing, so that the listing's own bytes are not counted as the
            // file's.
            CountInto(ftp, progress, platform::inet::kStatusResponseReceived);
            progress.Start(total);
            const bool got = ftp.GetFile(Value(options.first), Value(local), Value(false));
            progress.Finish();
            // The system's own error numbers (below the socket and internet ranges, which
            // begin at 10000) are the local file's: the server's last reply says nothing of it.
            constexpr std::uint32_t kFirstNetworkError = 10000;
            // The failure is built here rather than by `failed`, which would add the server's last
            // reply.
            if (!got && ftp.Error() != 0 && ftp.Error() < kFirstNetworkError) {
                const Failure failure{
                    "save " + options.first + " as " + local, {}, ftp.Error(), ftp.ErrorMsg()};
                ftp.CloseRemote();
                return Fail(err, failure);
            }
            if (!got) return failed("get " + options.first);
            std::error_code ignored;
            const auto size = std::filesystem::file_size(local, ignored);
            return done({{"remote", ToUtf8(options.first)}, {"local", ToUtf8(local)}, {"bytes", size}},
                        "Saved " + options.first + " as " + local + " (" + std::to_string(size) +
                            " bytes).\n");
        }
        case FtpCommand::kPut: {
            std::error_code ignored;
            const auto size = std::filesystem::file_size(options.first, ignored);
            const Value remote = options.second.empty() ? Value() : Value(options.second);
            CountInto(ftp, progress, platform::inet::kStatusRequestSent);
            // file_size gives the largest possible number when it fails, which must not become the
            // total; 0 means unknown. The missing file itself is left for PutFile to report.
            progress.Start(ignored ? 0 : size);
            const bool put = ftp.PutFile(Value(options.first), remote, Value(!options.overwrite));
            progress.Finish();
            if (!put) return failed("put " + options.first);
            // Only for the report: when no remote name is given, the client gets an empty Value
            // and this shows the last part of the local path.
            const std::string name =
                options.second.empty() ? options.first.substr(options.first.find_last_of('/') + 1)
                                       : options.second;
            return done({{"local", ToUtf8(options.first)}, {"remote", ToUtf8(name)}, {"bytes", size}},
                        "Uploaded " + options.first + " as " + name + ".\n");
        }
        case FtpCommand::kMkdir:
            if (!ftp.CreateDir(Value(options.first))) return failed("make directory " + options.first);
            return done({{"created", ToUtf8(options.first)}}, "Created " + options.first + ".\n");
        case FtpCommand::kRmdir:
            if (!ftp.RemoveDir(Value(options.first)))
                return failed("remove directory " + options.first);
            return done({{"removed", ToUtf8(options.first)}}, "Removed " + options.first + ".\n");
        case FtpCommand::kRemove:
            if (!ftp.RemoveFile(Value(options.first))) return failed("remove " + options.first);
            return done({{"removed", ToUtf8(options.first)}}, "Removed " + options.first + ".\n");
        case FtpCommand::kRename:
            if (!ftp.RenameFile(Value(options.first), Value(options.second)))
                return failed("rename " + options.first);
            return done({{"from", ToUtf8(options.first)}, {"to", ToUtf8(options.second)}},
                        "Renamed " + options.first + " to " + options.second + ".\n");
        case FtpCommand::kPwd: {
            const Value directory = ftp.GetCurDir();
            if (!directory.IsString() || directory.AsString().empty())
                return failed("read the current directory");
            // The client puts "/" in front of the server's answer, which starts with one.
            std::string path = directory.AsString();
            // Takes off just one slash: "//pub" becomes "/pub".
            if (path.starts_with("//")) path.erase(0, 1);
            return done({{"directory", ToUtf8(path)}}, path + "\n");
        }
    }
    // Each case above returns, so this is reached only with a command value outside the enum.
    ftp.CloseRemote();
    return kExitUsage;
}

// ----- command line --------------------------------------------------------------------------

void AddTransferCommands(CLI::App& app, HttpOptions& http, FtpOptions& ftp,
                         TransferArguments& arguments) {
    // The options write straight into `http`, `ftp` and `arguments` while the line is parsed, so
    // all three must still exist then. The subcommand pointers kept in `arguments` belong to
    // `app`.
    auto* web = app.add_subcommand("http", "Fetch, inspect and post to web pages");
    arguments.http = web;
    AddTrustOptions(*web, http.security);
    // Exactly one subcommand is taken, so get, head and post can all store their URL in the same
    // field.
    web->require_subcommand(1);
    auto* get = web->add_subcommand("get", "Fetch a document");
    get->add_option("URL", http.url, "http:// or https:// URL")->required();
    get->add_option("-o,--output", http.output_file, "File to write (else standard output)");
    arguments.http_commands.emplace_back(get, HttpCommand::kGet);
    auto* head = web->add_subcommand("head", "Show a document's response header");
    head->add_option("URL", http.url, "http:// or https:// URL")->required();
    arguments.http_commands.emplace_back(head, HttpCommand::kHead);
    auto* post = web->add_subcommand("post", "Post form data and show the answer");
    post->add_option("URL", http.url, "http:// or https:// URL")->required();
    post->add_option("--data", http.data_file, "File with the data (\"-\": standard input)")
        ->required();
    arguments.http_commands.emplace_back(post, HttpCommand::kPost);

    auto* files = app.add_subcommand("ftp", "List, fetch and store files over FTP");
    arguments.ftp = files;
    // Kept as text for now, because the default port depends on the security options, which may
    // come later on the line. The validator refuses a malformed address during parsing, and
    // FinishFtpOptions relies on that.
    files->add_option("--server", arguments.ftp_server, "FTP server as HOST[:PORT] (port 21)")
        ->type_name("HOST[:PORT]")
        ->required()
        ->check(ServerValidator());
    files->add_option("--user", ftp.user, "User name")->capture_default_str();
    files->add_option("--password-env", ftp.password_env,
                      "Environment variable holding the password (anonymous: none needed)");
    files->add_flag("--active", ftp.active, "Active mode (the server connects back)");
    // FTP logs on with USER and PASS only.
    AddSecurityOptions(*files, ftp.security, kFtpsPort, false);
    files->require_subcommand(1);
    auto& list = arguments.ftp_commands;
    // Adds one ftp command with up to two positional arguments, which all commands share as
    // `ftp.first` and `ftp.second`; what they mean depends on the command. A null name leaves the
    // argument out. The command is returned so that get and put can add their flag.
    const auto add = [&](const char* name, const char* description, FtpCommand kind,
                         const char* first, const char* first_help, bool first_required,
                         const char* second = nullptr, const char* second_help = nullptr,
                         bool second_required = false) {
        auto* command = files->add_subcommand(name, description);
        if (first != nullptr) {
            auto* option = command->add_option(first, ftp.first, first_help);
            if (first_required) option->required();
        }
        if (second != nullptr) {
            auto* option = command->add_option(second, ftp.second, second_help);
            if (second_required) option->required();
        }
        list.emplace_back(command, kind);
        return command;
    };
    add("ls", "List a directory", FtpCommand::kList, "DIR", "Directory (default: current)", false);
    add("get", "Download a file", FtpCommand::kGet, "REMOTE", "Remote file", true, "LOCAL",
        "Local file (default: the remote name here)")
        ->add_flag("--overwrite", ftp.overwrite, "Replace an existing local file");
    add("put", "Upload a file", FtpCommand::kPut, "LOCAL", "Local file", true, "REMOTE",
        "Remote name (default: the local name)")
        ->add_flag("--overwrite", ftp.overwrite, "Replace an existing remote file");
    add("mkdir", "Make a directory", FtpCommand::kMkdir, "DIR", "Directory", true);
    add("rmdir", "Remove an empty directory", FtpCommand::kRmdir, "DIR", "Directory", true);
    add("rm", "Remove a file", FtpCommand::kRemove, "FILE", "File", true);
    add("mv", "Rename a file or directory", FtpCommand::kRename, "FROM", "Old name", true, "TO",
        "New name", true);
    add("pwd", "Show the current directory", FtpCommand::kPwd, nullptr, nullptr, false);
}

// To be called after parsing. False means that another command was given, and `options` is then
// left alone. The global options are copied here because they have their final values only now.
bool FinishHttpOptions(HttpOptions& options, const TransferArguments& arguments,
                       const GlobalOptions& global) {
    if (arguments.http == nullptr || !arguments.http->parsed()) return false;
    options.global = global;
    for (const auto& [subcommand, kind] : arguments.http_commands)
        if (subcommand->parsed()) options.command = kind;
    return true;
}

bool FinishFtpOptions(FtpOptions& options, const TransferArguments& arguments,
                      const GlobalOptions& global) {
    if (arguments.ftp == nullptr || !arguments.ftp->parsed()) return false;
    options.global = global;
    // The dereference rests on the validator that --server was given in AddTransferCommands. The
    // default port counts only when the address names none, and it can be chosen now that the
    // security options are known.
    options.server = *ParseServerAddress(arguments.ftp_server,
                                         DefaultPort(options.security, kFtpPort, kFtpsPort));
    for (const auto& [subcommand, kind] : arguments.ftp_commands)
        if (subcommand->parsed()) options.command = kind;
    return true;
}

}  // namespace tessel::tool

// Runs the built tessel binary: MIME files written and read back, and the mailbox commands
// against the demo mail drop started in this process.
#include "maildrop.hpp"
#include "support/pipe_reader.hpp"
#include "support/scratch_folder.hpp"
#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Tests drive the tessel command line as a separate process and judge it by exit code, standard
// output, standard error and the files it leaves. Run spawns the tool with its output sent to
// files, RunJson parses what Run collected, and RunOnTerminal takes a pseudo-terminal instead, for
// output that depends on one. The far end is either a ScriptedServer with fixed replies or the
// MailDrop held by ToolAgainstDrop, whose mailbox the tests also inspect directly. A server has to
// exist before the tool starts, because its port goes into the arguments, and a script is judged
// by Finish() once the tool has ended.
extern char** environ;

namespace tessel::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by two sides that must agree: the tests pass this name after --password-env, and Run sets
// the variable of that name in the tool's environment. The password itself therefore stays out of
// the argument list.
constexpr const char* kPasswordVariable = "TESSEL_CLI_TEST_PASSWORD";

// An exit_code of -1 means that the tool did not start or did not end by exiting, for example
// because a signal killed it. A real exit status lies between 0 and 255, so the two cannot be
// mixed up.
struct ToolRun {
    int exit_code = -1;
    std::string out, err;
};

// Reads in binary mode, so CR LF and NUL bytes come back unchanged. A file that cannot be opened
// gives an empty string, just like an empty file, so a test that cares whether a file exists has
// to ask the file system.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces any earlier content. The stream is a temporary that is closed at the end of the
// statement, so the bytes have left the stream's buffer before a following Run starts the tool.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// GoogleTest builds a new fixture object for each test, so tests do not share a scratch folder;
// several runs inside one test do share it.
class ToolBinary : public ::testing::Test {
  protected:

    // Runs the tool with standard input from /dev/null and `password` in kPasswordVariable.
    ToolRun Run(const std::vector<std::string>& arguments, const std::string& password = "") {
        // The two names are the same for each run in a test, so a later run overwrites these
        // files. Earlier results stay usable because ToolRun holds copies of the contents.
        const auto out_path = folder_ / "stdout", err_path = folder_ / "stderr";
        std::vector<std::string> words{TESSEL_CLI_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        // The array holds pointers into the strings of `words`, so `words` must stay alive and
        // unchanged until the spawn. The null pointer added at the end marks the end of the list
        // for the new program.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // What the tool writes into the temporary directory (the POP3 listing file) stays in
        // the test's folder; the first of two settings of a variable is the one that counts.
        std::vector<std::string> variables{std::string(kPasswordVariable) + "=" + password,
                                           "TMPDIR=" + folder_.string()};
        for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
        // The pointers are collected in a second pass, after `variables` has its final size.
        // Taking them while the vector still grows would leave them dangling, since a reallocation
        // moves the strings and short ones keep their characters inside the string object.
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);

        // These actions run in the child before the program starts. Output goes to files rather
        // than pipes, so the tool cannot block on a full pipe while this process sits in waitpid
        // and reads nothing.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // O_TRUNC matters from the second run on: without it a shorter output would keep the tail
        // of the previous one.
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        // posix_spawn returns the error number itself and does not search PATH, so argv[0] has to
        // be a usable path. After a failure there is no child: the early return below keeps
        // waitpid from being called with a pid of 0, which would mean any child of this process
        // group.
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ToolRun run;
        if (spawned != 0) {
            run.err = "cannot start " + words[0];
            return run;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A crash becomes -1, so it cannot pass for an expected failure in the tests that want
        // exit code 1 or 2.
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read after waitpid, when the tool has finished writing; reading sooner could catch half
        // of the output.
        run.out = ReadFile(out_path);
        run.err = ReadFile(err_path);
        return run;
    }

    // Runs the tool and reads its standard output as JSON; fails the test on a non-zero exit.
    json RunJson(const std::vector<std::string>& arguments, const std::string& password = "") {
        const auto run = Run(arguments, password);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The last argument turns exceptions off: output that is not JSON yields a discarded
        // value, for which is_object() is false. The exit code is checked with EXPECT because an
        // ASSERT cannot be used in a function that returns a value.
        return json::parse(run.out, nullptr, false);
    }

    // Has to stay above folder_: members are initialised in the order of declaration, and folder_
    // is a reference to this object's path.
    test::ScratchFolder scratch_{"tessel-cli-test"};
    const fs::path& folder_ = scratch_.path();
};

// Gives 9 * 256 = 2304 bytes. As 5 is odd, b * 5 modulo 256 visits each byte value once per round
// (b = 52 gives 260, kept as 4), and `round` shifts the sequence by one. NUL, CR, LF and bytes
// above 0x7F are thus all present, which exposes any handling of the data as text.
std::string BinaryBytes() {
    std::string bytes;
    for (int round = 0; round < 9; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>((b * 5 + round) & 0xFF);
    return bytes;
}

TEST_F(ToolBinary, MimeEncodeThenDecodeRoundTripsThroughFiles) {
    // The text has three traps: bare LF line ends, a line that starts with a period, and the
    // single byte E9, which is é in Latin-1 but not valid UTF-8 at this place.
    WriteFile(folder_ / "body.txt", "First line\n.starts with a period\nCaf\xE9\n");
    WriteFile(folder_ / "body.html", "<p>Hello <b>there</b></p>\n");
    const std::string binary = BinaryBytes();
    // 8 + 1 + 20 = 29 bytes, the size expected below. The bare LF and the missing final line end
    // make the count sensitive: turning LF into CR LF or adding a last line end would change it.
    const std::string notes = "line one\nline two without end";
    WriteFile(folder_ / "data.bin", binary);
    WriteFile(folder_ / "notes.txt", notes);
    const auto message = folder_ / "message.eml";
    // The --to value carries two addresses separated by a semicolon and --attach is given twice;
    // the decoded result below must show two recipients and two attachments in this order.
    const auto encoded = Run({"mime",        "encode",
                              "--from",      "ann@example.test",
                              "--from-name", "Ann Sender",
                              "--to",        "bob@example.test; carl@example.test",
                              "--cc",        "dora@example.test",
                              "--bcc",       "eve@example.test",
                              "--subject",   "Round trip",
                              "--text",      (folder_ / "body.txt").string(),
                              "--html",      (folder_ / "body.html").string(),
                              "--attach",    (folder_ / "data.bin").string(),
                              "--attach",    (folder_ / "notes.txt").string(),
                              "-o",          message.string()});
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    // The written file is expected to keep the Bcc field, with a CR LF line end.
    EXPECT_NE(ReadFile(message).find("Bcc: eve@example.test\r\n"), std::string::npos);

    const auto saved = folder_ / "saved";
    fs::create_directory(saved);
    const json decoded =
        RunJson({"mime", "decode", message.string(), "--save-dir", saved.string(), "--json"});
    ASSERT_TRUE(decoded.is_object());
    EXPECT_EQ(decoded["from_address"], "ann@example.test");
    EXPECT_EQ(decoded["from_name"], "Ann Sender");
    EXPECT_EQ(decoded["subject"], "Round trip");
    // ASSERT rather than EXPECT, because the next line reads element 1.
    ASSERT_EQ(decoded["to"].size(), 2u);
    EXPECT_NE(decoded["to"][1].get<std::string>().find("carl@example.test"), std::string::npos);
    ASSERT_EQ(decoded["cc"].size(), 1u);
    // The body went in with bare LF and comes back with CR LF; Latin-1 comes out as UTF-8.
    EXPECT_TRUE(decoded["text"].get<std::string>().starts_with(
        "First line\r\n.starts with a period\r\nCaf\xC3\xA9\r\n"));
    EXPECT_TRUE(decoded["html"].get<std::string>().starts_with("<p>Hello <b>there</b></p>\r\n"));
    const json expected_attachments = json::parse(R"([
        {"name": "data.bin", "size": 2304, "content_id": "", "encoding": "base64",
         "saved_as": "data.bin"},
        {"name": "notes.txt", "size": 29, "content_id": "", "encoding": "base64",
         "saved_as": "notes.txt"}])");
    // Compares the whole array at once: the order of the attachments counts, and a missing or
    // additional field in either object fails, while the order of the keys does not matter. Since
    // the folder was empty, saved_as equals the name in the message.
    EXPECT_EQ(decoded["attachments"], expected_attachments);
    EXPECT_EQ(ReadFile(saved / "data.bin"), binary);
    EXPECT_EQ(ReadFile(saved / "notes.txt"), notes);
}

TEST_F(ToolBinary, MimeDecodeReadsBareLineFeedsAndRefusesAnEmptyFile) {
    WriteFile(folder_ / "plain.eml",
              "From: \"Pat\" <pat@example.test>\nSubject: Hi there\n\nJust text.\n");
    // Here --json stands before the command, while the round-trip test puts it last; the tool has
    // to accept both places.
    const json decoded = RunJson({"--json", "mime", "decode", (folder_ / "plain.eml").string()});
    EXPECT_EQ(decoded["subject"], "Hi there");
    EXPECT_EQ(decoded["from_address"], "pat@example.test");
    EXPECT_EQ(decoded["text"], "Just text.\r\n");
    EXPECT_TRUE(decoded["attachments"].empty());

    // Input that is no message is an unusable input: exit 2, with the reason.
    WriteFile(folder_ / "empty.eml", "");
    // The second line does contain a colon, but the first does not. The file must still be
    // refused, since the message is judged by how it starts.
    WriteFile(folder_ / "words.txt", "just some words\nand more: words\n");
    const std::pair<std::string, std::string> not_messages[] = {
        {(folder_ / "empty.eml").string(), "it is empty"},
        {"/dev/null", "it is empty"},
        {"-", "it is empty"},  // standard input is /dev/null here
        {(folder_ / "words.txt").string(), "it starts with no header field"},
    };
    for (const auto& [file, reason] : not_messages) {
        SCOPED_TRACE(file);
        const auto refused = Run({"mime", "decode", file});
        EXPECT_EQ(refused.exit_code, 2);
        EXPECT_NE(refused.err.find("is not a message: " + reason), std::string::npos)
            << refused.err;
    }
}

TEST_F(ToolBinary, StandardInputGivesOneBody) {
    // Standard input is /dev/null here: an empty plain-text body.
    const auto encoded = Run({"mime", "encode", "--from", "a@example.test", "--to",
                              "b@example.test", "--subject", "from stdin", "--text", "-"});
    EXPECT_EQ(encoded.exit_code, 0) << encoded.err;
    EXPECT_NE(encoded.out.find("Subject: from stdin"), std::string::npos);
    // Standard input can be read to its end only once, so asking for both bodies from it is a
    // usage error with exit code 2, the same code as for unusable input files.
    const auto both = Run({"mime", "encode", "--from", "a@example.test", "--to", "b@example.test",
                           "--subject", "twice", "--text", "-", "--html", "-"});
    EXPECT_EQ(both.exit_code, 2);
    EXPECT_NE(both.err.find("not both"), std::string::npos) << both.err;
}

TEST_F(ToolBinary, SavedAttachmentsOfOneNameTakeFreeNamesUnlessOverwriting) {
    fs::create_directories(folder_ / "a");
    fs::create_directories(folder_ / "b");
    // The two files share a name but not their content, so the checks below can tell which
    // attachment was stored under which name.
    WriteFile(folder_ / "a" / "msg.txt", "first file\r\n");
    WriteFile(folder_ / "b" / "msg.txt", "second file\r\n");
    const auto encoded = Run({"mime", "encode", "--from", "a@example.test", "--to", "b@example.test",
                              "--subject", "two of a name", "--attach",
                              (folder_ / "a" / "msg.txt").string(), "--attach",
                              (folder_ / "b" / "msg.txt").string(), "-o",
                              (folder_ / "two.eml").string()});
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    const fs::path saved = folder_ / "saved";
    fs::create_directories(saved);
    const std::string eml = (folder_ / "two.eml").string();

    json decoded = RunJson({"--json", "mime", "decode", eml, "--save-dir", saved.string()});
    ASSERT_EQ(decoded["attachments"].size(), 2u);
    EXPECT_EQ(decoded["attachments"][0]["saved_as"], "msg.txt");
    // The first attachment takes msg.txt, so the second finds that name in use and gets the first
    // free number, which starts at 2.
    EXPECT_EQ(decoded["attachments"][1]["saved_as"], "msg (2).txt");
    EXPECT_EQ(ReadFile(saved / "msg.txt"), "first file\r\n");
    EXPECT_EQ(ReadFile(saved / "msg (2).txt"), "second file\r\n");
    // Again into the same folder: nothing there is replaced.
    decoded = RunJson({"--json", "mime", "decode", eml, "--save-dir", saved.string()});
    // msg.txt and msg (2).txt are in use from the first decoding, so this one continues with 3 and
    // 4.
    EXPECT_EQ(decoded["attachments"][0]["saved_as"], "msg (3).txt");
    EXPECT_EQ(decoded["attachments"][1]["saved_as"], "msg (4).txt");
    EXPECT_EQ(ReadFile(saved / "msg.txt"), "first file\r\n");
    // With --overwrite both go to the one name; the last one stays.
    decoded = RunJson(
        {"--json", "mime", "decode", eml, "--save-dir", saved.string(), "--overwrite"});
    EXPECT_EQ(decoded["attachments"][1]["saved_as"], "msg.txt");
    EXPECT_EQ(ReadFile(saved / "msg.txt"), "second file\r\n");
    // The text form says where each one went.
    const auto text = Run({"mime", "decode", eml, "--save-dir", saved.string()});
    // The fourth decoding of the same message. The overwriting run added no new name, so the
    // numbers up to 4 are taken and the first attachment lands on 5.
    EXPECT_NE(text.out.find("saved as msg (5).txt"), std::string::npos) << text.out;
}

TEST_F(ToolBinary, PopDeleteFailsWhenTheServerCannotRemoveTheMessage) {
    // In POP3, DELE merely marks a message and the removal happens at QUIT. The script accepts the
    // mark and refuses the QUIT, so the tool reports the failure only if it also checks the reply
    // to its last command.
    test::ScriptedServer server(
        {test::Send("+OK ready\r\n"), test::Expect("USER u\r\n"), test::Send("+OK\r\n"),
         test::Expect("PASS pw\r\n"), test::Send("+OK\r\n"), test::Expect("DELE 1\r\n"),
         test::Send("+OK marked\r\n"), test::Expect("QUIT\r\n"),
         test::Send("-ERR some deleted messages not removed\r\n"), test::Close()});
    const auto run = Run({"pop", "--server", "127.0.0.1:" + std::to_string(server.port()), "--user",
                          "u", "--password-env", kPasswordVariable, "delete", "1"},
                         "pw");
    // Joins the server's thread and turns unmet expectations into test failures, so a wrong
    // command shows up here with its step number, apart from the tool's own result.
    server.Finish();
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.err.find("-ERR some deleted messages not removed"), std::string::npos) << run.err;
}

// Texts from a message or a server go to the terminal shown, not obeyed: escape sequences,
// bells and C1 controls come out visible in the text form and exact in JSON.
TEST_F(ToolBinary, ControlCharactersFromOutsideAreShownNotSentToTheTerminal) {
    // Finds control characters in UTF-8 text, letting LF and tab pass; CR counts as one. The C1
    // controls U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 9B is reported, while C2 A0,
    // a no-break space, is not. The cast to unsigned char is needed because a signed char would
    // make bytes from 0x80 up negative, and they would pass as less than 0x20.
    const auto has_control = [](const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
            if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
                return true;
        }
        return false;
    };
    // The literal is split after \x9B because a hex escape takes in all hex digits that follow:
    // joined together, the 2 of "2J" would become part of the escape.
    const std::string subject =
        "Hi \x1b]0;owned\x07 \xC2\x9B"
        "2J";
    WriteFile(folder_ / "hostile.eml", "From: \"Pat \x1b[31m\" <pat@example.test>\nSubject: " +
                                           subject + "\n\nline \x1b[2J one\rtwo\n");
    const auto shown = Run({"mime", "decode", (folder_ / "hostile.eml").string()});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_FALSE(has_control(shown.out)) << shown.out;
    // Controls below 0x20 are expected in caret form, the character 0x40 higher: 1B becomes ^[, 07
    // becomes ^G, and the lone CR (0D) in the body becomes ^M. U+009B has no caret form and is
    // shown by its code point.
    EXPECT_NE(shown.out.find("Hi ^[]0;owned^G <U+009B>2J"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("line ^[[2J one^Mtwo"), std::string::npos) << shown.out;
    const json exact = RunJson({"--json", "mime", "decode", (folder_ / "hostile.eml").string()});
    EXPECT_EQ(exact["subject"], subject);

    // The same rule for the error path, where the hostile text comes from a server's reply and is
    // printed on standard error. The script ends without Close(): whatever the tool still sends
    // after the refusal is recorded by the server and is no failure.
    test::ScriptedServer server({test::Send("+OK ready\r\n"), test::Expect("USER u\r\n"),
                                 test::Send("-ERR \x1b]0;owned\x07 no such user\r\n")});
    const auto refused = Run({"pop", "--server", "127.0.0.1:" + std::to_string(server.port()),
                              "--user", "u", "--password-env", kPasswordVariable, "status"},
                             "pw");
    server.Finish();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_FALSE(has_control(refused.err)) << refused.err;
    EXPECT_NE(refused.err.find("^[]0;owned^G no such user"), std::string::npos) << refused.err;
}

// A number from the server that no integer holds is clamped, not a crash of the tool.
TEST_F(ToolBinary, NewsStatTakesAnyNumberTheServerGives) {
    // No --user is given, so the script expects AUTHINFO USER with an empty name. Its 502 reply
    // must not stop the tool, which has to go on to STAT.
    test::ScriptedServer server({test::Send("200 ready\r\n"), test::Expect("AUTHINFO USER \r\n"),
                                 test::Send("502 no need\r\n"), test::Expect("STAT <a@b>\r\n"),
                                 test::Send("223 99999999999999999999999 <a@b>\r\n"),
                                 test::Expect("QUIT\r\n"), test::Send("205 bye\r\n")});
    const json stat = RunJson({"--json", "news", "--server",
                               "127.0.0.1:" + std::to_string(server.port()), "stat", "<a@b>"});
    server.Finish();
    // The largest 64-bit signed value is 9223372036854775807, which has 19 digits; the number in
    // the reply is longer and has to come out as exactly this limit.
    EXPECT_EQ(stat["number"], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(stat["id"], "<a@b>");
}

// A server that accepts and then says nothing: the failure names the server and the step it
// left unanswered, the human text before the number. (The tool waits 5 s per reply.)
TEST_F(ToolBinary, ASilentServerIsNamedWithTheStepItLeftUnanswered) {
    // `script` plays the server up to the point where it falls silent, `command` holds the tool's
    // words without the server option, and `step` is the part of the message that differs. The
    // pauses of 7000 ms outlast the tool's wait, so the connection stays open and it is the tool
    // that gives up.
    const struct {
        std::vector<test::Step> script;
        std::vector<std::string> command;
        std::string step;
    } cases[] = {
        {{test::Pause(7000)}, {"send"}, "sent no greeting in time"},
        {{test::Send("220 hello\r\n"), test::ReadUntil("\r\n"), test::Pause(7000)},
         {"send"},
         "did not answer HELO in time"},
        {{test::Send("+OK ready\r\n"), test::ReadUntil("\r\n"), test::Pause(7000)},
         {"pop", "--user", "u", "--password-env", kPasswordVariable, "status"},
         "did not answer USER in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // Declared inside the loop, so its destructor calls Finish() at the end of each case. That
        // wakes the thread from its pause at once, and the rest of the 7 s is not waited out.
        test::ScriptedServer server(c.script);
        const std::string where = "127.0.0.1:" + std::to_string(server.port());
        std::vector<std::string> words{c.command[0], "--server", where};
        if (c.command[0] == "send") {
            words.insert(words.end(), {"--from", "a@example.test", "--to", "b@example.test",
                                       "--subject", "silence"});
        } else {
            words.insert(words.end(), c.command.begin() + 1, c.command.end());
        }
        const auto run = Run(words, "pw");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(where + " failed: the server at " + where + " " + c.step +
                               " (error 10060)"),
                  std::string::npos)
            << run.err;
    }
}

TEST_F(ToolBinary, ARefusedConnectionNamesTheServer) {
    // A port with nothing behind it: bound for a moment, then closed again.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    // Zero-initialised, so sin_port is 0 and bind lets the kernel choose a free port; getsockname
    // then tells which one it was. The socket never listens.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::vector<std::string> commands[] = {
        {"send", "--server", where, "--from", "a@example.test", "--to", "b@example.test",
         "--subject", "refused"},
        {"imap", "--server", where, "--user", "u", "--password-env", kPasswordVariable, "status"},
        {"news", "--server", where, "groups"},
        {"ftp", "--server", where, "pwd"},
    };
    for (const auto& words : commands) {
        SCOPED_TRACE(words[0]);
        const auto run = Run(words, "pw");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
        // The reason in words comes before the number.
        const auto number = run.err.find("(error ");
        // Must be an ASSERT: npos is the largest size_t, so a missing "(error " would otherwise
        // satisfy the comparison on the next line.
        ASSERT_NE(number, std::string::npos) << run.err;
        // "failed: " is 8 characters long, so a number found more than 10 characters after its
        // start leaves at least 3 characters of explanation between the two.
        EXPECT_GT(number, run.err.find("failed: ") + 10) << run.err;
    }
}

TEST_F(ToolBinary, HttpGetSavesOnlyAWholeDocumentWithoutAnErrorStatus) {
    const std::string page = "<html>not here</html>";
    const std::string missing =
        "HTTP/1.0 404 Not Found\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" +
        page;
    const std::string document = BinaryBytes();
    const std::string found =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n" +
        document;
    // The header promises 100 bytes, but 10 follow before the script closes the connection in
    // order. The end of the stream alone therefore looks normal, and the tool has to compare the
    // length to notice the loss.
    const std::string cut = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..";
    // `before` and `after` are optional so that no file (nullopt) differs from an empty one. For
    // the failures both are equal: a failed download must neither create the file nor touch an old
    // one. The 404 rows also expect the error page on standard output.
    const struct {
        const char* name;
        std::string response;
        bool json;
        std::optional<std::string> before;  // the file's content before the run
        int exit_code;
        std::optional<std::string> after;  // its content after (none: no file)
        std::string shown;                 // part of standard output
        std::string reason;                // part of standard error, on failure
    } cases[] = {
        {"404 leaves no file", missing, false, std::nullopt, 1, std::nullopt, page, "404"},
        {"404 leaves the file as it was", missing, false, "old", 1, "old", page, "404"},
        {"404 in JSON", missing, true, "old", 1, "old", "\"body\": \"" + page + "\"", "404"},
        {"a body cut short", cut, false, "old", 1, "old", "", "Connection aborted"},
        {"200 replaces the file", found, false, "old", 0, document,
         "Saved " + std::to_string(document.size()) + " bytes to ", ""},
        {"200 in JSON", found, true, std::nullopt, 0, document, "\"file\": ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = folder_ / "get";
        // Starts each case with an empty folder, so a file from the previous case cannot stand in
        // for `before` or upset the count of entries at the end.
        fs::remove_all(folder);
        fs::create_directory(folder);
        const fs::path saved = folder / "doc.bin";
        if (c.before) WriteFile(saved, *c.before);
        // The request is read up to the blank line that ends its header and is not compared, since
        // these cases are about the response.
        test::ScriptedServer server(
            {test::ReadUntil("\r\n\r\n"), test::Send(c.response), test::Close()});
        std::vector<std::string> words{"http", "get",
                                       "http://127.0.0.1:" + std::to_string(server.port()) + "/d",
                                       "-o", saved.string()};
        if (c.json) words.insert(words.begin(), "--json");
        const auto run = Run(words);
        server.Finish();
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // An empty `shown` is found at position 0 in any text, so the row for the cut body makes
        // no demand on standard output.
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        if (c.exit_code != 0) {
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        }
        if (c.after)
            EXPECT_EQ(ReadFile(saved), *c.after);
        else
            EXPECT_FALSE(fs::exists(saved));
        // Nothing staged is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
                  c.after ? 1 : 0);
    }
    // Without a file the body goes to standard output; a pipe (like a device) is written, not
    // replaced. The test's own pipe: a fault must not replace a device of the system.
    const fs::path pipe = folder_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const bool to_pipe : {false, true}) {
        test::ScriptedServer server(
            {test::ReadUntil("\r\n\r\n"), test::Send(found), test::Close()});
        std::vector<std::string> words{"http", "get",
                                       "http://127.0.0.1:" + std::to_string(server.port()) + "/d"};
        if (to_pipe) words.insert(words.end(), {"-o", pipe.string()});
        // Opening a FIFO for writing normally waits until somebody opens it for reading, so the
        // reader is set up before the tool runs; the other way round, Run could wait for a tool
        // that is itself waiting.
        auto piped = test::ReadPipe(pipe, std::chrono::seconds(to_pipe ? 10 : 0));
        const auto run = Run(words);
        server.Finish();
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // With -o, standard output holds just the result line. Without it, the output must equal
        // the document exactly, so no status text may be mixed into the bytes.
        EXPECT_EQ(run.out, to_pipe ? "Saved " + std::to_string(document.size()) + " bytes to " +
                                         pipe.string() + " (HTTP/1.0 200 OK).\n"
                                   : document);
        EXPECT_TRUE(piped.get() == (to_pipe ? document : ""));
    }
    // symlink_status looks at the entry itself. A tool that wrote a new file and renamed it over
    // the target would leave a regular file here, even though the saved bytes were right.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
}

// Runs the tool with standard output and error on a pseudo-terminal; everything it wrote there
// (line ends as the terminal turns them: CR LF).
ToolRun RunOnTerminal(const std::vector<std::string>& arguments) {
    // All strings and the argv array are built before the fork. A ScriptedServer thread may be
    // running, and in the child of a program with threads just async-signal-safe calls may be made
    // until exec, which rules out allocating memory.
    std::vector<std::string> words{TESSEL_CLI_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ToolRun run;
    int terminal = -1;
    // The child gets the terminal as its standard input, output and error, so error texts end up
    // in run.out as well. It inherits this process's environment unchanged: unlike Run, nothing
    // sets kPasswordVariable or TMPDIR here.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    // execv returns only when it fails. _exit then ends the child at once, without running the
    // test program's exit handlers or flushing its copied output buffers; the caller sees exit
    // code 127.
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        run.err = "no pseudo-terminal";
        return run;
    }
    char buffer[4096];
    pollfd ready{terminal, POLLIN, 0};
    // Read until the tool has gone (the terminal then reports an error) or 20 s have passed.
    while (::poll(&ready, 1, 20000) == 1) {
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(terminal);
    // The terminal is closed before the wait. This hangs up the tool's session, so a tool still
    // running after the time limit normally gets SIGHUP and ends, instead of holding waitpid; the
    // result is then -1.
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(ToolBinary, ASlowDownloadOnATerminalShowsItsProgressAndEndsTheLine) {
    const std::string body(160 * 1024, 'x');
    // The header is one part and the body ten parts of 16 KiB, 11 writes in all. With 60 ms
    // between them the download takes at least 600 ms, long enough for progress to be drawn.
    std::vector<std::string> parts{"HTTP/1.0 200 OK\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n"};
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
        parts.push_back(body.substr(at, 16 * 1024));
    test::ScriptedServer server({test::ReadUntil("\r\n\r\n"), test::SendSplit(parts, 60),
                                 test::Close()});
    const fs::path saved = folder_ / "slow.bin";
    const auto run = RunOnTerminal({"http", "get",
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/slow",
                                    "-o", saved.string()});
    server.Finish();
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(ReadFile(saved), body);
    // Redrawn in place with the size from Content-Length; the last drawing shows all of it and
    // the line ends before the result.
    EXPECT_NE(run.out.find(" of 160.0 KiB, "), std::string::npos) << run.out;
    // Looks for the final erase sequence (ESC [K) followed by the line end and the result, then
    // searches backwards from it for the CR that begins the last drawing. Starting at the ESC
    // keeps the CR of the line end itself out of the search.
    const auto last = run.out.rfind('\r', run.out.find("\x1b[K\r\nSaved 163840 bytes to"));
    ASSERT_NE(last, std::string::npos) << run.out;
    EXPECT_TRUE(run.out.substr(last).starts_with("\r160.0 KiB of 160.0 KiB, ")) << run.out;
    // A quick one draws nothing.
    test::ScriptedServer quick({test::ReadUntil("\r\n\r\n"),
                                test::Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                                test::Close()});
    const auto fast =
        RunOnTerminal({"http", "get", "http://127.0.0.1:" + std::to_string(quick.port()) + "/",
                       "-o", (folder_ / "quick.txt").string()});
    quick.Finish();
    EXPECT_EQ(fast.exit_code, 0);
    // Compared as a whole, since even one progress drawing would add bytes. The CR before the LF
    // comes from the terminal.
    EXPECT_EQ(fast.out,
              "Saved 2 bytes to " + (folder_ / "quick.txt").string() + " (HTTP/1.0 200 OK).\r\n");
}

// Adds a running mail drop to the fixture, new for each test, so the mailbox starts without
// messages from other tests. Pop and Imap merely build argument lists, which lets a test insert
// options or choose the password before passing them to Run or RunJson; Send runs the tool itself.
class ToolAgainstDrop : public ToolBinary {
  protected:
    std::vector<std::string> Mailbox(const char* protocol, std::uint16_t port,
                                     std::vector<std::string> command) {
        // --json stands first and the protocol second; the rejection test relies on this order
        // when it names a failure by words[1].
        std::vector<std::string> words{
            "--json", protocol,     "--server",       "127.0.0.1:" + std::to_string(port),
            "--user", drop_.User(), "--password-env", kPasswordVariable};
        words.insert(words.end(), command.begin(), command.end());
        return words;
    }
    std::vector<std::string> Pop(std::vector<std::string> command) {
        return Mailbox("pop", drop_.PopPort(), std::move(command));
    }
    std::vector<std::string> Imap(std::vector<std::string> command) {
        return Mailbox("imap", drop_.ImapPort(), std::move(command));
    }
    // The password is a parameter so that a test can offer a wrong one. `extra` goes at the end
    // and may add a body, attachments or -v; with nothing added, the message is sent without a
    // --text option.
    ToolRun Send(const std::string& subject, std::vector<std::string> extra,
                 const std::string& password) {
        std::vector<std::string> words{"send",
                                       "--server",
                                       "127.0.0.1:" + std::to_string(drop_.SmtpPort()),
                                       "--from",
                                       "sender@example.test",
                                       "--from-name",
                                       "Sam Sender",
                                       "--to",
                                       "reader@example.test",
                                       "--subject",
                                       subject,
                                       "--user",
                                       drop_.User(),
                                       "--password-env",
                                       kPasswordVariable};
        words.insert(words.end(), extra.begin(), extra.end());
        return Run(words, password);
    }

    demo::MailDrop drop_;
};

TEST_F(ToolAgainstDrop, SendsThenReadsListsFetchesAndDeletes) {
    const std::string& password = drop_.Password();
    const std::string binary = BinaryBytes();
    WriteFile(folder_ / "body.txt", "Message one\n");
    WriteFile(folder_ / "data.bin", binary);
    const auto first = Send(
        "First message",
        {"--text", (folder_ / "body.txt").string(), "--attach", (folder_ / "data.bin").string()},
        password);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(Send("Second message", {}, password).exit_code, 0);
    // Has to hold before the test goes on, because the list taken next is indexed at 0 and 1.
    ASSERT_EQ(drop_.Box().Count(), 2u);

    // A list of its own, taken before anything is deleted. The raw texts are compared with it, and
    // its uid identifies the surviving message at the end, when the numbers have changed.
    const auto stored = drop_.Box().Messages();
    const json status = RunJson(Pop({"status"}), password);
    EXPECT_EQ(status["count"], 2);
    EXPECT_EQ(status["total_bytes"], stored[0].text->size() + stored[1].text->size());
    const json listing = RunJson(Pop({"list"}), password);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[1]["number"], 2);
    const json ids = RunJson(Pop({"ids"}), password);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0]["uid"], ids[1]["uid"]);
    const json info = RunJson(Pop({"info", "1"}), password);
    EXPECT_EQ(info["subject"], "first message");  // the client reports the header in lower case
    EXPECT_EQ(info["sender"], "sam sender");

    const auto saved = folder_ / "saved";
    fs::create_directory(saved);
    const json fetched = RunJson(Pop({"get", "1", "--save-dir", saved.string()}), password);
    EXPECT_EQ(fetched["subject"], "First message");
    EXPECT_TRUE(fetched["text"].get<std::string>().starts_with("Message one\r\n"));
    EXPECT_EQ(ReadFile(saved / "data.bin"), binary);
    // The raw fetches save the stored texts byte for byte, without decoding them.
    const auto raw = folder_ / "raw.eml";
    const json raw_pop = RunJson(Pop({"get", "1", "--raw", raw.string()}), password);
    EXPECT_EQ(raw_pop["bytes"], stored[0].text->size());
    EXPECT_EQ(ReadFile(raw), *stored[0].text);
    // The result is dropped, but RunJson still fails the test on a non-zero exit. The target
    // exists from the POP3 fetch, so this also shows that --raw replaces a file without being told
    // to.
    RunJson(Imap({"get", "2", "--raw", raw.string()}), password);
    EXPECT_EQ(ReadFile(raw), *stored[1].text);

    EXPECT_EQ(RunJson(Imap({"status"}), password)["count"], 2);
    EXPECT_EQ(RunJson(Imap({"get", "2"}), password)["subject"], "Second message");
    // An IMAP delete is expected to set the flag and leave the message in place, which is why
    // `flagged` is true and `deleted` false, and why At(2) can still be read afterwards.
    const json flagged = RunJson(Imap({"delete", "2"}), password);
    EXPECT_EQ(flagged["flagged"], true);
    EXPECT_EQ(flagged["deleted"], false);
    EXPECT_TRUE(drop_.Box().At(2)->flags & demo::kFlagDeleted);
    const json deleted = RunJson(Pop({"delete", "1"}), password);
    EXPECT_EQ(deleted["number"], 1);
    EXPECT_EQ(deleted["deleted"], true);
    ASSERT_EQ(drop_.Box().Count(), 1u);
    // The POP3 delete of message 1 leaves one message, and the former number 2 is now number 1.
    // Its uid proves that the right one went and that the message flagged over IMAP was not
    // removed along with it.
    EXPECT_EQ(drop_.Box().At(1)->uid, stored[1].uid);
}

TEST_F(ToolAgainstDrop, NonAsciiSubjectsAndNamesGoAsEncodedWordsAndAreShownDecoded) {
    const std::string& password = drop_.Password();
    // The literal is split after \x9F because the following letter e is a hex digit and would be
    // taken into the escape.
    const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC 100";
    WriteFile(folder_ / "body.txt", "Caf\xC3\xA9 au lait\n");
    ASSERT_EQ(Send(subject, {"--text", (folder_ / "body.txt").string()}, password).exit_code, 0);
    const auto stored = drop_.Box().Messages();
    ASSERT_EQ(stored.size(), 1u);
    // On the wire the header holds only ASCII: the subject is in encoded words.
    EXPECT_NE(stored[0].text->find("Subject: =?utf-8?B?"), std::string::npos) << *stored[0].text;
    EXPECT_NE(stored[0].text->find("charset=utf-8"), std::string::npos) << *stored[0].text;
    const json fetched = RunJson(Pop({"get", "1"}), password);
    // The bytes must equal those given on the command line, which covers both directions: encoding
    // when sending and decoding when fetching.
    EXPECT_EQ(fetched["subject"], subject);
    EXPECT_EQ(fetched["from_name"], "Sam Sender");
    EXPECT_TRUE(fetched["text"].get<std::string>().starts_with("Caf\xC3\xA9 au lait"))
        << fetched["text"];
}

TEST_F(ToolAgainstDrop, RejectionsFailWithTheServersReplyAndNeverShowThePassword) {
    const std::string wrong = "not-the-password";
    const auto refused_send = Send("Refused", {}, wrong);
    EXPECT_EQ(refused_send.exit_code, 1);
    EXPECT_NE(refused_send.err.find("535"), std::string::npos) << refused_send.err;
    // A refused logon must also leave nothing behind in the mailbox.
    EXPECT_EQ(drop_.Box().Count(), 0u);

    for (const auto& words : {Pop({"status"}), Imap({"status"})}) {
        const auto refused = Run(words, wrong);
        EXPECT_EQ(refused.exit_code, 1) << words[1];
        // The server is named as host:port, its reply follows.
        EXPECT_NE(refused.err.find("log on as demo at " + std::string(demo::MailDrop::kHost) + ":"),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find(" failed: "), std::string::npos) << refused.err;
    }
    // The password is right and the mailbox is empty, so the logon succeeds and the failure
    // belongs to the fetch. The message has to name that step and quote the server's -ERR reply.
    const auto missing = Run(Pop({"get", "7"}), drop_.Password());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("fetch message 7 failed: -ERR"), std::string::npos) << missing.err;

    // -v shows the conversation on standard error, with the password masked in every form.
    for (auto words : {Pop({"status"}), Imap({"status"})}) {
        // The loop copies each list because the elements of a braced list are const and -v has to
        // be inserted here.
        words.insert(words.begin(), "-v");
        const auto run = Run(words, drop_.Password());
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Shows that the logon line was printed and masked. Without it, the next check would also
        // pass on an empty standard error.
        EXPECT_NE(run.err.find(" ****"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(drop_.Password()), std::string::npos) << run.err;
    }
    // Send appends its additional words, so -v comes last here and not first as in the loop above;
    // both places have to work.
    const auto verbose_send = Send("Shown", {"-v"}, drop_.Password());
    EXPECT_EQ(verbose_send.exit_code, 0) << verbose_send.err;
    EXPECT_NE(verbose_send.err.find("S: AUTH LOGIN ****"), std::string::npos) << verbose_send.err;
    EXPECT_EQ(verbose_send.err.find(drop_.Password()), std::string::npos);
}

}  // namespace
}  // namespace tessel::tool

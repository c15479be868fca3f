/*
 * Tests the transfer encodings of mail and news (base64, quoted-printable, uuencode), the header
 * and file name helpers around them, and the savers that decode a part into a directory. In-memory
 * codecs are checked against known vectors, against each other and by round trips; the file
 * variants must give the same bytes and report their count. The saver tests share a scratch
 * directory fixture and look at what is left on disk after success, after a planted link and after
 * a failed write. The last test covers the debug trace, whose sink is global and has to be put
 * back.
 */
#include "tessel/message/codecs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tessel/runtime/debug_output.hpp"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// A fixed seed gives the same bytes on each run, since the standard defines the sequence of
// mt19937, so a failure can be repeated. Two calls with one seed and different lengths share their
// common beginning, which the base64 layout test relies on.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// A scratch directory per test, removed afterwards.
class CodecFiles : public ::testing::Test {
  protected:
    // mkdtemp replaces the X characters inside the buffer, so the pattern has to be a modifiable
    // string. dir_ is set only after it succeeds, which keeps TearDown from working on the
    // unexpanded pattern.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "codecs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The directory with a trailing "/", as the savers' callers pass it.
    std::string Dir() const { return dir_.string() + "/"; }
    // A file that cannot be opened reads as an empty string, so this alone does not tell a missing
    // file from an empty one.
    std::string Read(const fs::path& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Replaces what the file held. The temporary stream closes at the end of the statement, so the
    // bytes are on hand for the next line. The folder part of the name must exist already; a
    // failed open is not reported.
    void Write(const fs::path& name, std::string_view bytes) const {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The order of a directory listing is unspecified, so the callers compare it with lists of one
    // name. Subdirectories are listed too.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename());
        return names;
    }
    // Runs a decoder that writes to an open file and returns what it wrote.
    template <class Decode>
    std::string DecodedThroughFile(Decode decode, std::size_t* reported = nullptr) const {
        std::FILE* out = std::fopen((dir_ / "decoded").c_str(), "wb");
        // An ASSERT macro returns without a value and would not compile in a function that returns
        // a string.
        EXPECT_NE(out, nullptr);
        const std::size_t n = decode(out);
        // The file must be closed before it is read back, or bytes still in the stdio buffer would
        // be missing.
        std::fclose(out);
        if (reported) *reported = n;
        return Read("decoded");
    }

    // The scratch directory; empty until SetUp has made it.
    fs::path dir_;
};

// The match ignores case and looks only at the start, so "base64 " with a trailing space still
// counts while "x-uuencode" does not. "base6" is too short to match, and an empty value gives the
// code for other encodings.
TEST(EncodingCode, NamesAreMatchedByTheirBeginning) {
    const std::pair<const char*, int> cases[] = {
        {"base64", kEncodingBase64},    {"base64 ", kEncodingBase64},
        {"Base64", kEncodingBase64},    {"uuencode", kEncodingUU},
        {"x-uuencode", kEncodingOther}, {"quoted-printable", kEncodingQP},
        {"7bit", kEncoding7Bit},        {"8bit", kEncodingOther},
        {"", kEncodingOther},           {"base6", kEncodingOther},
    };
    for (const auto& [value, code] : cases) EXPECT_EQ(EncodingCode(value), code) << value;
}

// The field name is searched without regard to case. With the third argument true, spaces and tabs
// are removed even inside quotes, so "b 1" becomes "b1", and each inner line end then turns into
// one space. Without it the fold comes back as it was received.
TEST(MailHeaderField, FindsFoldsAndTrimsValues) {
    const std::string header =
        "From: a@b.c\r\n"
        "X-Priority:  3 \r\n"
        "Content-Type: multipart/mixed;\r\n\tboundary=\"b 1\"\r\n"
        "Subject: two  words\r\n"
        "Last: no line end";
    EXPECT_EQ(MailHeaderField(header, "content-type:", true), "multipart/mixed; boundary=\"b1\"");
    EXPECT_EQ(MailHeaderField(header, "Content-Type:", false),
              "multipart/mixed;\r\n\tboundary=\"b 1\"");
    EXPECT_EQ(MailHeaderField(header, "Priority:"), "3");  // found inside "X-Priority:"
    EXPECT_EQ(MailHeaderField(header, "Subject:"), "two  words");
    EXPECT_EQ(MailHeaderField(header, "Subject:", true), "twowords");
    // Unfolding drops spaces and tabs before it looks for line ends.
    EXPECT_EQ(MailHeaderField("Type: a; \r \n\tb=c;\r\n d\r\n", "Type:", true), "a; b=c; d");
    // A value counts only when its line is ended, so an unterminated last line gives the same
    // empty result as a field that is not there.
    EXPECT_EQ(MailHeaderField(header, "Last:"), "");
    EXPECT_EQ(MailHeaderField(header, "Cc:"), "");
    // A ";" at the end of the last complete line has nothing to continue with.
    EXPECT_EQ(MailHeaderField("Content-Type: text/plain;\r\ncharset=x", "Content-Type:"),
              "text/plain;");
}

// The fourth argument returns the whole input when there would be nothing to return: a marker is
// missing or the text between them is empty. Markers match without regard to case, and with the
// same marker on both sides the search for the end begins after the first one.
TEST(TextBetween, MarkersFallbackAndCase) {
    EXPECT_EQ(TextBetween("Name <a@b.c> x", "<", ">"), "a@b.c");
    EXPECT_EQ(TextBetween("a@b.c", "<", ">"), "");
    EXPECT_EQ(TextBetween("a@b.c", "<", ">", true), "a@b.c");
    EXPECT_EQ(TextBetween("x <a@b.c", "<", ">", true), "x <a@b.c");
    EXPECT_EQ(TextBetween("x \"one\" \"two\"", "\"", "\""), "one");
    EXPECT_EQ(TextBetween("NAME=(q);", "name=(", ")"), "q");
    EXPECT_EQ(TextBetween("<>", "<", ">", true), "<>");  // empty result falls back too
}

// SafeFileName turns both slashes into "-", a comma into a space and "&" into " and ", and drops
// the "?". JoinPath adds a "/" where needed and keeps only the last component of the name, split
// at either slash, but with an empty directory it returns the name whole.
TEST(FileNames, SafeNamesAndJoinedPaths) {
    EXPECT_EQ(SafeFileName("a/b\\c,d&e?.txt"), "a-b-c d and e.txt");
    EXPECT_EQ(JoinPath("/tmp/out", "C:\\docs\\x.txt"), "/tmp/out/x.txt");
    EXPECT_EQ(JoinPath("/tmp/out/", "../../etc/x"), "/tmp/out/x");
    EXPECT_EQ(JoinPath("", "sub/x.txt"), "sub/x.txt");
}

// Items are trimmed after the split. In "a," nothing follows the comma, so there is no second
// item; in "a, " a space follows, which is an item that trims to empty.
TEST(SplitCommaList, KeepsEmptyItemsButNotAnEmptyTail) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},
        {" a@b , c@d ", {"a@b", "c@d"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {"a, ", {"a", ""}},
    };
    for (const auto& [list, expected] : cases) {
        std::vector<std::string> items;
        for (const Value& item : SplitCommaList(list)) items.push_back(item.AsString());
        EXPECT_EQ(items, expected) << list;
    }
}

// An escape is "=" with two hexadecimal digits of either case, and "=" before CR LF joins two
// lines. Anything else after "=" is kept, as is an escape cut off by the end of the text. The NUL
// case gives its lengths explicitly because a C string would end at the zero byte.
TEST_F(CodecFiles, QuotedPrintableDecodesEscapesAndSoftBreaks) {
    const std::pair<std::string, std::string> cases[] = {
        {"=41", "A"},
        {"caf=E9 =e9", "caf\xe9 \xe9"},
        {"long=\r\nline", "longline"},
        {"plain text  \r\nstays", "plain text  \r\nstays"},
        {"=\nX", "=\nX"},  // not hexadecimal: kept as it stands
        {"a=G1b", "a=G1b"},
        {"1+1=2", "1+1=2"},
        {"end=", "end="},
        {"==41", "==41"},  // the second "=" is consumed by the first escape
        {std::string("nul=00", 6), std::string("nul\0", 4)},
    };
    for (const auto& [encoded_text, decoded] : cases) {
        const std::string_view encoded = encoded_text;  // lambdas cannot capture bindings
        EXPECT_EQ(QPDecodeText(encoded), decoded) << encoded;
        std::size_t written = 0;
        EXPECT_EQ(DecodedThroughFile([encoded](std::FILE* f) { return QPDecodeToFile(encoded, f); },
                                     &written),
                  decoded);
        // The count is of decoded bytes: "long=\r\nline" has 11 characters and reports 8.
        EXPECT_EQ(written, decoded.size());
    }
}

TEST(Base64, KnownVectorsAndRoundTrips) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        EXPECT_EQ(Base64Decode(encoded), plain);
    }
    // The lengths cover all three remainders of a division by 3, and so every form of fill, as
    // well as texts of several lines. Both encoders are tried, since they break their lines at
    // different places.
    for (std::size_t n = 0; n < 300; ++n) {
        const std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
        ASSERT_EQ(Base64Decode(Base64Encode(bytes)), bytes) << n;
        std::string lines;
        AppendBase64Lines(lines, bytes);
        ASSERT_EQ(Base64Decode(lines), bytes) << n;
    }
}

// Characters outside the alphabet are skipped wherever they stand, "-" included. Two leftover
// characters give one byte and three give two; a single one holds just six bits and gives none.
TEST(Base64, SkipsForeignCharactersAndToleratesMissingFill) {
    EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(Base64Decode(" Zm\t9v*Ym-Fy!"), "foobar");
    EXPECT_EQ(Base64Decode("Zm8"), "fo");
    EXPECT_EQ(Base64Decode("Zg"), "f");
    EXPECT_EQ(Base64Decode("Z"), "");
    // Fill ends a group; what follows is decoded as fresh groups.
    EXPECT_EQ(Base64Decode("Zg==Zm8="), "ffo");
}

TEST(Base64, DecodedSizeIsTheLengthTheDecoderGives) {
    // Runs cut by "=" anywhere, foreign and high bytes, lengths around the 16-character blocks.
    std::string long_lines;
    // 1000 bytes make 18 full lines of 54 and a shorter one of 28, whose last group needs fill.
    AppendBase64Lines(long_lines, std::string(1000, '\xA5'));
    // "QU=JD" shows why the letters cannot simply be counted: four in a row would give three
    // bytes, but the fill cuts them into two pairs of one byte each. The case with NUL characters
    // passes its length, 34, explicitly. In the last case, substr(7) drops a number of characters
    // that is not a multiple of 4, which shifts the groups after the fill.
    const std::string cases[] = {
        "",
        "QQ",
        "QUI=",
        "QUJD",
        "Q",
        "QUJDRA==RUY=",
        "QU=JD",
        "====",
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY",
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY=QUJD",
        "QUJD\r\nREVG\xff\x80R0hJSktMTU5PUFFS U1RVVldY\tWVo=",
        std::string("QUJD\0REVGR0hJSktM\0TU5PUFFSU1RVVldY", 34),
        long_lines,
        long_lines + "=" + long_lines.substr(7),
    };
    for (const std::string& text : cases)
        EXPECT_EQ(Base64DecodedSize(text), Base64Decode(text).size()) << text;
}

TEST_F(CodecFiles, Base64ToFileMatchesTheInMemoryDecoder) {
    // Several megabytes in lines of 70 characters, so that groups straddle lines and the
    // decoder's input pieces.
    const std::string bytes = RandomBytes(3'000'001, 7);
    std::string flat = Base64Encode(bytes);
    // The encoder's own line ends go first, so that the text can be cut again at 70 characters. As
    // 70 leaves 2 when divided by 4, every second line begins in the middle of a group.
    std::erase_if(flat, [](char c) { return c == '\r' || c == '\n'; });
    std::string encoded;
    for (std::size_t at = 0; at < flat.size(); at += 70)
        encoded.append(flat.substr(at, 70)).append("\r\n");
    std::size_t written = 0;
    EXPECT_EQ(
        DecodedThroughFile([&](std::FILE* f) { return Base64DecodeToFile(encoded, f); }, &written),
        Base64Decode(encoded));
    EXPECT_EQ(written, bytes.size());
    // Agreement between the two decoders would not show an error they share, so the result is
    // compared with the original bytes as well.
    EXPECT_EQ(Base64Decode(encoded), bytes);
}

TEST(Base64Layout, AttachmentLinesHold54BytesAndAllEndWithALineEnd) {
    std::string one_line;
    AppendBase64Lines(one_line, RandomBytes(54, 1));
    // 54 bytes are 18 groups of 4 characters, 72 in all, and the line end makes 74.
    ASSERT_EQ(one_line.size(), 74u);
    EXPECT_TRUE(one_line.ends_with("\r\n"));

    std::string two_lines;
    AppendBase64Lines(two_lines, RandomBytes(55, 1));
    // The 55th byte opens a new line with one filled group and a line end, 4 + 2 characters. The
    // first 54 bytes are the same as above because the seed is the same.
    ASSERT_EQ(two_lines.size(), 74u + 6u);
    EXPECT_EQ(two_lines.substr(0, 74), one_line);
    EXPECT_TRUE(two_lines.ends_with("==\r\n"));

    std::string none;
    AppendBase64Lines(none, "");
    // Empty input adds nothing, not even a line end.
    EXPECT_EQ(none, "");

    // A stream encoded in pieces of whole lines gives the text of the whole.
    const std::string bytes = RandomBytes(1000, 2);
    std::string whole, pieces;
    AppendBase64Lines(whole, bytes);
    // The step has to be a multiple of the bytes in a line. Otherwise a piece would end in a short
    // line, perhaps with fill, in the middle of the text.
    for (std::size_t at = 0; at < bytes.size(); at += 3 * kBase64LineBytes)
        AppendBase64Lines(pieces, std::string_view(bytes).substr(at, 3 * kBase64LineBytes));
    EXPECT_EQ(pieces, whole);

    std::string group;
    AppendBase64Group(group, "fo");
    EXPECT_EQ(group, "Zm8=");
}

// This layout differs from AppendBase64Lines: lines are 76 characters long and the last has no
// line end. 200 bytes make 67 groups or 268 characters, and three breaks bring that to 274. The
// second break is at 76 + 2 + 76 = 154.
TEST(Base64Encode, WholeTextLinesAre76Characters) {
    const std::string encoded = Base64Encode(RandomBytes(200, 3));
    EXPECT_EQ(encoded.substr(76, 2), "\r\n");
    EXPECT_EQ(encoded.substr(154, 2), "\r\n");
    EXPECT_FALSE(encoded.ends_with("\r\n"));
    EXPECT_EQ(encoded.size(), (200 + 2) / 3 * 4 + 3 * 2);
}

// The samples put pressure on the line limit. After 75 letters the "=" needs three characters,
// "=3D", which do not fit within 76 and must move to the next line undivided. The 80 spaces before
// a line end need both a soft break and a protected last space.
TEST(QPEncode, RoundTripsWithShortLinesAndProtectedLineEnds) {
    const std::string samples[] = {
        RandomBytes(2000, 4),
        "a = b \r\nline with trailing tab\t\r\n" + std::string(200, 'x') + "\r\nend ",
        std::string(75, 'y') + "=" + std::string(80, ' ') + "\r\n",
    };
    for (const std::string& sample : samples) {
        const std::string encoded = QPEncode(sample);
        EXPECT_EQ(QPDecodeText(encoded), sample);
        std::size_t line_start = 0;
        for (std::size_t e; (e = encoded.find("\r\n", line_start)) != std::string::npos;
             line_start = e + 2) {
            const std::string_view line =
                std::string_view(encoded).substr(line_start, e - line_start);
            EXPECT_LE(line.size(), 76u);
            // Mail systems may strip white space at the end of a line, so a space or tab there
            // must be written as an escape or followed by a soft break.
            EXPECT_FALSE(line.ends_with(' ') || line.ends_with('\t')) << line;
        }
        for (const unsigned char c : encoded)
            EXPECT_TRUE(c == '\r' || c == '\n' || c == '\t' || (c >= 32 && c <= 126));
    }
    // The tab inside the last line stays as it is; a space before a line end or at the end of the
    // text becomes "=20". Real line ends are kept.
    EXPECT_EQ(QPEncode("a=b\r\nc \r\nd\te "), "a=3Db\r\nc=20\r\nd\te=20");
}

TEST(UUEncode, LinesAndBeginDetection) {
    std::string line;
    AppendUULine(line, "Cat");
    // The first character is the length plus 32, so 3 gives "#". The 24 bits of "Cat" split into
    // 16, 54, 5 and 52, which plus 32 are "0V%T". The caller adds the line end.
    EXPECT_EQ(line, "#0V%T");
    line.clear();
    AppendUULine(line, "");
    // A length of zero is written as "`" and not as a space.
    EXPECT_EQ(line, "`");

    // Positions count from 1, leaving 0 for "not found": in "text\r\nbegin" the word starts at
    // index 6 and the result is 7. It must start a line and be followed by a three-digit mode;
    // 444, 0644 and 6x4 are all turned down.
    const std::pair<const char*, std::size_t> begins[] = {
        {"begin 644 a.txt\r\n", 1},
        {"text\r\nbegin 666 a.txt\r\n", 7},
        {"text\r\nbegin 777 a\r\n", 7},
        {"beginning 644 a\r\nbegin 644 b\r\n", 0},  // only the first "begin" is examined
        {"text begin 644 a\r\n", 0},
        {"begin 444 a.txt\r\n", 0},
        {"begin 0644 a.txt\r\n", 0},
        {"begin 6x4 a.txt\r\n", 0},
        {"no such line", 0},
    };
    for (const auto& [text, position] : begins) EXPECT_EQ(FindUUBegin(text), position) << text;
}

TEST_F(CodecFiles, UUEncodedFilesRoundTripThroughTheSaver) {
    // The sizes lie around the 45 bytes of a full line: no data line at all, a nearly full one,
    // one and two full ones, and 22 full lines with a rest of 10 bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{44}, std::size_t{45},
                                   std::size_t{90}, std::size_t{1000}}) {
        const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
        Write("in.bin", bytes);
        const std::string encoded = UUEncodeFile((dir_ / "in.bin").string());
        ASSERT_TRUE(encoded.starts_with("begin 666 in.bin\r\n"));
        ASSERT_TRUE(encoded.ends_with("\r\n`\r\n\r\nend"));
        // The terms are the 18 characters of the begin line, two for each line end, four for each
        // group of three bytes, one length character per line, and 8 for the trailer after the
        // last data line. For 1 byte this is 18 + 2 + 4 + 1 + 8 = 33.
        EXPECT_EQ(encoded.size(),
                  18 + (size + 44) / 45 * 2 + (size + 2) / 3 * 4 + (size + 44) / 45 + 8);

        // As the news reader stores it: header text before the begin line, CR LF after "end".
        const std::string part = "Subject: x\r\n" + encoded + "\r\n";
        // An empty name makes the saver use the one in the begin line. An empty file also reports
        // 0, so a result of 0 does not by itself mean failure.
        EXPECT_EQ(SaveUUDecoded(Dir(), "", part), size);
        EXPECT_EQ(Read("in.bin"), bytes) << size;
        // A given name wins over the begin line and is cleaned first, which drops the "?".
        EXPECT_EQ(SaveUUDecoded(Dir(), "copy?.bin", part), size);
        EXPECT_EQ(Read("copy.bin"), bytes);
    }
    EXPECT_EQ(UUEncodeFile((dir_ / "missing").string()), "");
    EXPECT_EQ(SaveUUDecoded(Dir(), "x", "no begin line"), 0u);
    // A begin line without a line end is refused, just like a text that has none.
    EXPECT_EQ(SaveUUDecoded(Dir(), "x", "begin 644 x"), 0u);
}

// The length character minus 32 says how many bytes a line should give: "#" is 3, "%" is 5 and a
// double quote is 2. Whichever is smaller, that number or what the characters hold, decides the
// output.
TEST_F(CodecFiles, UUDecodeLinesStopsAtTheTrailerAndTrustsTheCharacters) {
    const auto decode = [&](std::string_view lines) {
        return DecodedThroughFile([&](std::FILE* f) { return UUDecodeLines(lines, f); });
    };
    // Data after the trailer is ignored.
    EXPECT_EQ(decode("#0V%T\r\n`\r\n\r\nend\r\n#0V%T\r\n"), "Cat");
    // A length character that promises more than the line holds gives what the line holds.
    EXPECT_EQ(decode("%0V%T\r\n"), "Cat");
    // One that promises less cuts the line's bytes.
    EXPECT_EQ(decode("\"0V%T\r\n"), "Ca");
    // Without the empty line, "end" is decoded as a line; its length character "e" asks for
    // five bytes and its two characters hold one.
    EXPECT_EQ(decode("#0V%T\r\nend\r\n").size(), 4u);
    // A last line without a line end is not decoded.
    EXPECT_EQ(decode("#0V%T\r\n#0V%T"), "Cat");
}

// Blank lines before the data are skipped; the first one after it ends the part, so the boundary
// line and the text behind it are not decoded. Folders in the name are dropped, and a missing
// target directory is not created.
TEST_F(CodecFiles, Base64SaverDecodesUpToTheFirstBlankLine) {
    EXPECT_EQ(SaveBase64Decoded(Dir(), "one.txt", "Zm9vYmFy"), 6u);
    EXPECT_EQ(Read("one.txt"), "foobar");
    EXPECT_EQ(SaveBase64Decoded(Dir(), "sub\\two.txt", "\r\n\r\nZm9v\r\nYmFy\r\n\r\n--b\r\nZm9v"),
              6u);
    EXPECT_EQ(Read("two.txt"), "foobar");
    EXPECT_EQ(SaveBase64Decoded(Dir() + "missing/", "x.txt", "Zm9v"), 0u);
    EXPECT_EQ(SaveBase64Decoded(Dir(), "", "Zm9v"), 0u);  // the name is only the directory
}

TEST_F(CodecFiles, QPSaverRefusesEmptyInputs) {
    EXPECT_EQ(SaveQPDecoded(Dir(), "qp.txt", "caf=E9=\r\n!"), 5u);
    EXPECT_EQ(Read("qp.txt"), "caf\xe9!");
    EXPECT_EQ(SaveQPDecoded(Dir(), "empty.txt", ""), 0u);
    EXPECT_EQ(SaveQPDecoded(Dir(), "", "text"), 0u);
    // The refused calls must not leave an empty file behind either, so the one good save is all
    // that is listed.
    EXPECT_EQ(Files(), std::vector<std::string>{"qp.txt"});
}

// The savers put directory and name together as they are, unlike JoinPath, so the caller has to
// supply the "/". Folders in the name itself are cut off, which turns "../escaped.txt" into a file
// inside the directory.
TEST_F(CodecFiles, RawSaverReplacesTheFileAndStaysInItsDirectory) {
    Write("raw.txt", "older and longer content");
    EXPECT_EQ(SaveRawPart(Dir(), "raw.txt", "new"), 3u);
    EXPECT_EQ(Read("raw.txt"), "new");
    EXPECT_EQ(SaveRawPart(dir_.string(), "-glued.txt", "x"),
              1u);  // directory directly followed by the name
    EXPECT_TRUE(fs::exists(dir_.string() + "-glued.txt"));
    // This file lies beside the scratch directory, where TearDown does not reach it.
    fs::remove(dir_.string() + "-glued.txt");
    EXPECT_EQ(SaveRawPart(Dir(), "../escaped.txt", "x"), 1u);
    EXPECT_EQ(Read("escaped.txt"), "x");
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escaped.txt"));
    EXPECT_EQ(SaveRawPart(Dir() + "missing/", "x.txt", "x"), 0u);
}

// What stands under the name a saver writes to before it runs.
enum class Planted { Nothing, File, LinkToFile, DanglingLink, LinkToDirectory };

// Each saver is run over each kind of obstacle. A link under the target name has to be replaced by
// a regular file, not followed and not treated as an error, so the full 6 bytes are expected in
// all combinations.
TEST_F(CodecFiles, SaversNeverFollowASymbolicLink) {
    using Saver = std::size_t (*)(std::string_view, std::string_view, std::string_view);
    struct SaverCase {
        const char* name;
        Saver save;
        std::string content;  // encodes "secret"
    };
    const SaverCase savers[] = {
        {"raw", SaveRawPart, "secret"},
        {"qp", SaveQPDecoded, "secr=65t"},
        {"base64", SaveBase64Decoded, "c2VjcmV0"},
        {"uu", SaveUUDecoded, "begin 644 ignored\r\n&<V5C<F5T\r\n`\r\n\r\nend\r\n"},
    };
    const Planted plants[] = {Planted::Nothing, Planted::File, Planted::LinkToFile,
                              Planted::DanglingLink, Planted::LinkToDirectory};
    const fs::path outside = dir_ / "outside";
    for (const SaverCase& saver : savers) {
        for (const Planted plant : plants) {
            SCOPED_TRACE(std::string(saver.name) + " over plant " +
                         std::to_string(static_cast<int>(plant)));
            // Both folders are rebuilt for each combination, so no file or link from the one
            // before can affect the result. remove_all deletes a link itself and leaves its
            // target.
            fs::remove_all(outside);
            fs::remove_all(dir_ / "save");
            fs::create_directories(outside);
            fs::create_directories(dir_ / "save");
            const fs::path name = dir_ / "save" / "out.txt";
            const fs::path victim = outside / "victim.txt";
            switch (plant) {
                case Planted::Nothing:
                    break;
                case Planted::File:
                    Write("save/out.txt", "an older and longer file");
                    // The check at the end of the loop expects the replacement to carry over this
                    // mode, owner read and write with group read.
                    fs::permissions(name, fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read);
                    break;
                case Planted::LinkToFile:
                    Write("outside/victim.txt", "keep me");
                    fs::create_symlink(victim, name);
                    break;
                case Planted::DanglingLink:
                    // Opening this link for writing would create the victim file outside, which
                    // the listing below would show.
                    fs::create_symlink(victim, name);
                    break;
                case Planted::LinkToDirectory:
                    // Here a saver that followed the link would act on a directory, or put its
                    // file into one.
                    fs::create_directory_symlink(outside, name);
                    break;
            }
            EXPECT_EQ(saver.save(Dir() + "save/", "out.txt", saver.content), 6u);
            EXPECT_FALSE(fs::is_symlink(name));
            EXPECT_TRUE(fs::is_regular_file(name));
            EXPECT_EQ(Read("save/out.txt"), "secret");
            // Nothing was written outside: the link's target is as it was, or still missing.
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(outside))
                left.push_back(entry.path().filename());
            if (plant == Planted::LinkToFile) {
                EXPECT_EQ(left, std::vector<std::string>{"victim.txt"});
                EXPECT_EQ(Read("outside/victim.txt"), "keep me");
            } else {
                EXPECT_TRUE(left.empty());
            }
            // No scratch file stays beside the saved one.
            std::vector<std::string> saved;
            for (const auto& entry : fs::directory_iterator(dir_ / "save"))
                saved.push_back(entry.path().filename());
            EXPECT_EQ(saved, std::vector<std::string>{"out.txt"});
            if (plant == Planted::File) {
                EXPECT_EQ(fs::status(name).permissions(),
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            }
        }
    }
}

// Unlike a link to a directory, a real directory is not replaced: the save reports 0, its contents
// stay, and no scratch file remains next to it.
TEST_F(CodecFiles, SaversLeaveADirectoryUnderTheNameAlone) {
    fs::create_directories(dir_ / "taken" / "inside");
    EXPECT_EQ(SaveRawPart(Dir(), "taken", "x"), 0u);
    EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
    EXPECT_EQ(Files(), std::vector<std::string>{"taken"});
}

// The contents are a few bytes long, so with buffered output the error may come up only when the
// buffer is flushed or the file is closed; the savers still have to report 0.
TEST_F(CodecFiles, SaversReportNothingWhenTheBytesCannotBeWritten) {
    // /dev/full accepts the open and fails the writes.
    EXPECT_EQ(SaveRawPart("/dev/", "full", "content"), 0u);
    EXPECT_EQ(SaveQPDecoded("/dev/", "full", "content"), 0u);
    EXPECT_EQ(SaveBase64Decoded("/dev/", "full", "Zm9vYmFy"), 0u);
    EXPECT_EQ(SaveUUDecoded("/dev/", "full", "begin 644 x\r\n#0V%T\r\n`\r\n\r\nend\r\n"), 0u);
}

// Runs every saver under a file size limit that lets the first `limit` bytes through and fails
// the rest of the writes; ends the process with a bit set for each saver that claimed bytes.
[[noreturn]] void SaveUnderFileSizeLimit(const std::string& dir, const std::string& plain,
                                         rlim_t limit) {
    std::string qp_encoded;
    for (const char c : plain) {
        constexpr std::string_view kHex = "0123456789ABCDEF";
        // Each byte is written as a three-character escape. The mask with 15 is needed because
        // char may be signed: a negative value shifted right stays negative and could not index
        // the digits.
        qp_encoded += {'=', kHex[(c >> 4) & 15], kHex[c & 15]};
    }
    std::string uu_encoded = "begin 644 x\r\n";
    for (std::size_t at = 0; at < plain.size(); at += kUULineBytes) {
        AppendUULine(uu_encoded, std::string_view(plain).substr(at, kUULineBytes));
        uu_encoded += "\r\n";
    }
    // The trailer follows the line end of the last data line directly.
    uu_encoded += kUUTrailer;
    const std::string base64_encoded = Base64Encode(plain);

    // By default this signal ends the process as soon as a write passes the limit. When it is
    // ignored, the write fails with an error that the saver can see.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit file_size{limit, limit};
    // 64 lies outside the fault bits, whose sum is at most 31, so a failed setup cannot be taken
    // for a faulty saver.
    if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) std::_Exit(64);
    int faults = 0;
    // Each saver has its own bit, so an exit code of 5 would name the quoted-printable and the
    // uuencode saver.
    if (SaveQPDecoded(dir, "qp", qp_encoded) != 0) faults |= 1;
    if (SaveBase64Decoded(dir, "b64", base64_encoded) != 0) faults |= 2;
    if (SaveUUDecoded(dir, "uu", uu_encoded) != 0) faults |= 4;
    if (SaveRawPart(dir, "raw", plain) != 0) faults |= 8;
    // Nothing half-written is left that could pass for a saved attachment.
    for (const char* name : {"qp", "b64", "uu", "raw"})
        if (fs::exists(dir + name)) faults |= 16;
    // _Exit skips destructors and exit handlers, so the child does not run clean-up that belongs
    // to the test process.
    std::_Exit(faults);
}

// EXPECT_EXIT runs the call in a child process, so the lowered limit does not reach the other
// tests. With 300,000 bytes against a limit of 100,000, each saver fails about a third of the way
// in. Exit code 0 means that no fault bit was set.
TEST_F(CodecFiles, SaversReportNothingWhenTheDiskFillsHalfWay) {
    const std::string plain = RandomBytes(300'000, 5);
    EXPECT_EXIT(SaveUnderFileSizeLimit(Dir(), plain, 100'000), ::testing::ExitedWithCode(0), "");
}

// The expected text comes from the in-memory line encoder, so the file variant has to end its
// last, shorter line with CR LF too. A missing file gives an empty string.
TEST_F(CodecFiles, Base64FileEncoderUsesTheAttachmentLayout) {
    const std::string bytes = RandomBytes(200, 9);
    Write("in.bin", bytes);
    std::string expected;
    AppendBase64Lines(expected, bytes);
    EXPECT_EQ(Base64EncodeFile((dir_ / "in.bin").string()), expected);
    EXPECT_EQ(Base64EncodeFile((dir_ / "missing").string()), "");
}

TEST(DebugTrace, JoinsValuesAndCutsLongLines) {
    std::vector<std::string> lines;
    // The sink holds a reference to the local list, so the previous one is put back before the
    // first ASSERT, which could leave the function early.
    const DebugSink previous =
        SetDebugSink([&](std::string_view line) { lines.emplace_back(line); });
    DebugTrace("    ............encoding found", "base64");
    DebugTrace("");
    DebugTrace(Value(), "ignored");
    DebugTrace(std::string(300, 'x'));
    DebugTrace("n", 42, true);
    SetDebugSink(previous);

    // Five calls give four lines: an empty Value as the first argument suppresses the trace, while
    // an empty string still gives an empty line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "    ............encoding found, base64");
    EXPECT_EQ(lines[1], "");
    // 300 characters are cut to 240 and the dots come on top, 243 in all.
    EXPECT_EQ(lines[2], std::string(240, 'x') + "...");
    EXPECT_EQ(lines[3], "n, 42, .T.");
}

}  // namespace
}  // namespace tessel

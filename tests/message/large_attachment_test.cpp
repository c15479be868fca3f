// Attachments larger than the pieces that files are read and decoded in.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "message_test_support.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/message/email.hpp"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing::MessageTest;
using testing::ReadFile;
using testing::WriteFile;

// The fixed seed makes a failure repeatable: the C++ standard fixes the output of mt19937, so the
// same size and seed give the same bytes on every run.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// Encodes the whole input in one call, which gives the expected text for attachments that CEmail
// encodes from a file.
std::string AttachmentLines(std::string_view bytes) {
    std::string lines;
    AppendBase64Lines(lines, bytes);
    return lines;
}

using LargeAttachments = MessageTest;

// A base64 line holds 54 bytes as 72 characters. With 54 * 4096 bytes the last line is full and
// unpadded; one byte less leaves 53 bytes and one "=", one byte more starts a new line of a single
// byte with two "=". Padding or a short line in the middle would show that pieces were encoded
// separately.
TEST_F(LargeAttachments, FilesOfAnySizeEncodeAsOneWholeText) {
    // Sizes around whole numbers of base64 lines and of the pieces a file is read in.
    for (const std::size_t size :
         {std::size_t{54} * 4096 - 1, std::size_t{54} * 4096, std::size_t{54} * 4096 + 1,
          std::size_t{54} * 4096 * 3 + 53, std::size_t{1} << 21}) {
        const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
        WriteFile(dir_ / "data.bin", bytes);
        CEmail e;
        ASSERT_EQ(e.EncodeAttachment(Dir() + "data.bin"), "") << size;
        ASSERT_EQ(e.aAttachments.size(), 1u);
        const std::string expected = AttachmentLines(bytes);
        EXPECT_TRUE(e.aAttachments[0].AsString() == expected) << size;
        // The size shown is that of the encoded text with its line ends, not that of the file.
        EXPECT_EQ(e.aAttachSizeList[0].AsString(),
                  "data.bin (" + CEmail::FormatByteSize(expected.size()) + ")");
        EXPECT_TRUE(e.aAttachHeaders[0].AsString().ends_with("filename=\"data.bin\"")) << size;
    }
}

TEST_F(LargeAttachments, ANameWithALineBreakOrNulIsRefused) {
    // Such a name would add lines to the part header, or end it early.
    for (const std::string name :
         {"a\r\n\r\nb.bin", "a\r\nX-Added: 1.bin", "a\nb.bin", "a\rb.bin"}) {
        SCOPED_TRACE(name);
        // The file exists under this name, so the refusal comes from the name and not from a
        // failed read.
        WriteFile(dir_ / name, "abc");
        CEmail e;
        const std::string error = e.EncodeAttachment(Dir() + name);
        EXPECT_TRUE(error.starts_with("Attachment name refused")) << error;
        EXPECT_TRUE(error.ends_with(Dir() + name)) << error;
        EXPECT_TRUE(e.aAttachments.empty());
        EXPECT_TRUE(e.aAttachHeaders.empty());
        EXPECT_TRUE(e.aAttachmentNames.empty());
    }
}

TEST_F(LargeAttachments, DecodedAndSavedUnchanged) {
    const std::string bytes = RandomBytes((std::size_t{3} << 20) + 7, 11);
    WriteFile(dir_ / "big.bin", bytes);
    CEmail composed;
    composed.cText = "See the file.";
    ASSERT_EQ(composed.EncodeAttachment(Dir() + "big.bin"), "");
    composed.EncodeEmail();
    const std::string raw = composed.cRaw;
    const std::string& encoded = composed.aAttachments[0].AsString();

    CEmail from_constructor(raw);
    CEmail from_decode;
    ASSERT_TRUE(from_decode.Decode(raw));
    for (CEmail* e : {&from_constructor, &from_decode}) {
        EXPECT_TRUE(e->cRaw == raw);
        EXPECT_TRUE(e->MailBody() ==
                    raw.substr(raw.find("\r\n--" + std::string(CEmail::kBoundary))));
        EXPECT_EQ(e->cText, "See the file.\r\n");
        ASSERT_EQ(e->aAttachments.size(), 1u);
        // The decoded content runs up to the line end before the closing delimiter.
        EXPECT_TRUE(e->aAttachments[0].AsString() == encoded);
        EXPECT_EQ(e->aAttachmentNames[0].AsString(), "big.bin");
        // The first pass removes the source file and the second the file saved by the first, so
        // the comparison below cannot succeed on an old copy.
        fs::remove(dir_ / "big.bin");
        ASSERT_TRUE(e->SaveAttachment(Dir(), "", 1, false));
        EXPECT_TRUE(ReadFile(dir_ / "big.bin") == bytes);
    }
}

TEST_F(LargeAttachments, Base64SaverStopsAtTheFirstBlankLineWhereverItFalls) {
    const std::string lines = AttachmentLines(RandomBytes(200000, 5));
    // Positions inside lines and at line ends, and around the pieces the decoder takes in.
    for (const std::size_t at :
         {std::size_t{3}, std::size_t{72}, std::size_t{74}, std::size_t{999}, std::size_t{87368},
          std::size_t{87370}, std::size_t{87371}, std::size_t{87372}, std::size_t{87373},
          std::size_t{87375}, std::size_t{174742}, std::size_t{174744}, lines.size() - 1}) {
        std::string content = lines;
        content.insert(at, "\r\n\r\n");
        ASSERT_GT(SaveBase64Decoded(Dir(), "part.bin", content), 0u) << at;
        // The expected bytes come from the text up to and including the first inserted line end. A
        // cut may fall inside a group of four characters: at position 3, three characters carry 18
        // bits, which give two whole bytes.
        EXPECT_TRUE(ReadFile(dir_ / "part.bin") == Base64Decode(content.substr(0, at + 2))) << at;
    }
    // Line ends that only look like a blank line, and one after leading line ends.
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {"Zm9v\r\r\n\r\nYmFy", "foo"},
        {"Zm9v\r\n\r\rYmFy\r\n\r\nZm9v", "foobar"},
        {"Zm9v\n\r\n\rYmFy\r\n\r\r\n\r\nZm9v", "foobar"},
        {"\r\n\r\n\r\nZm9v\r\n\r\nYmFy", "foo"},
        {"Zm9\r\n\r\nv", "fo"},
    };
    // Zm9v is "foo" and YmFy is "bar". In the third case CR LF CR is followed by CR LF CR LF: a
    // matcher that dropped the second CR after the mismatch would miss the blank line and decode
    // the last group too. In the fifth case the three characters before the blank line give "fo",
    // and the "v" after it is not used.
    for (const auto& [content, decoded] : kCases) {
        ASSERT_GT(SaveBase64Decoded(Dir(), "part.bin", content), 0u) << content;
        EXPECT_EQ(ReadFile(dir_ / "part.bin"), decoded) << content;
    }
}

}  // namespace
}  // namespace tessel

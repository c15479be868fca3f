// A message decoded from the input: its properties are read, its HTML is built (inline
// images go to the temporary directory), and every attachment is saved -- all of it inside
// the scratch directory.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tessel/message/email.hpp"

using namespace tessel;

namespace {

// Saving is the slow part; a few attachments show what the savers do with a message's names.
constexpr std::int64_t kMostSaved = 8;

std::size_t SizeOf(const Array& a) {
    return a.size();
}

// HTMText puts inline images into a private folder of the message's own in the temporary
// directory: plain files in a real folder, which is then removed.
void RemoveInlineImageFolders(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // A file of that name is an attachment saved under it.
        if (!entry.path().filename().string().starts_with("tessel-inline-") ||
            entry.is_symlink() || !entry.is_directory())
            continue;
        for (const auto& image : std::filesystem::directory_iterator(entry.path()))
            TESSEL_FUZZ_CHECK(image.is_regular_file() && !image.is_symlink());
        folders.push_back(entry.path());
    }
    for (const std::filesystem::path& folder : folders) std::filesystem::remove_all(folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir scratch;
    // Inline images are written to the temporary directory.
    static const bool temp_set = setenv("TMPDIR", scratch.Dir().c_str(), 1) == 0;
    TESSEL_FUZZ_CHECK(temp_set);
    const std::string_view input = fuzz::AsText(data, size);

    scratch.Guarded([&] {
        CEmail mail{std::string(input)};
        TESSEL_FUZZ_CHECK(mail.cRaw == input);
        const std::size_t attachments = SizeOf(mail.aAttachments);
        TESSEL_FUZZ_CHECK(SizeOf(mail.aAttachHeaders) == attachments);
        TESSEL_FUZZ_CHECK(SizeOf(mail.aAttachmentNames) == attachments);
        TESSEL_FUZZ_CHECK(SizeOf(mail.aAttachSizeList) == attachments);
        TESSEL_FUZZ_CHECK(SizeOf(mail.aContentID) == attachments);

        // The computed properties walk the decoded fields.
        (void)mail.FullFromAddress();
        (void)mail.DateTimeStamp();
        (void)mail.ErrorMsg();
        (void)mail.Priority();

        const std::string html = mail.HTMText();
        TESSEL_FUZZ_CHECK(!html.empty());
        const auto saved =
            static_cast<std::int64_t>(std::min<std::size_t>(attachments, kMostSaved));
        for (std::int64_t i = 1; i <= saved; ++i) mail.SaveAttachment(scratch.Dir(), {}, i, true);
        const auto parts = static_cast<std::int64_t>(
            std::min<std::size_t>(SizeOf(mail.AttachmentFileList()), kMostSaved));
        for (std::int64_t i = 1; i <= parts; ++i) mail.SaveAs(scratch.Dir(), {}, i);
        // Attachments outlive the text they were cut from, in a copy of the message and on
        // their own.
        std::vector<std::string> texts;
        for (const Value& a : mail.aAttachments) texts.emplace_back(a.AsStringView());
        const Array kept = mail.aAttachments;
        const CEmail copy(mail);
        mail.Decode(std::string("Subject: next\r\n\r\ntext"));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            TESSEL_FUZZ_CHECK(kept[i].AsStringView() == texts[i]);
            TESSEL_FUZZ_CHECK(copy.aAttachments[i].AsStringView() == texts[i]);
        }
        mail = copy;
        mail.ConvertToReply();
        return 0;
    });
    RemoveInlineImageFolders(scratch.Dir());
    scratch.Check();
    return 0;
}

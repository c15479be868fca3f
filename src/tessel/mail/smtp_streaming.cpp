// CSmtp's streaming operations: a header block of the client's own making and file
// attachments sent piece by piece after DATA.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/mail/smtp.hpp"
#include "tessel/message/charset_text.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/message/header_text.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

constexpr std::string_view kCRLF = text::kCRLF;

void AppendLine(std::string& out, std::string_view field, std::string_view value) {
    out += field;
    out += value;
    out += kCRLF;
}

// The file name without its directory.
std::string_view BareFileName(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Opens the file for reading. A directory, which opens here but reads nothing, counts as a file
// that cannot be opened.
bool OpenForReading(const std::string& path, std::ifstream& file) {
    std::error_code ignored;
    if (path.empty() || std::filesystem::is_directory(path, ignored)) return false;
    file.open(path, std::ios::binary);
    return file.is_open();
}

// The header lines of a base64 attachment part, starting with its delimiter line and without
// the empty line that ends them.
std::string Base64PartHeader(std::string_view boundary, std::string_view name) {
    std::string out = "--";
    out += boundary;
    out += kCRLF;
    // A name that is not plain ASCII goes in encoded words and in the RFC 2231 form.
    AppendLine(out, "Content-Type: application/octet-stream; ", ParameterText("name", name, false));
    AppendLine(out, "Content-Transfer-Encoding: ", "base64");
    AppendLine(out, "Content-Disposition: attachment; ", ParameterText("filename", name, true));
    return out;
}

}  // namespace

bool CSmtp::SendHeader(bool multipart) {
    nProtocolState = kStateHeader;
    if (!email_) return false;
    CEmail& message = *email_;
    const std::optional<std::string> refused = RefusedHeaderValue({
        {"From", message.FromName()},
        {"From", message.FromAddress()},
        {"To", message.cDestList},
        {"Subject", message.Subject()},
        {"Cc", message.cCCList},
        {"Reply-To", message.ReplyTo()},
        {"Return-Receipt-To", message.ReturnReceipt()},
        {"Cargo", message.Cargo(), true},
        {"Mailer", cMailerText},
        {"Content-Type", message.ContentType()},
        {"Boundary", multipart ? std::string_view(message.Boundary()) : std::string_view()},
    });
    if (refused) return RefuseStep(kErrorHeaderValue, *refused);
    message.SetMailTime();

    std::string header;
    AppendLine(header, "Date: ", message.TimeStamp());
    header += "From: ";
    if (!IsAscii(message.FromName()))
        header += EncodedHeaderWords(message.FromName()) + " ";
    else if (!message.FromName().empty())
        header += "\"" + message.FromName() + "\" ";
    AppendLine(header, "<", message.FromAddress() + ">");
    AppendLine(header, "To: ", EncodedMailboxList(message.cDestList));
    AppendLine(header, "Subject: ", EncodedHeaderWords(message.Subject()));
    if (!message.cCCList.empty()) AppendLine(header, "Cc: ", EncodedMailboxList(message.cCCList));
    if (!message.ReplyTo().empty()) AppendLine(header, "Reply-To: ", message.ReplyTo());
    if (!message.ReturnReceipt().empty())
        AppendLine(header, "Return-Receipt-To: ", message.ReturnReceipt());
    if (!message.Cargo().empty()) {
        header += message.Cargo();
        // Extra lines that bring their own line end get no second one, which would end the
        // header block early.
        if (!message.Cargo().ends_with(kCRLF)) header += kCRLF;
    }
    AppendLine(header, "Mailer: ", cMailerText);
    if (!multipart) {
        if (email_format_ == kFormatMime) AppendLine(header, "Mime-Version: 1.0", "");
        // Without a transfer encoding line the MIME lines already end with a line end.
        const std::string mime = message.MimeHeader();
        header += mime;
        if (!mime.ends_with(kCRLF)) header += kCRLF;
    } else if (email_format_ == kFormatMime) {
        AppendLine(header, "Mime-Version: 1.0", "");
        AppendLine(header,
                   "Content-Type: multipart/mixed;boundary=", "\"" + message.Boundary() + "\"");
    }
    header += kCRLF;
    return SendRaw(header);
}

bool CSmtp::RefuseAttachmentName(std::string_view path, bool part_header) {
    const std::string_view name = BareFileName(path);
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        RefuseStep(kErrorHeaderValue, HeaderValueRefusal("Attachment name"));
        return true;
    }
    if (part_header && email_ && !IsHeaderValue(email_->Boundary())) {
        RefuseStep(kErrorHeaderValue, HeaderValueRefusal("Boundary"));
        return true;
    }
    return false;
}

bool CSmtp::SendAttachedFile(const std::string& path) {
    if (email_format_ == kFormatUUencode) return __SendUUencode(path);
    if (email_format_ != kFormatMime || !email_) return false;
    // The part __SendBase64 streams is the one the whole encoded file would make: its header
    // lines, an empty line, and every base64 line ended by CR LF.
    return __SendBase64(path);
}

bool CSmtp::__SendUUencode(const std::string& path) {
    std::ifstream file;
    if (!OpenForReading(path, file) || RefuseAttachmentName(path, false)) return false;
    if (!SendData(Value(UUBeginLine(BareFileName(path))))) return false;

    const std::size_t limit = BatchLimit();
    std::string batch;
    std::size_t pending = 0;
    bool ok = true;
    char bytes[kUULineBytes];
    std::size_t got = 0;
    do {
        file.read(bytes, sizeof bytes);
        got = static_cast<std::size_t>(file.gcount());
        const std::size_t line_start = batch.size();
        AppendUULine(batch, std::string_view(bytes, got));
        pending += batch.size() - line_start;
        batch += kCRLF;
        if (pending > limit) {
            ok = SendRaw(batch);
            if (!ok) break;
            batch.clear();
            pending = 0;
        }
    } while (got == kUULineBytes);
    file.close();
    // The rest of the batch and the closing lines go out even after a failed batch; a failure
    // of either leaves the attachment incomplete. Error keeps the first failure.
    std::uint32_t failure = error_;
    const auto note = [&](bool sent) {
        if (!sent && ok) failure = error_;
        ok = ok && sent;
    };
    if (pending > 0) note(SendRaw(batch));
    note(SendData(Value(std::string(kUUTrailer))));
    if (!ok) error_ = failure;
    return ok;
}

bool CSmtp::__SendBase64(const std::string& path) {
    std::ifstream file;
    if (!email_ || !OpenForReading(path, file) || RefuseAttachmentName(path, true)) return false;
    if (!SendData(Value(Base64PartHeader(email_->Boundary(), BareFileName(path))))) return false;

    // The file is read in pieces of whole lines' bytes and encoded a line at a time, so that
    // the batches are the ones three bytes at a time would give.
    constexpr std::size_t kPieceLines = 1024;
    std::string piece(kBase64LineBytes * kPieceLines, '\0');
    const std::size_t limit = BatchLimit();
    std::string batch;
    batch.reserve(limit + kBase64LineChars + kCRLF.size());
    std::string line;
    std::size_t pending = 0;
    bool ok = true;
    while (ok && file) {
        file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const std::string_view bytes(piece.data(), static_cast<std::size_t>(file.gcount()));
        std::size_t at = 0;
        constexpr std::size_t kLineSize = kBase64LineChars + kCRLF.size();
        while (ok && bytes.size() - at >= kBase64LineBytes) {
            // The lines up to the one that takes the batch over its limit, in one go.
            const std::size_t lines =
                std::min((limit - pending) / kLineSize + 1, (bytes.size() - at) / kBase64LineBytes);
            AppendBase64Lines(batch, bytes.substr(at, lines * kBase64LineBytes));
            at += lines * kBase64LineBytes;
            pending += lines * kLineSize;
            if (pending > limit) {
                ok = SendRaw(batch);
                batch.clear();
                pending = 0;
            }
        }
        // Only the end of the file leaves a short line.
        for (; at < bytes.size(); at += 3) AppendBase64Group(line, bytes.substr(at, 3));
    }
    if (ok && pending > 0) ok = SendRaw(batch);
    if (ok && !line.empty()) ok = SendData(Value(line));
    return ok;
}

}  // namespace tessel

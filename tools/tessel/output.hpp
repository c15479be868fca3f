#pragma once
// What the commands print: the results as text for people or as JSON (--json), failures on
// standard error, and the status notifications of -v with secrets masked.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessel::tool {

struct MailboxStatus {
    std::uint64_t count = 0;
    std::uint64_t total_bytes = 0;
};
struct ListEntry {
    std::uint32_t number = 0;
    std::string size;  // as the client reports it, e.g. "2KB"
};
struct IdEntry {
    std::uint32_t number = 0;
    std::string uid;
};
struct MailInfo {
    std::string date, time, sender, subject;
};
struct AttachmentInfo {
    std::string name;
    std::uint64_t size = 0;  // bytes of the decoded content
    std::string content_id;
    int encoding = 0;  // 1 uuencode, 2 base64, 3 quoted-printable, 4 7bit, 5 other
    std::string saved_as;  // the file name it was saved under; empty when not saved
};
struct DecodedMessage {
    std::string from_address, from_name;
    std::vector<std::string> to, cc;
    std::string subject, date, text, html;
    std::vector<AttachmentInfo> attachments;
};
struct Deletion {
    std::uint32_t number = 0;
    // IMAP only flags the message \Deleted; POP3 removes it when the session ends.
    bool flagged_only = false;
};

// A message saved as it was received (get --raw).
struct SavedMessage {
    std::uint32_t number = 0;
    std::string file;
    std::uint64_t bytes = 0;
};

using MailboxResult = std::variant<MailboxStatus, std::vector<ListEntry>, std::vector<IdEntry>,
                                   MailInfo, DecodedMessage, Deletion, SavedMessage>;

// What a failed operation left: the server's reply and the error number and text.
struct Failure {
    std::string action;  // "send", "log on", "fetch message 3" ...
    std::string reply;
    std::int64_t error = 0;
    std::string error_text;
};

std::string_view EncodingName(int encoding);

nlohmann::json ToJson(const MailboxResult& result);
void WriteHuman(std::ostream& out, const MailboxResult& result);
// The result as JSON (one document and a line end) or as text.
void PrintResult(std::ostream& out, bool json, const MailboxResult& result);

// "<action> failed: <reply or error text> (error N)" on one line.
std::string FormatFailure(const Failure& failure);
// The same after "tessel: ", as a line.
void ReportFailure(std::ostream& err, const Failure& failure);

// Replaces every occurrence of each non-empty secret by "****".
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets);

// Prints the status notifications of -v: one line each, line ends shown as " | ", secrets masked.
class StatusPrinter {
  public:
    StatusPrinter(std::ostream& out, std::vector<std::string> secrets)
        : out_(out), secrets_(std::move(secrets)) {}
    void operator()(std::uint32_t status, std::string_view information) const;

  private:
    std::ostream& out_;
    std::vector<std::string> secrets_;
};

// The password and the forms it takes on the wire (base64 for AUTH LOGIN).
std::vector<std::string> SecretForms(const std::string& password);

}  // namespace tessel::tool

#include "output.hpp"

#include "text_conv.hpp"

#include <ostream>

namespace tessel::tool {
namespace {

using nlohmann::json;

json Utf8Array(const std::vector<std::string>& texts) {
    // Starts as an explicit array so that no texts print as [] and not as null.
    json array = json::array();
    for (const auto& text : texts) array.push_back(ToUtf8(text));
    return array;
}

json MessageJson(const DecodedMessage& m) {
    json attachments = json::array();
    for (const auto& a : m.attachments) {
        json entry = {{"name", ToUtf8(a.name)},
                      {"size", a.size},
                      {"content_id", ToUtf8(a.content_id)},
                      {"encoding", EncodingName(a.encoding)}};
        // The key is left out when the attachment was not saved, so a reader tests for its
        // presence; the other keys are there even when their values are empty.
        if (!a.saved_as.empty()) entry["saved_as"] = ToUtf8(a.saved_as);
        attachments.push_back(std::move(entry));
    }
    return {{"from_address", ToUtf8(m.from_address)},
            {"from_name", ToUtf8(m.from_name)},
            {"to", Utf8Array(m.to)},
            {"cc", Utf8Array(m.cc)},
            {"subject", ToUtf8(m.subject)},
            {"date", ToUtf8(m.date)},
            {"text", ToUtf8(m.text)},
            {"html", ToUtf8(m.html)},
            {"attachments", attachments}};
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : "; ") + ForTerminal(text);
    return out;
}

// A message body as terminal lines: no trailing blank lines.
std::string BodyLines(std::string_view body) {
    std::string lines = ForTerminal(body);
    while (lines.ends_with('\n')) lines.pop_back();
    return lines;
}

void WriteMessage(std::ostream& out, const DecodedMessage& m) {
    // A message without a display name gets its address as the name.
    const bool named = !m.from_name.empty() && m.from_name != m.from_address;
    const auto from = named ? ForTerminal(m.from_name) + " <" + ForTerminal(m.from_address) + ">"
                            : ForTerminal(m.from_address);
    out << "From:    " << from << "\n"
        << "To:      " << Joined(m.to) << "\n";
    if (!m.cc.empty()) out << "Cc:      " << Joined(m.cc) << "\n";
    out << "Subject: " << ForTerminal(m.subject) << "\n"
        << "Date:    " << ForTerminal(m.date) << "\n";
    if (!m.text.empty()) out << "\n--- text ---\n" << BodyLines(m.text) << "\n";
    if (!m.html.empty()) out << "\n--- html ---\n" << BodyLines(m.html) << "\n";
    if (!m.attachments.empty()) out << "\n--- attachments ---\n";
    for (const auto& a : m.attachments) {
        out << ForTerminal(a.name) << "  " << a.size << " bytes  " << EncodingName(a.encoding);
        if (!a.content_id.empty()) out << "  cid:" << ForTerminal(a.content_id);
        if (!a.saved_as.empty()) out << "  saved as " << ForTerminal(a.saved_as);
        out << "\n";
    }
}

// One visitor per output form, so each result type has its text and its JSON side by side.
struct JsonForm {
    json operator()(const MailboxStatus& s) const {
        return {{"count", s.count}, {"total_bytes", s.total_bytes}};
    }
    json operator()(const std::vector<ListEntry>& list) const {
        json array = json::array();
        for (const auto& e : list)
            array.push_back({{"number", e.number}, {"size", ToUtf8(e.size)}});
        return array;
    }
    json operator()(const std::vector<IdEntry>& ids) const {
        json array = json::array();
        for (const auto& e : ids) array.push_back({{"number", e.number}, {"uid", ToUtf8(e.uid)}});
        return array;
    }
    json operator()(const MailInfo& i) const {
        return {{"date", ToUtf8(i.date)},
                {"time", ToUtf8(i.time)},
                {"sender", ToUtf8(i.sender)},
                {"subject", ToUtf8(i.subject)}};
    }
    json operator()(const DecodedMessage& m) const { return MessageJson(m); }
    json operator()(const Deletion& d) const {
        // The two flags are opposites: a message that is only flagged gives deleted false and
        // flagged true.
        return {{"number", d.number}, {"deleted", !d.flagged_only}, {"flagged", d.flagged_only}};
    }
    json operator()(const SavedMessage& m) const {
        return {{"number", m.number}, {"file", ToUtf8(m.file)}, {"bytes", m.bytes}};
    }
};

struct TextForm {
    std::ostream& out;
    void operator()(const MailboxStatus& s) const {
        out << s.count << " messages, " << s.total_bytes << " bytes\n";
    }
    void operator()(const std::vector<ListEntry>& list) const {
        for (const auto& e : list) out << e.number << "  " << ForTerminal(e.size) << "\n";
    }
    void operator()(const std::vector<IdEntry>& ids) const {
        for (const auto& e : ids) out << e.number << "  " << ForTerminal(e.uid) << "\n";
    }
    void operator()(const MailInfo& i) const {
        out << "Date:    " << ForTerminal(i.date) << " " << ForTerminal(i.time) << "\n"
            << "From:    " << ForTerminal(i.sender) << "\n"
            << "Subject: " << ForTerminal(i.subject) << "\n";
    }
    void operator()(const DecodedMessage& m) const { WriteMessage(out, m); }
    void operator()(const Deletion& d) const {
        out << "Message " << d.number
            << (d.flagged_only ? " flagged as deleted.\n" : " deleted.\n");
    }
    void operator()(const SavedMessage& m) const {
        out << "Message " << m.number << " saved to " << ForTerminal(m.file) << " (" << m.bytes
            << " bytes).\n";
    }
};

// Trailing line ends are dropped first, so the result does not finish with a separator:
// "250-A\r\n250 B\r\n" becomes "250-A | 250 B". A text of nothing but line ends becomes empty,
// which FormatFailure relies on.
std::string OneLine(std::string_view text) {
    while (text.ends_with("\r\n") || text.ends_with('\n'))
        text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skips the CR of a CR LF pair and leaves the separator to the LF, so a pair gives one " |
        // ". A CR on its own is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') {
            out += " | ";
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// The views refer to string literals and stay valid for the whole run. Zero and numbers outside 1
// to 5 give "none".
std::string_view EncodingName(int encoding) {
    switch (encoding) {
        case 1:
            return "uuencode";
        case 2:
            return "base64";
        case 3:
            return "quoted-printable";
        case 4:
            return "7bit";
        case 5:
            return "other";
        default:
            return "none";
    }
}

nlohmann::json ToJson(const MailboxResult& result) {
    return std::visit(JsonForm{}, result);
}

void WriteHuman(std::ostream& out, const MailboxResult& result) {
    std::visit(TextForm{out}, result);
}

void PrintResult(std::ostream& out, bool json, const MailboxResult& result) {
    // Here json is the bool parameter, which hides the type alias of the same name.
    if (json) {
        out << ToJson(result).dump(2) << "\n";
    } else {
        WriteHuman(out, result);
    }
}

std::string FormatFailure(const Failure& failure) {
    auto text = failure.action + " failed";
    const auto reply = OneLine(failure.reply);
    if (!reply.empty()) {
        text += ": " + ForTerminal(reply);
    } else if (const auto error_text = OneLine(failure.error_text); !error_text.empty()) {
        text += ": " + ForTerminal(error_text);
    }
    if (failure.error != 0) text += " (error " + std::to_string(failure.error) + ")";
    return text;
}

void ReportFailure(std::ostream& err, const Failure& failure) {
    err << "tessel: " << FormatFailure(failure) << "\n";
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const auto& secret : secrets) {
        // An empty secret matches at every position, and each replacement would lengthen the text,
        // so the loop below would not end.
        if (secret.empty()) continue;
        // The search resumes four characters on, just past the inserted "****", so a secret that
        // itself contains asterisks is not found again in its own mask.
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 4)) {
            out.replace(at, secret.size(), "****");
        }
    }
    return out;
}

void StatusPrinter::operator()(std::uint32_t status, std::string_view information) const {
    out_ << "  [" << status << "] " << ForTerminal(MaskSecrets(OneLine(information), secrets_))
         << "\n";
}

// An empty password gives an empty list, and "abc" gives "abc" and "YWJj". StatusPrinter can then
// mask whichever form shows up in a notification.
std::vector<std::string> SecretForms(const std::string& password) {
    if (password.empty()) return {};
    return {password, Base64OneLine(password)};
}

}  // namespace tessel::tool

#pragma once
// Single-line base64 (RFC 4648 alphabet) for the tool: the SMTP AUTH LOGIN exchange of the demo
// mail drop and the masking of encoded secrets in verbose output.

#include <optional>
#include <string>
#include <string_view>

namespace tessel::tool {

std::string Base64EncodeLine(std::string_view bytes);
// Decodes one base64 line with "=" padding; nullopt on any other character or a bad length.
std::optional<std::string> Base64DecodeLine(std::string_view text);

}  // namespace tessel::tool

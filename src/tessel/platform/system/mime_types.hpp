#pragma once
// Media types of file-name extensions, from the system's mime.types table.

#include <string>
#include <string_view>

namespace tessel::platform {

// The system's table.
inline constexpr const char* kMimeTypesPath = "/etc/mime.types";

// The media type that the table at `table_path` gives for `extension` (".jpg" or "jpg",
// compared without regard to case); empty when the table has no entry or cannot be read.
std::string MimeTypeOfExtension(std::string_view extension,
                                const std::string& table_path = kMimeTypesPath);

}  // namespace tessel::platform

#include "tessel/platform/system/mime_types.hpp"

#include <fstream>
#include <sstream>

#include "tessel/runtime/text.hpp"

namespace tessel::platform {

std::string MimeTypeOfExtension(std::string_view extension, const std::string& table_path) {
    if (extension.starts_with('.')) extension.remove_prefix(1);
    if (extension.empty()) return {};
    std::ifstream table(table_path);
    std::string line;
    // Each line: a media type followed by its extensions, separated by white space; "#"
    // starts a comment.
    while (std::getline(table, line)) {
        if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string type;
        if (!(fields >> type)) continue;
        for (std::string ext; fields >> ext;)
            if (text::EqualsNoCase(ext, extension)) return type;
    }
    return {};
}

}  // namespace tessel::platform

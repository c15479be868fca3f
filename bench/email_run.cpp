// One run of a message operation, for the side-by-side comparison in bench/compare.sh:
//
//   email_run decode MESSAGE DIR     decodes the message file with CEmail and saves every
//                                    attachment into DIR
//   email_run compose ATTACHMENT OUT composes a message with a short text and the file as its
//                                    attachment and writes it to OUT
//
// The message file is read with one call into a buffer of its size and handed over by move.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tessel/message/email.hpp"
#include "tessel/runtime/text.hpp"

namespace {

bool ReadWholeFile(const char* path, std::string& bytes) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        const auto size = static_cast<std::size_t>(st.st_size);
        tessel::text::ReserveForFill(bytes, size);
        bytes.resize(size);
        std::size_t got = 0;
        while (ok && got < size) {
            const ssize_t n = ::read(fd, bytes.data() + got, size - got);
            ok = n > 0;
            if (ok) got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

int Decode(const char* message, const char* dir) {
    std::string raw;
    if (!ReadWholeFile(message, raw)) {
        std::fprintf(stderr, "cannot read %s\n", message);
        return 1;
    }
    tessel::CEmail email(std::move(raw));
    for (std::size_t n = 1; n <= email.aAttachments.size(); ++n) {
        if (!email.SaveAttachment(std::string_view(dir), {}, static_cast<std::int64_t>(n), true)) {
            std::fprintf(stderr, "cannot save attachment %zu\n", n);
            return 1;
        }
    }
    return 0;
}

int Compose(const char* attachment, const char* out) {
    tessel::CEmail email;
    email.FromAddress(tessel::Value("sender@tessel.test"));
    email.FromName(tessel::Value("Sender"));
    email.Subject(tessel::Value("Benchmark"));
    email.cDestList = "receiver@tessel.test";
    email.cText = "The file is attached.\r\n";
    if (const std::string error = email.EncodeAttachment(attachment); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    email.EncodeEmail();
    std::FILE* file = std::fopen(out, "wb");
    if (file == nullptr) return 1;
    const bool written =
        std::fwrite(email.cRaw.data(), 1, email.cRaw.size(), file) == email.cRaw.size();
    return std::fclose(file) == 0 && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return Decode(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "compose") == 0) return Compose(argv[2], argv[3]);
    std::fprintf(stderr, "usage: email_run decode MESSAGE DIR | compose ATTACHMENT OUT\n");
    return 2;
}

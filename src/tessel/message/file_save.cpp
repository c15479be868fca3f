/*
 * Puts content under a file name in two steps: the constructors open a stream, and Commit closes
 * it and, where a fresh file stands in, renames that over the name. SavedFile writes directly when
 * the name is free; StagedFile stages even then. Callers check File() before writing and the
 * result of Commit afterwards. Left uncommitted, a SavedFile is committed by its destructor, while
 * a StagedFile is thrown away.
 */
#include "tessel/message/file_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "tessel/platform/system/system.hpp"

namespace tessel {

namespace {

// O_EXCL makes checking for the name and creating it a single step, and it also fails with EEXIST
// when the name is a symbolic link.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The fresh file is made beside its target because rename cannot move a file to another file
// system. "a/b.txt" gives "a/", and a bare "b.txt" gives empty text, which leads to the current
// directory.
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

SavedFile::SavedFile(std::string path, Access access) : path_(std::move(path)) {
    const bool owner_only = access == Access::kOwnerOnly;
    int fd = ::open(path_.c_str(), kCreateFlags, owner_only ? 0600 : 0666);
    created_ = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        struct stat existing{};
        if (::lstat(path_.c_str(), &existing) != 0) return;
        if (S_ISDIR(existing.st_mode)) {
            errno = EISDIR;
            return;
        }
        if (S_ISREG(existing.st_mode) || S_ISLNK(existing.st_mode)) {
            replacement_ = DirectoryOf(path_) + ".tessel-save-XXXXXX";
            fd = ::mkostemp(replacement_.data(), O_CLOEXEC);
            if (fd < 0) {
                replacement_.clear();
                return;
            }
            // A replaced file keeps its permissions; a replaced link, or any file only its
            // owner may read, gets the fresh file's 0600.
            if (S_ISREG(existing.st_mode) && !owner_only) ::fchmod(fd, existing.st_mode & 07777);
        } else if (S_ISBLK(existing.st_mode)) {
            // A disk is never a save's target.
            errno = EINVAL;
            return;
        } else {
            // A device or pipe is written to as it is, never replaced; should a link have
            // taken its place meanwhile, the open fails.
            fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    if (fd < 0) return;
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        // The cleanup calls may change errno, which tells the caller the reason, so it is kept
        // over them.
        const int cause = errno;
        ::close(fd);
        if (!replacement_.empty()) ::unlink(replacement_.c_str());
        if (created_) ::unlink(path_.c_str());
        errno = cause;
    }
}

SavedFile::~SavedFile() {
    if (file_ != nullptr) Commit();
}

bool SavedFile::Commit() {
    if (file_ == nullptr) return false;
    // The error flag has to be read while the stream is open. fclose writes out what is still
    // buffered, so a full disk may show only there, and both results count.
    const bool written = std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (replacement_.empty()) {
        // A part of the content under the name would pass for the whole.
        if (!(written && closed) && created_) ::unlink(path_.c_str());
        return written && closed;
    }
    if (written && closed && ::rename(replacement_.c_str(), path_.c_str()) == 0) return true;
    ::unlink(replacement_.c_str());
    return false;
}

StagedFile::StagedFile(std::string path) : path_(std::move(path)) {
    switch (platform::SaveTargetOf(path_)) {
        case platform::SaveTarget::kRefuse:
            errno = EINVAL;
            return;
        case platform::SaveTarget::kWriteThrough: {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0 && (file_ = ::fdopen(fd, "wb")) == nullptr) {
                const int cause = errno;
                ::close(fd);
                errno = cause;
            }
            return;
        }
        case platform::SaveTarget::kRename:
            break;
    }
    staged_ = DirectoryOf(path_) + ".tessel-save-XXXXXX";
    const int fd = ::mkostemp(staged_.data(), O_CLOEXEC);
    if (fd < 0) {
        // No file was made, so Abandon must not find a name to delete.
        staged_.clear();
        return;
    }
    // The permissions a newly created file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int cause = errno;
        ::close(fd);
        Abandon();
        errno = cause;
    }
}

StagedFile::~StagedFile() {
    Abandon();
}

bool StagedFile::Commit() {
    if (file_ == nullptr) return false;
    const bool written = std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    // Written straight through: there is no name to take.
    if (written && closed && staged_.empty()) return true;
    if (written && closed && ::rename(staged_.c_str(), path_.c_str()) == 0) {
        // The fresh file now bears the real name; an empty staged_ tells Abandon that nothing is
        // left to remove.
        staged_.clear();
        return true;
    }
    const int cause = errno;
    Abandon();
    errno = cause;
    return false;
}

// May be called repeatedly, and after Commit or a failed constructor: both members are reset, so a
// second call does nothing.
void StagedFile::Abandon() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (!staged_.empty()) ::unlink(staged_.c_str());
    staged_.clear();
}

std::string MakePrivateDirectory(const std::string& prefix) {
    std::string name = prefix + "XXXXXX";
    // mkdtemp writes the chosen characters into `name` itself, which then holds the real path.
    if (::mkdtemp(name.data()) == nullptr) return {};
    return name + "/";
}

}  // namespace tessel

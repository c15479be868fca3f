#pragma once
// Files written from a message (attachments, inline images, the print file). A name that is
// already taken, by a file or by a symbolic link (dangling or not), is never opened: the bytes
// go into a fresh file beside it, which is renamed over the name once it is complete, so that
// a link is replaced and its target left alone.

#include <cstdio>
#include <string>

namespace tessel {

class SavedFile {
  public:
    // Who may read the file: as the umask allows (a replaced file keeps its permissions), or
    // its owner only.
    enum class Access { kUsual, kOwnerOnly };
    // Creates the file for writing; File() is null when that is not possible (errno says why).
    explicit SavedFile(std::string path, Access access = Access::kUsual);
    SavedFile(const SavedFile&) = delete;
    SavedFile& operator=(const SavedFile&) = delete;
    // Commits a file that was not committed yet.
    ~SavedFile();

    std::FILE* File() const { return file_; }
    // Closes the file and puts it in place under its name. False when a write or the close
    // failed, or the name could not be taken; a file that was to be replaced then stays as it
    // was, and a file made under a free name is removed again.
    bool Commit();

  private:
    std::string path_;
    // The fresh file that replaces an existing name; empty when the name itself was created.
    std::string replacement_;
    // The name was free and the file made under it (not a device written through).
    bool created_ = false;
    std::FILE* file_ = nullptr;
};

// A file that takes its name only once it is complete: the bytes go into a fresh file beside
// the name, which Commit renames over it (a link there is replaced, never followed). A file
// that is abandoned, or never committed, is removed and the name is left as it was. A name
// that has nothing to replace (a character device or a pipe: /dev/null, /dev/stdout) is
// written straight through; a block device is refused.
class StagedFile {
  public:
    // File() is null when the fresh file cannot be made, or the name is refused (errno says
    // why).
    explicit StagedFile(std::string path);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    std::FILE* File() const { return file_; }
    // Closes the file and puts it in place. False when a write, the close or the rename
    // failed; nothing is then left behind.
    bool Commit();
    void Abandon();

  private:
    std::string path_;
    std::string staged_;
    std::FILE* file_ = nullptr;
};

// Makes a new directory that only its owner may enter, named `prefix` and six random
// characters; the full name with a trailing "/", or empty text when it cannot be made.
std::string MakePrivateDirectory(const std::string& prefix);

}  // namespace tessel

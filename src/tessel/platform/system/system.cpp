#include "tessel/platform/system/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "tessel/platform/system/ui.hpp"

namespace tessel::platform {

namespace {

// argv in the form exec wants; built before fork so that the child allocates nothing.
class ArgumentVector {
  public:
    // The pointers refer into the caller's strings, so args must outlive this object and stay
    // unchanged; exec needs the closing null.
    explicit ArgumentVector(const std::vector<std::string>& args) {
        pointers_.reserve(args.size() + 1);
        for (const std::string& arg : args) pointers_.push_back(const_cast<char*>(arg.c_str()));
        pointers_.push_back(nullptr);
    }
    char* const* data() const { return pointers_.data(); }

  private:
    std::vector<char*> pointers_;
};

pid_t WaitFor(pid_t pid, int& status) {
    pid_t result;
    do {
        result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Runs exec in a child; an exec failure is reported through a close-on-exec pipe.
// Returns the child's pid, or -1 when the program could not be started.
pid_t Spawn(const std::vector<std::string>& args, bool detach) {
    if (args.empty()) return -1;
    const ArgumentVector argv(args);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (child == 0) {
        // A detached program runs in a grandchild, so that nobody has to reap it.
        const pid_t grandchild = detach ? ::fork() : 0;
        if (grandchild > 0) ::_exit(0);
        if (grandchild == 0) ::execvp(argv.data()[0], argv.data());
        const int error = errno;
        [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent closes its write end first, or the read below would never see end of file. A
    // successful exec closes the child's end, so got is 0; a failed one sends its errno, so got is
    // positive.
    int exec_error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    // The middle child exits without waiting for the program, so this wait is short and leaves no
    // zombie. The pid returned afterwards is already reaped: only its sign is of use.
    if (detach) WaitFor(child, status);
    if (got > 0) {
        if (!detach) WaitFor(child, status);
        return -1;
    }
    return child;
}

}  // namespace

std::string EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool StartProgram(const std::vector<std::string>& argv) {
    return Spawn(argv, true) > 0;
}

std::optional<int> RunProgram(const std::vector<std::string>& argv) {
    const pid_t child = Spawn(argv, false);
    if (child <= 0) return std::nullopt;
    int status = 0;
    // A program ended by a signal has no exit status and gives nothing.
    if (WaitFor(child, status) != child || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

std::string TempDirectory() {
    std::string dir = EnvironmentVariable("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::uint32_t TickCount() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    // After 4294967296 ms, about 49.7 days, the result is 0 again.
    return static_cast<std::uint32_t>(ms);  // wraps like the system's counter
}

SaveTarget SaveTargetOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return SaveTarget::kRename;
    if (S_ISBLK(info.st_mode)) return SaveTarget::kRefuse;
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))
        return SaveTarget::kWriteThrough;
    return SaveTarget::kRename;
}

}  // namespace tessel::platform

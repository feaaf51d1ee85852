// The settings' file: where it is, reading it without trusting it, and writing it so that a save cut
// short leaves the previous file whole.
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/logging.hpp"
#include "common/untrusted_text.hpp"

namespace settings {

namespace {

constexpr std::string_view folder_name = "TessalineConnector";
constexpr std::string_view file_name = "settings.json";

}  // namespace

std::filesystem::path settings_file(const std::filesystem::path& config_directory) {
    return config_directory / folder_name / file_name;
}

namespace {

// A save that keeps failing (a full disk while the gain slider moves) says so once per cause; a save that
// works again lets the next failure be heard.
void report_failure(FileState& file, std::string message) {
    if (file.logged_failure == message) {
        return;
    }
    common::logger(common::target_settings)->warn("{}", message);
    file.logged_failure = std::move(message);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, for callers that must know whether the close failed.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

common::Error os_error(std::string_view what = {}) {
    std::string text = std::strerror(errno);
    return common::Error{what.empty() ? text : std::string(what) + ": " + text};
}

// The file's text, nullopt when there is no file. Opened without blocking (a FIFO would wait for a
// writer forever) and refused unless it is a regular file of at most max_file_bytes (a link to /dev/zero
// would be read until memory runs out).
common::Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::optional<std::string>{};
        }
        return os_error();
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return os_error();
    }
    if (!S_ISREG(status.st_mode)) {
        return common::Error{"not a regular file"};
    }
    if (status.st_size > static_cast<off_t>(max_file_bytes)) {
        return common::Error{"larger than " + std::to_string(max_file_bytes) + " bytes"};
    }
    std::string text(max_file_bytes + 1, '\0');  // one byte more shows a file that grew meanwhile
    std::size_t filled = 0;
    while (filled < text.size()) {
        const auto got = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error();
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled > max_file_bytes) {
        return common::Error{"larger than " + std::to_string(max_file_bytes) + " bytes"};
    }
    text.resize(filled);
    return std::optional<std::string>(std::move(text));
}

// A file that holds the status endpoint's token and that others may read (edited by hand, copied in)
// is narrowed to its owner at once, and the log says so (never what the token is).
void keep_to_owner(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & 077) == 0 || status.st_uid != ::geteuid()) {
        return;
    }
    if (::chmod(path.c_str(), status.st_mode & 0700) == 0) {
        common::logger(common::target_settings)
            ->warn("settings: {} holds status_token and others could read it: now only its owner can", path.string());
    }
}

}  // namespace

Loaded load_from(const std::filesystem::path& config_directory) {
    std::string why = "unreadable";
    try {
        const auto text = read_settings_text(settings_file(config_directory));
        if (text && !*text) {
            return Loaded{{}, {}, "no such file"};  // no file yet
        }
        if (!text) {
            why = text.error_text();
        } else {
            std::vector<std::string> ignored;
            auto parsed = parse_settings(**text, &ignored);
            if (parsed) {
                for (const auto& line : ignored) {
                    common::logger(common::target_settings)->warn("settings: {}", line);
                }
                if (!parsed->status_token.empty()) {
                    keep_to_owner(settings_file(config_directory));
                }
                return Loaded{std::move(*parsed), {}};
            }
            why = parsed.error_text();
        }
    } catch (...) {
        // Whatever went wrong, the file counts as unreadable.
    }
    Loaded unreadable;
    unreadable.file.keep_aside = true;
    unreadable.unread = common::printable_ascii(why, 200);
    return unreadable;
}

namespace {

common::Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error();
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return common::success();
}

// Where the text goes: the file itself, or, when it is a symbolic link of the user's own, the file the
// link leads to, so that a settings file kept elsewhere (and linked here) stays where its owner put it. A
// link that someone else made is not followed: the file takes its place.
common::Result<std::filesystem::path> write_target(std::filesystem::path path) {
    const auto own = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                return path;  // created by the rename
            }
            return os_error();
        }
        if (S_ISREG(status.st_mode)) {
            return path;
        }
        if (!S_ISLNK(status.st_mode)) {
            return common::Error{path.string() + " is not a regular file"};
        }
        if (status.st_uid != ::geteuid()) {
            return own;
        }
        std::error_code error;
        const auto target = std::filesystem::read_symlink(path, error);
        if (error) {
            return common::Error{error.message()};
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return common::Error{std::strerror(ELOOP)};
}

// A new file beside `target` with a name no other writer uses; the caller renames or removes it.
common::Result<std::pair<int, std::filesystem::path>> create_temporary(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".%d-%u-%08x.tmp", static_cast<int>(::getpid()), counter++, random());
        auto temporary = target;
        temporary += suffix;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            return std::pair{fd, temporary};
        }
        if (errno != EEXIST) {
            return os_error();
        }
    }
    return common::Error{std::strerror(EEXIST)};
}

// Removes the temporary files of `target` that a save cut short by a crash left behind: those of this
// program's naming whose process is gone. Another program's save in progress keeps its file.
void remove_stale_temporaries(const std::filesystem::path& target) {
    constexpr unsigned max_pid = 1u << 22;  // the kernel's own limit
    const std::string prefix = target.filename().string() + ".";
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(target.parent_path().c_str()), &::closedir);
    if (!folder) {
        return;
    }
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) {
            continue;
        }
        // <target>.<pid>-<count>-<8 hex digits>.tmp
        unsigned pid = 0;
        unsigned count = 0;
        unsigned random = 0;
        int used = 0;
        const std::string rest(name.substr(prefix.size()));
        if (std::sscanf(rest.c_str(), "%u-%u-%8x.tmp%n", &pid, &count, &random, &used) != 3 ||
            static_cast<std::size_t>(used) != rest.size() || pid == 0 || pid > max_pid ||
            static_cast<pid_t>(pid) == ::getpid()) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::unlinkat(::dirfd(folder.get()), entry->d_name, 0);
        }
    }
}

// Syncs a folder so that a rename in it survives a crash; file systems that cannot sync a folder are fine.
common::Status sync_folder(const std::filesystem::path& folder) {
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        return os_error();
    }
    if (::fsync(directory.get()) != 0 && errno != EINVAL && errno != EROFS) {
        return os_error();
    }
    return common::success();
}

// Writes a new file beside the target, syncs it and renames it over the target, then syncs the folder:
// an interrupted save leaves the previous file whole, and a finished one survives a power cut.
// `owner_only`: the text holds a secret, so the file is readable and writable by its owner alone
// whatever it was before.
common::Status replace_file(const std::filesystem::path& path, std::string_view text, bool owner_only) {
    const auto target = write_target(path);
    if (!target) {
        return target.error();
    }
    remove_stale_temporaries(*target);
    auto created = create_temporary(*target);
    if (!created) {
        return created.error();
    }
    FileDescriptor file(created->first);
    const auto& temporary = created->second;
    struct stat previous {};
    if (::stat(target->c_str(), &previous) == 0) {
        // The owner's choice of permissions stays, narrowed to the owner for a secret.
        (void)::fchmod(file.get(), previous.st_mode & (owner_only ? 0700 : 07777));
    } else if (owner_only) {
        (void)::fchmod(file.get(), 0600);
    }
    auto status = write_all(file.get(), text);
    if (status && ::fsync(file.get()) != 0) {
        status = os_error();
    }
    if (file.close() != 0 && status) {
        status = os_error();
    }
    if (status && ::rename(temporary.c_str(), target->c_str()) != 0) {
        status = os_error();
    }
    if (!status) {
        ::unlink(temporary.c_str());
        return status;
    }
    return sync_folder(target->parent_path());
}

// Moves a file that could not be read out of the way as <file>.bad, replacing an older one, so that the
// user's text is not lost to the save that follows.
common::Status keep_aside(const std::filesystem::path& path) {
    auto kept = path;
    kept += ".bad";
    if (::rename(path.c_str(), kept.c_str()) != 0) {
        if (errno == ENOENT) {
            return common::success();  // gone meanwhile: nothing to keep
        }
        if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) {
            return os_error("cannot keep the unreadable file");
        }
        // An older .bad of the other kind (a folder for a file, or the other way round) cannot be
        // renamed over; it goes first.
        std::error_code error;
        std::filesystem::remove_all(kept, error);
        if (error || ::rename(path.c_str(), kept.c_str()) != 0) {
            return os_error("cannot keep the unreadable file");
        }
    }
    common::logger(common::target_settings)->warn("the settings file could not be read; kept it as {}", kept.string());
    return common::success();
}

}  // namespace

void save_to(const std::filesystem::path& config_directory, const Settings& record, FileState& file) {
    const auto path = settings_file(config_directory);
    std::error_code ignored;  // a folder that cannot be made shows up as the write's error
    std::filesystem::create_directories(path.parent_path(), ignored);

    const auto text = serialize_settings(record);
    if (!text) {
        report_failure(file, "settings serialize failed: " + text.error_text());  // established log wording
        return;
    }
    if (file.keep_aside) {
        // Through the user's own link to a file, the file is kept aside and the link stays as it is.
        const auto target = write_target(path);
        struct stat status {};
        const bool linked_file =
            target && *target != path && ::lstat(target->c_str(), &status) == 0 && S_ISREG(status.st_mode);
        if (auto kept = keep_aside(linked_file ? *target : path); !kept) {
            report_failure(file, "settings save failed: " + kept.error_text());
            return;  // the next save tries again; the user's file is never overwritten unkept
        }
        file.keep_aside = false;
    }
    if (auto status = replace_file(path, *text, !record.status_token.empty()); !status) {
        report_failure(file, "settings save failed: " + status.error_text());
        return;
    }
    file.logged_failure.clear();
}

Loaded load() {
    const auto directory = user_config_directory();
    return directory ? load_from(*directory) : Loaded{{}, {}, "no configuration folder"};
}

void save(const Settings& record, FileState& file) {
    if (const auto directory = user_config_directory()) {
        save_to(*directory, record, file);
    } else {
        report_failure(file, "settings save failed: no configuration folder (neither XDG_CONFIG_HOME nor HOME)");
    }
}

}  // namespace settings

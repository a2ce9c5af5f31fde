#include "whitelist/whitelist.h"

#include "common/address.h"
#include "common/descriptor.h"
#include "link/lowpan.h"
#include "settings/settings.h"
#include "settings/stop.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace
{

// The address starts right after `address="`.
constexpr std::string_view address_word = "address";
constexpr std::string_view address_marker = "address=\"";
constexpr char record_format[] = "{\n\taddress=\"%s\"\n}\n";

// At most length characters of text from start on; nothing when start lies past the end. Unlike
// string_view::substr it never throws, so that no exception support is linked into quillond.
constexpr std::string_view part(std::string_view text, std::size_t start,
                                std::size_t length = std::string_view::npos)
{
    if (start > text.size())
        return {};
    return {text.data() + start, std::min(length, text.size() - start)};
}

// Waiting for another process: the first retry comes after a few milliseconds, each next one
// after twice as long up to this limit, so a long wait (a paused `lswl | less`) costs next to
// no CPU and a short one (an rmwl at work) little time. A short limit keeps the waiters fair:
// with 16 writers on 2 cores, 250 ms let single commands wait 6 s, 50 ms about 1.4 s.
constexpr long first_delay_ms = 2;
constexpr long longest_delay_ms = 50;
// A wait that lasts longer than this is announced once on standard error.
constexpr long announce_after_ms = 3000;
// An unlocked lock file is looked at again after this long before it counts as a dead writer's:
// a live writer has locked it by then (and should it not have, the whitelist's own lock, which
// it holds, still keeps everybody off).
constexpr long stale_check_ms = 200;

long milliseconds_since(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // time_t is 64 bits also on 32-bit musl targets; a wait never lasts long enough to overflow.
    return static_cast<long>((now.tv_sec - start.tv_sec) * 1000 +
                             (now.tv_nsec - start.tv_nsec) / 1000000);
}

// One wait for another process: how long it has lasted, whether it has been announced, and the
// next pause.
struct waiting {
    timespec since{};
    bool announced = false;
    long delay_ms = first_delay_ms;

    waiting() { clock_gettime(CLOCK_MONOTONIC, &since); }
    long next_delay()
    {
        const long delay = delay_ms;
        delay_ms = std::min(delay_ms * 2, longest_delay_ms);
        return delay;
    }
    // A process that waits for ever without a word looks hung; after a few seconds it says once
    // whom it is waiting for.
    void announce(pid_t holder, const char *doing, const char *path)
    {
        if (announced || milliseconds_since(since) < announce_after_ms)
            return;
        announced = true;
        if (holder > 0)
            std::fprintf(stderr, "Waiting for process %d, which %s %s\n", static_cast<int>(holder),
                         doing, path);
        else
            std::fprintf(stderr, "Waiting for %s to be let go\n", path);
    }
};

// Sleeps; false, at once, when the daemon is asked to stop before or during the pause.
bool pause_for(long milliseconds)
{
    poll_unless_stopped(nullptr, 0, static_cast<int>(milliseconds));
    return !stop_requested();
}

// Where the whitelist lives. Through a symbolic link it is the link's target that is rewritten,
// with its lock file next to it: the link stays a link, and the rename stays within one file
// system wherever the target is kept.
struct whitelist_location {
    char file[PATH_MAX];
    char lock[PATH_MAX + 8];
    char directory[PATH_MAX];
};

void locate_whitelist(whitelist_location &where)
{
    char resolved[PATH_MAX];
    if (realpath(whitelist_path, resolved) == nullptr ||
        std::strcmp(resolved, whitelist_path) == 0) {
        std::snprintf(where.file, sizeof where.file, "%s", whitelist_path);
        std::snprintf(where.lock, sizeof where.lock, "%s", lock_file_path);
        std::snprintf(where.directory, sizeof where.directory, "%s", whitelist_directory);
        return;
    }
    std::snprintf(where.file, sizeof where.file, "%s", resolved);
    std::snprintf(where.lock, sizeof where.lock, "%s.swp", resolved);
    char *slash = std::strrchr(resolved, '/');
    if (slash == resolved)
        slash[1] = '\0';
    else
        *slash = '\0';
    std::snprintf(where.directory, sizeof where.directory, "%s", resolved);
}

// Who holds a lock on the open file: a process id, 0 for nobody, -1 when it cannot be told.
pid_t lock_holder(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &lock) != 0)
        return -1;
    return lock.l_type == F_UNLCK ? 0 : std::max<pid_t>(lock.l_pid, 1);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the open file is the one that the whitelist path names now.
bool names_current_whitelist(FILE *file)
{
    struct stat open_file {
    };
    struct stat named {
    };
    return fstat(fileno(file), &open_file) == 0 && stat(whitelist_path, &named) == 0 &&
           same_file(open_file, named);
}

bool wait_for_lock_file(waiting &wait)
{
    for (;;) {
        if (stop_requested())
            return false;
        whitelist_location where;
        locate_whitelist(where);
        descriptor lock(open(where.lock, O_RDONLY));
        if (lock.get() < 0 && (errno == ENOENT || errno == ENOTDIR))
            return true;
        const pid_t holder = lock.get() < 0 ? -1 : lock_holder(lock.get());
        if (holder == 0) {
            // Nobody holds it: its writer died before the rename (the whitelist is intact), or
            // has created it an instant ago and is about to lock it. A moment later a live
            // writer has its lock; a file still unlocked then is left to whoever locks the
            // whitelist next, which removes it.
            struct stat before {
            };
            struct stat now {
            };
            fstat(lock.get(), &before);
            if (!pause_for(stale_check_ms))
                return false;
            if (stat(where.lock, &now) == 0 && same_file(before, now) &&
                lock_holder(lock.get()) == 0)
                return true;
            continue;
        }
        wait.announce(holder, "is rewriting the white list through", where.lock);
        if (!pause_for(wait.next_delay()))
            return false;
    }
}

// The whitelist, current and locked, with no lock file left; see open_whitelist_locked. With
// keep_trying false a lock held by another process is not waited for: the result is null and
// locked_elsewhere true.
FILE *open_current_whitelist(waiting &wait, bool keep_trying, bool &locked_elsewhere)
{
    locked_elsewhere = false;
    for (;;) {
        if (!wait_for_lock_file(wait))
            return nullptr;
        whitelist_stream file(std::fopen(whitelist_path, "a+"));
        if (!file) {
            std::perror("Open config failed");
            return nullptr;
        }
        const bool locked = lock_whole_file(file.get());
        if (!locked && (errno == EAGAIN || errno == EACCES)) {
            if (!keep_trying) {
                locked_elsewhere = true;
                return nullptr;
            }
            const pid_t holder = lock_holder(fileno(file.get()));
            file.reset();
            wait.announce(holder, "holds the lock of", whitelist_path);
            if (!pause_for(wait.next_delay()))
                return nullptr;
            continue;
        }
        // Between our open and our lock an rmwl may have renamed its new list over the name:
        // what we would read or append then belongs to a file that nobody will see again.
        if (!names_current_whitelist(file.get()))
            continue;
        whitelist_location where;
        locate_whitelist(where);
        if (access(where.lock, F_OK) == 0) {
            if (!locked) {
                // Without record locks nothing tells a dead writer from a live one.
                wait.announce(-1, "", where.lock);
                if (!pause_for(wait.next_delay()))
                    return nullptr;
                continue;
            }
            // Only the holder of this lock creates the lock file and it is gone before that
            // holder lets go, so this one belongs to a writer that died before its rename.
            unlink(where.lock);
        }
        return file.release();
    }
}

// One line of the file, read whole however long it is.
class line_reader
{
  public:
    explicit line_reader(FILE *file) : file_(file) {}
    line_reader(const line_reader &) = delete;
    line_reader &operator=(const line_reader &) = delete;
    ~line_reader() { free(buffer_); }

    bool next()
    {
        length_ = getline(&buffer_, &capacity_, file_);
        return length_ > 0;
    }
    std::string_view text() const { return {buffer_, static_cast<std::size_t>(length_)}; }
    // True when the reading stopped for another reason than the end of the file.
    bool failed() const { return std::ferror(file_) || !std::feof(file_); }

  private:
    FILE *file_;
    char *buffer_ = nullptr;
    std::size_t capacity_ = 0;
    ssize_t length_ = -1;
};

// The address of an address line: the first "address" in the line followed by `="` and a
// well-formed address. Any other line, a comment that mentions the word included, has none.
std::optional<std::string_view> address_field(std::string_view line)
{
    const std::size_t word = line.find(address_word);
    if (word == std::string_view::npos || part(line, word, address_marker.size()) != address_marker)
        return std::nullopt;
    const std::string_view field = part(line, word + address_marker.size(), address_text_length);
    if (!is_address_text(field))
        return std::nullopt;
    return field;
}

bool holds_address(std::string_view line, const char *address)
{
    std::optional<std::string_view> field = address_field(line);
    return field && same_address(*field, address);
}

// Everything written so far is on the disk, or the reason is in errno.
bool write_through(FILE *file)
{
    return !std::ferror(file) && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool sync_directory(const char *path)
{
    descriptor directory(open(path, O_RDONLY | O_DIRECTORY));
    return directory.get() >= 0 && fsync(directory.get()) == 0;
}

// Creates the lock file, readable by nobody else until it has the whitelist's mode, and takes
// its record lock. Only the holder of the whitelist's lock gets here, so nobody else writes it.
FILE *create_lock_file(const char *path, waiting &wait)
{
    for (;;) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return nullptr;
        FILE *file = fdopen(fd, "w");
        if (file == nullptr) {
            const int error = errno;
            close(fd);
            unlink(path);
            errno = error;
            return nullptr;
        }
        if (lock_whole_file(file) || (errno != EAGAIN && errno != EACCES))
            return file;
        std::fclose(file);
        if (!pause_for(wait.next_delay())) {
            unlink(path);
            return nullptr;
        }
    }
}

// The new list replaces the old one under its name: it gets the old file's owner and mode, so
// that a list kept private stays private and its owner can still edit it.
bool take_identity(FILE *replacement, const struct stat &old)
{
    struct stat now {
    };
    const int fd = fileno(replacement);
    if (fstat(fd, &now) != 0)
        return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

void write_record_line(FILE *to, std::string_view line)
{
    std::fputs("{\n", to);
    std::fwrite(line.data(), 1, line.size(), to);
    std::fputs("}\n", to);
}

// Copies every address line found inside a record, except those of the removed address, as a
// record of its own. Lines outside records, other lines inside records and empty records go.
void copy_remaining_records(line_reader &lines, FILE *to, const char *address)
{
    while (lines.next()) {
        if (lines.text()[0] != '{')
            continue;
        while (lines.next() && lines.text()[0] != '}') {
            std::optional<std::string_view> field = address_field(lines.text());
            if (field && !same_address(*field, address))
                write_record_line(to, lines.text());
        }
    }
}

} // namespace

bool lock_whole_file(FILE *file)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = getpid();
    return fcntl(fileno(file), F_SETLK, &lock) == 0;
}

bool wait_for_lock_file()
{
    waiting wait;
    return wait_for_lock_file(wait);
}

FILE *open_whitelist_locked()
{
    waiting wait;
    bool locked_elsewhere = false;
    return open_current_whitelist(wait, true, locked_elsewhere);
}

bool clearwl(const char *)
{
    // Emptied through the locked descriptor: a reader holding the lock is never cut short, and
    // an rmwl at work renames its copy in before, never after.
    whitelist_stream whitelist(open_whitelist_locked());
    if (!whitelist)
        return false;
    const int fd = fileno(whitelist.get());
    if (ftruncate(fd, 0) != 0 || fsync(fd) != 0) {
        std::perror("Write config failed");
        return false;
    }
    return true;
}

bool lswl(const char *)
{
    whitelist_stream whitelist(open_whitelist_locked());
    if (!whitelist)
        return false;

    line_reader lines(whitelist.get());
    while (lines.next()) {
        if (std::optional<std::string_view> field = address_field(lines.text())) {
            std::fwrite(field->data(), 1, field->size(), stdout);
            std::putchar('\n');
        }
    }
    if (lines.failed()) {
        std::perror("Read config failed");
        return false;
    }
    return true;
}

bool addwl(const char *address)
{
    // Anything but a well-formed address would never match a node, and a quote or a newline
    // in it would break the file's records.
    if (address == nullptr || !is_address_text(address)) {
        std::perror("input address not correct");
        return false;
    }
    whitelist_stream whitelist(open_whitelist_locked());
    if (!whitelist)
        return false;

    line_reader lines(whitelist.get());
    bool ends_in_newline = true;
    while (lines.next()) {
        if (holds_address(lines.text(), address))
            return true;
        ends_in_newline = lines.text().back() == '\n';
    }
    if (lines.failed()) {
        std::perror("Read config failed");
        return false;
    }
    // A hand-edited file may lack its final newline; a record glued to the last line ("}{")
    // would not be read back as a record, and the next rmwl would drop the address.
    if (!ends_in_newline)
        std::fputc('\n', whitelist.get());
    std::fprintf(whitelist.get(), record_format, address);
    if (!write_through(whitelist.get())) {
        std::perror("Write config failed");
        return false;
    }
    return true;
}

bool rmwl(const char *address)
{
    if (address == nullptr || !is_address_text(address)) {
        std::perror("input address not correct");
        return false;
    }
    return remove_whitelist_entry(address);
}

bool remove_whitelist_entry(const char *address)
{
    // The node is asked to go in every case, also when the file could not be rewritten.
    // Both streams keep their record locks until this function returns, after the rename and
    // the disconnect: whoever waits for the lock meanwhile gets it on the new whitelist, or on
    // the old one, which it then sees has lost the name.
    whitelist_stream whitelist(open_whitelist_locked());
    if (!whitelist) {
        disconnect_and_report(address);
        return false;
    }
    whitelist_location where;
    locate_whitelist(where);
    struct stat old {
    };
    waiting wait;
    whitelist_stream replacement(
        fstat(fileno(whitelist.get()), &old) == 0 ? create_lock_file(where.lock, wait) : nullptr);
    if (!replacement) {
        std::perror("Open swap config failed");
        disconnect_and_report(address);
        return false;
    }

    line_reader lines(whitelist.get());
    copy_remaining_records(lines, replacement.get(), address);

    // The new content is on the disk before it takes the whitelist's name, and the name change
    // itself is made durable after: a crash or power cut leaves either the old or the new list.
    // When anything goes wrong the old list stays and the lock file goes, so nobody waits for
    // it for ever.
    bool done = false;
    if (lines.failed()) {
        std::perror("Read config failed");
        unlink(where.lock);
    } else if (!take_identity(replacement.get(), old) || !write_through(replacement.get())) {
        std::perror("Write swap config failed");
        unlink(where.lock);
    } else if (std::rename(where.lock, where.file) != 0) {
        std::perror("Rename Fail");
        unlink(where.lock);
    } else if (!sync_directory(where.directory)) {
        std::perror("Sync config directory failed");
    } else {
        done = true;
    }
    disconnect_and_report(address);
    return done;
}

bool whitelist_line_matches(std::string_view line, std::string_view address)
{
    const std::size_t quote = line.find('"');
    if (quote == std::string_view::npos || address.size() != address_text_length)
        return false;
    return same_address(part(line, quote + 1), address);
}

bool node_in_whitelist(const char *address)
{
    // The lock is asked for once: a lock held elsewhere counts as a refusal, never as a wait.
    waiting wait;
    bool locked_elsewhere = false;
    whitelist_stream file(open_current_whitelist(wait, false, locked_elsewhere));
    if (!file) {
        if (locked_elsewhere)
            std::puts("file is locked");
        return false;
    }
    line_reader lines(file.get());
    while (lines.next()) {
        if (whitelist_line_matches(lines.text(), address)) {
            std::printf("%s is in white list\n", address);
            return true;
        }
    }
    std::printf("%s is not in white list\n", address);
    return false;
}

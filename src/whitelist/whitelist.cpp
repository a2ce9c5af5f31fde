// SPDX-License-Identifier: GPL-2.0-or-later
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
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace
{

constexpr std::string_view address_marker = "address=\"";
// `address="`, the address, the closing quote.
constexpr std::size_t listed_length = address_marker.size() + address_text_length + 1;
constexpr char record_format[] = "%s{\n\taddress=\"%s\"\n}\n";

// At most length characters of text from start on; nothing when start lies past the end. Unlike
// string_view::substr it never throws, so that no exception support is linked into quillond.
constexpr std::string_view part(std::string_view text, std::size_t start,
                                std::size_t length = std::string_view::npos)
{
    if (start > text.size())
        return {};
    return {text.data() + start, std::min(length, text.size() - start)};
}

// A message that names its cause itself: no errno text after it.
void say(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
}

constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

constexpr bool is_word_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_comment(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    return i < line.size() && line[i] == '#';
}

// True for a line that holds the character alone, with blanks and its line end around it.
bool line_is_alone(std::string_view line, char c)
{
    bool seen = false;
    for (char x : line) {
        if (x == c && !seen)
            seen = true;
        else if (!is_blank(x) && x != '\r' && x != '\n')
            return false;
    }
    return seen;
}

// The line that starts at `at`, with its newline when it has one.
std::string_view line_at(std::string_view text, std::size_t at)
{
    const std::size_t newline = text.find('\n', at);
    return part(text, at, newline == std::string_view::npos ? newline : newline + 1 - at);
}

bool text_lists_address(std::string_view text, std::string_view address)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view line = line_at(text, at);
        if (line_lists_address(line, address))
            return true;
        at += line.size();
    }
    return false;
}

// Whether the line lists the address, and whether it lists any other one.
void note_addresses(std::string_view line, std::string_view address, bool &lists_it,
                    bool &lists_other)
{
    listed_address found;
    for (std::size_t from = 0; next_listed_address(line, from, found); from = found.end)
        (same_address(found.address, address) ? lists_it : lists_other) = true;
}

// The line without the address's own `address="..."`, written into out (room for the line);
// its length.
std::size_t cut_address(std::string_view line, std::string_view address, char *out)
{
    std::size_t kept = 0;
    std::size_t length = 0;
    listed_address found;
    for (std::size_t from = 0; next_listed_address(line, from, found); from = found.end) {
        if (!same_address(found.address, address))
            continue;
        std::memcpy(out + length, line.data() + kept, found.start - kept);
        length += found.start - kept;
        kept = found.end;
    }
    std::memcpy(out + length, line.data() + kept, line.size() - kept);
    return length + line.size() - kept;
}

void write_line_without(std::string_view line, std::string_view address, text_sink_func sink,
                        void *user_data)
{
    bool lists_it = false;
    bool lists_other = false;
    note_addresses(line, address, lists_it, lists_other);
    if (!lists_it) {
        sink(line, user_data);
        return;
    }
    if (!lists_other)
        return;
    // The other nodes of the line stay listed. What stood left and right of a cut can make the
    // address once more (`address="address="ADDR"ADDR"`): cut until it is gone.
    char *buffers = static_cast<char *>(std::malloc(2 * line.size()));
    if (buffers == nullptr)
        std::abort(); // as plain new does; the old list stays, its lock file is a dead writer's
    char *out = buffers;
    char *spare = buffers + line.size();
    std::string_view rest = line;
    do {
        rest = {out, cut_address(rest, address, out)};
        std::swap(out, spare);
    } while (line_lists_address(rest, address));
    sink(rest, user_data);
    std::free(buffers);
}

// Where the record whose body starts at `body` ends (past its `}` line), when it lists the
// address and no other one; npos when it is no such record.
std::size_t end_of_record_of(std::string_view text, std::size_t body, std::string_view address)
{
    bool lists_it = false;
    bool lists_other = false;
    for (std::size_t at = body; at < text.size();) {
        const std::string_view line = line_at(text, at);
        if (line_is_alone(line, '}'))
            return lists_it && !lists_other ? at + line.size() : std::string_view::npos;
        if (line_is_alone(line, '{'))
            break;
        note_addresses(line, address, lists_it, lists_other);
        at += line.size();
    }
    return std::string_view::npos;
}

// The bytes of a file, read whole.
class file_text
{
  public:
    file_text() = default;
    file_text(const file_text &) = delete;
    file_text &operator=(const file_text &) = delete;
    ~file_text() { std::free(data_); }

    // From the descriptor's position to the end of the file. False with errno on a failure.
    bool read_from(int fd)
    {
        for (;;) {
            if (size_ == capacity_) {
                const std::size_t grown = capacity_ == 0 ? 4096 : capacity_ * 2;
                char *bigger = static_cast<char *>(std::realloc(data_, grown));
                if (bigger == nullptr) {
                    errno = ENOMEM;
                    return false;
                }
                data_ = bigger;
                capacity_ = grown;
            }
            const ssize_t n = read(fd, data_ + size_, capacity_ - size_);
            if (n == 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
            if (n > 0)
                size_ += static_cast<std::size_t>(n);
        }
    }
    std::string_view view() const { return {data_, size_}; }

  private:
    char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Waiting for another process: the first retry comes after a few milliseconds, each next one
// after twice as long up to this limit, so a long wait (a writer held up) costs next to no CPU
// and a short one (an rmwl at work) little time. A short limit keeps the waiters fair: with 16
// writers on 2 cores, 250 ms let single commands wait 6 s, 50 ms about 1.4 s.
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

enum class wait_result : uint8_t { go_on, stopped, out_of_time };

// One wait for other processes: how long it has lasted, whether it has been announced, the
// next pause, and for the daemon's lookup its limit and whom to tell before it begins.
struct waiting {
    timespec since{};
    bool announced = false;
    long delay_ms = first_delay_ms;
    long limit_ms = -1; // none
    whitelist_wait_func before_first = nullptr;
    void *user_data = nullptr;
    pid_t holder = 0; // the latest process found in the way, 0 or -1 when unknown

    waiting() { clock_gettime(CLOCK_MONOTONIC, &since); }
    long next_delay()
    {
        const long delay = delay_ms;
        delay_ms = std::min(delay_ms * 2, longest_delay_ms);
        return delay;
    }
    // A process that waits for ever without a word looks hung; after a few seconds it says once
    // whom it is waiting for.
    void announce(pid_t who, const char *doing, const char *path)
    {
        holder = who;
        if (announced || milliseconds_since(since) < announce_after_ms)
            return;
        announced = true;
        if (who > 0)
            std::fprintf(stderr, "Waiting for process %d, which %s %s\n", static_cast<int>(who),
                         doing, path);
        else
            std::fprintf(stderr, "Waiting for %s to be let go\n", path);
    }
    // Sleeps; stopped, at once, when the daemon is asked to stop before or during the pause;
    // out_of_time, without sleeping, once the limit has passed.
    wait_result pause(long milliseconds)
    {
        if (before_first != nullptr) {
            const whitelist_wait_func tell = before_first;
            before_first = nullptr;
            tell(user_data);
            clock_gettime(CLOCK_MONOTONIC, &since);
        }
        if (limit_ms >= 0) {
            const long left = limit_ms - milliseconds_since(since);
            if (left <= 0)
                return wait_result::out_of_time;
            milliseconds = std::min(milliseconds, left);
        }
        poll_unless_stopped(nullptr, 0, static_cast<int>(milliseconds));
        return stop_requested() ? wait_result::stopped : wait_result::go_on;
    }
};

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

// Readers share the file; a writer has it to itself.
enum class lock_kind : uint8_t { read, write };

// The record lock: a non-waiting lock over the whole file, owned by this process. False with
// errno set when it is refused.
bool lock_whole_file(int fd, lock_kind kind)
{
    struct flock lock = {};
    lock.l_type = kind == lock_kind::read ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = getpid();
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// Who holds a lock on the open file that keeps a lock of this kind out: a process id, 0 for
// nobody, -1 when it cannot be told.
pid_t lock_holder(int fd, lock_kind kind)
{
    struct flock lock = {};
    lock.l_type = kind == lock_kind::read ? F_RDLCK : F_WRLCK;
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
bool names_current_whitelist(int fd)
{
    struct stat open_file {
    };
    struct stat named {
    };
    return fstat(fd, &open_file) == 0 && stat(whitelist_path, &named) == 0 &&
           same_file(open_file, named);
}

// Returns go_on once no live writer's lock file is in the way.
wait_result wait_for_lock_file(waiting &wait)
{
    for (;;) {
        if (stop_requested())
            return wait_result::stopped;
        whitelist_location where;
        locate_whitelist(where);
        descriptor lock(open(where.lock, O_RDONLY | O_CLOEXEC));
        if (lock.get() < 0 && (errno == ENOENT || errno == ENOTDIR))
            return wait_result::go_on;
        const pid_t holder = lock.get() < 0 ? -1 : lock_holder(lock.get(), lock_kind::write);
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
            const wait_result paused = wait.pause(stale_check_ms);
            if (paused != wait_result::go_on)
                return paused;
            if (stat(where.lock, &now) == 0 && same_file(before, now) &&
                lock_holder(lock.get(), lock_kind::write) == 0)
                return wait_result::go_on;
            continue;
        }
        wait.announce(holder, "is rewriting the white list through", where.lock);
        const wait_result paused = wait.pause(wait.next_delay());
        if (paused != wait_result::go_on)
            return paused;
    }
}

enum class open_outcome : uint8_t { opened, missing, failed, stopped, out_of_time };

open_outcome outcome_of(wait_result paused)
{
    return paused == wait_result::stopped ? open_outcome::stopped : open_outcome::out_of_time;
}

// The whitelist opened for reading (a missing file is left missing) or for writing (created
// when missing). Failed after "Open config failed" has been reported.
int open_whitelist_file(lock_kind kind, bool &missing)
{
    missing = false;
    const int flags = kind == lock_kind::read ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC;
    descriptor file(open(whitelist_path, flags, 0666));
    if (file.get() < 0) {
        missing = kind == lock_kind::read && errno == ENOENT;
        if (!missing)
            std::perror("Open config failed");
        return -1;
    }
    // A directory opens for reading; only its reads would fail.
    struct stat st {
    };
    if (fstat(file.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        std::perror("Open config failed");
        return -1;
    }
    return file.release();
}

// The whitelist under its current name, holding the record lock of the given kind (or without
// it when the file system refuses locks altogether), with no lock file left. Waits as long as
// another process is in the way, or until the wait's limit.
open_outcome open_current_whitelist(waiting &wait, lock_kind kind, int &fd_out)
{
    for (;;) {
        const wait_result cleared = wait_for_lock_file(wait);
        if (cleared != wait_result::go_on)
            return outcome_of(cleared);
        bool missing = false;
        descriptor file(open_whitelist_file(kind, missing));
        if (file.get() < 0)
            return missing ? open_outcome::missing : open_outcome::failed;
        const bool locked = lock_whole_file(file.get(), kind);
        if (!locked && (errno == EAGAIN || errno == EACCES)) {
            const pid_t holder = lock_holder(file.get(), kind);
            file.reset();
            wait.announce(holder, "holds the lock of", whitelist_path);
            const wait_result paused = wait.pause(wait.next_delay());
            if (paused != wait_result::go_on)
                return outcome_of(paused);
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
                const wait_result paused = wait.pause(wait.next_delay());
                if (paused != wait_result::go_on)
                    return outcome_of(paused);
                continue;
            }
            // Only the holder of the whitelist's write lock creates the lock file, and it is gone
            // before that holder lets go; whoever holds a lock now, a read lock included, keeps
            // such a holder out. So this one belongs to a writer that died before its rename.
            // A reader without write access leaves it to the next writer.
            unlink(where.lock);
        }
        fd_out = file.release();
        return open_outcome::opened;
    }
}

// Opens and reads the whole whitelist under a lock; the lock goes with the descriptor. False
// after a report (or a stop request); `missing` for a reader that found no file.
bool read_current_whitelist(waiting &wait, lock_kind kind, descriptor &file, file_text &text,
                            open_outcome &outcome)
{
    int fd = -1;
    outcome = open_current_whitelist(wait, kind, fd);
    if (outcome != open_outcome::opened)
        return false;
    file.reset(fd);
    if (!text.read_from(file.get())) {
        std::perror("Read config failed");
        outcome = open_outcome::failed;
        return false;
    }
    return true;
}

// Writes all of the bytes at the offset, or fails with errno.
bool write_all_at(int fd, std::string_view bytes, off_t offset)
{
    while (!bytes.empty()) {
        const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        bytes = part(bytes, static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

// Everything written so far is on the disk, or the reason is in errno.
bool write_through(FILE *file)
{
    return !std::ferror(file) && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool sync_directory(const char *path)
{
    descriptor directory(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.get() >= 0 && fsync(directory.get()) == 0;
}

// Creates the lock file, readable by nobody else until it has the whitelist's mode, and takes
// its record lock. Only the holder of the whitelist's lock gets here, so nobody else writes it.
FILE *create_lock_file(const char *path, waiting &wait)
{
    for (;;) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
        if (lock_whole_file(fd, lock_kind::write) || (errno != EAGAIN && errno != EACCES))
            return file;
        std::fclose(file);
        if (wait.pause(wait.next_delay()) != wait_result::go_on) {
            unlink(path);
            return nullptr;
        }
    }
}

struct stream_closer {
    void operator()(FILE *stream) const { std::fclose(stream); }
};
// Closing the stream also releases its record lock.
using owned_stream = std::unique_ptr<FILE, stream_closer>;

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

void write_to_stream(std::string_view piece, void *user_data)
{
    std::fwrite(piece.data(), 1, piece.size(), static_cast<FILE *>(user_data));
}

// Calls back with each address that the text lists, once: its first spelling, in file order.
void for_each_distinct_address(std::string_view text, bool (*call)(const char *address))
{
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view line = line_at(text, at);
        listed_address found;
        for (std::size_t from = 0; next_listed_address(line, from, found); from = found.end) {
            // Lists are short; a list of thousands takes a moment here, as it does for the
            // kernel's thousands of disconnect requests.
            if (text_lists_address(part(text, 0, at), found.address) ||
                line_lists_address(part(line, 0, found.start), found.address))
                continue;
            const address_text address = to_address_text(found.address);
            call(address.c_str());
        }
        at += line.size();
    }
}

} // namespace

bool next_listed_address(std::string_view line, std::size_t from, listed_address &found)
{
    if (is_comment(line))
        return false;
    for (std::size_t at = line.find(address_marker, from); at != std::string_view::npos;
         at = line.find(address_marker, at + 1)) {
        // The word address itself, not the end of another one (mac_address, ipaddress).
        if (at > 0 && is_word_character(line[at - 1]))
            continue;
        const std::size_t value = at + address_marker.size();
        const std::string_view field = part(line, value, address_text_length);
        if (!is_address_text(field) || part(line, value + address_text_length, 1) != "\"")
            continue;
        found = {field, at, at + listed_length};
        return true;
    }
    return false;
}

bool line_lists_address(std::string_view line, std::string_view address)
{
    bool lists_it = false;
    bool lists_other = false;
    note_addresses(line, address, lists_it, lists_other);
    return lists_it;
}

void write_without_address(std::string_view content, std::string_view address, text_sink_func sink,
                           void *user_data)
{
    for (std::size_t at = 0; at < content.size();) {
        const std::string_view line = line_at(content, at);
        if (line_is_alone(line, '{')) {
            const std::size_t end = end_of_record_of(content, at + line.size(), address);
            if (end != std::string_view::npos) {
                at = end;
                continue;
            }
        }
        // A record with other addresses too, or any other line: line by line.
        write_line_without(line, address, sink, user_data);
        at += line.size();
    }
}

bool whitelist_readable()
{
    bool missing = false;
    descriptor file(open_whitelist_file(lock_kind::read, missing));
    return file.get() >= 0 || missing;
}

bool clearwl(const char *)
{
    waiting wait;
    descriptor whitelist(-1);
    file_text text;
    open_outcome outcome;
    if (!read_current_whitelist(wait, lock_kind::write, whitelist, text, outcome))
        return false;
    // Emptied through the locked descriptor: a reader holding the lock is never cut short, and
    // an rmwl at work renames its copy in before, never after.
    if (ftruncate(whitelist.get(), 0) != 0 || fsync(whitelist.get()) != 0) {
        std::perror("Write config failed");
        return false;
    }
    whitelist.reset();
    // The nodes it listed go, as rmwl's node goes; the text read is what the file held.
    for_each_distinct_address(text.view(), disconnect_and_report);
    return true;
}

bool lswl(const char *)
{
    waiting wait;
    file_text text;
    {
        descriptor whitelist(-1);
        open_outcome outcome;
        if (!read_current_whitelist(wait, lock_kind::read, whitelist, text, outcome))
            return outcome == open_outcome::missing;
        // The lock goes here: a reader of our output that takes its time holds up nobody.
    }
    const std::string_view content = text.view();
    for (std::size_t at = 0; at < content.size();) {
        const std::string_view line = line_at(content, at);
        listed_address found;
        for (std::size_t from = 0; next_listed_address(line, from, found); from = found.end) {
            std::fwrite(found.address.data(), 1, found.address.size(), stdout);
            std::putchar('\n');
        }
        at += line.size();
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("Write white list failed");
        return false;
    }
    return true;
}

bool addwl(const char *address)
{
    // Anything but a well-formed address would never match a node, and a quote or a newline
    // in it would break the file's records.
    if (address == nullptr || !is_address_text(address)) {
        say("input address not correct");
        return false;
    }
    waiting wait;
    descriptor whitelist(-1);
    file_text text;
    open_outcome outcome;
    if (!read_current_whitelist(wait, lock_kind::write, whitelist, text, outcome))
        return false;
    const std::string_view content = text.view();
    if (text_lists_address(content, address))
        return true;

    // A hand-edited file may lack its final newline; a record glued to the last line ("}{")
    // would not be read back as a record.
    const bool newline_first = !content.empty() && content.back() != '\n';
    char record[48];
    const int length =
        std::snprintf(record, sizeof record, record_format, newline_first ? "\n" : "", address);
    const off_t end = static_cast<off_t>(content.size());
    const int fd = whitelist.get();
    if (!write_all_at(fd, {record, static_cast<std::size_t>(length)}, end) || fsync(fd) != 0) {
        // Whatever part of the record reached the file goes again: a torn record would be read
        // as one, and the failure reported here would not be the whole truth.
        const int error = errno;
        if (ftruncate(fd, end) != 0 || fsync(fd) != 0)
            std::perror("Could not take the partial record back");
        errno = error;
        std::perror("Write config failed");
        return false;
    }
    return true;
}

bool rmwl(const char *address)
{
    if (address == nullptr || !is_address_text(address)) {
        say("input address not correct");
        return false;
    }
    return remove_whitelist_entry(address);
}

bool remove_whitelist_entry(const char *address)
{
    // The node is asked to go in every case, also when the file could not be rewritten.
    // Both descriptors keep their record locks until this function returns, after the rename
    // and the disconnect: whoever waits for the lock meanwhile gets it on the new whitelist, or
    // on the old one, which it then sees has lost the name.
    waiting wait;
    descriptor whitelist(-1);
    file_text text;
    open_outcome outcome;
    if (!read_current_whitelist(wait, lock_kind::write, whitelist, text, outcome)) {
        disconnect_and_report(address);
        return false;
    }
    const std::string_view content = text.view();
    if (!text_lists_address(content, address)) {
        // Nothing to take out: the file stays as it is, byte for byte and in place.
        disconnect_and_report(address);
        return true;
    }
    whitelist_location where;
    locate_whitelist(where);
    struct stat old {
    };
    owned_stream replacement(fstat(whitelist.get(), &old) == 0 ? create_lock_file(where.lock, wait)
                                                               : nullptr);
    if (replacement.get() == nullptr) {
        std::perror("Open swap config failed");
        disconnect_and_report(address);
        return false;
    }
    write_without_address(content, address, write_to_stream, replacement.get());

    // The new content is on the disk before it takes the whitelist's name, and the name change
    // itself is made durable after: a crash or power cut leaves either the old or the new list.
    // When anything goes wrong the old list stays and the lock file goes, so nobody waits for
    // it for ever.
    bool done = false;
    if (!take_identity(replacement.get(), old) || !write_through(replacement.get())) {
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

whitelist_answer node_in_whitelist(const char *address, whitelist_wait_func before_wait,
                                   void *user_data)
{
    // The daemon waits a bounded time: a writer held up (stopped, or slow on a busy router)
    // must not hold up the cycle, nor keep the controller scanning meanwhile.
    waiting wait;
    wait.limit_ms = whitelist_lookup_wait_ms;
    wait.before_first = before_wait;
    wait.user_data = user_data;
    descriptor whitelist(-1);
    file_text text;
    open_outcome outcome;
    if (!read_current_whitelist(wait, lock_kind::read, whitelist, text, outcome)) {
        switch (outcome) {
        case open_outcome::stopped:
            return whitelist_answer::stopped;
        case open_outcome::out_of_time:
            if (wait.holder > 0)
                std::printf("%s passed over: file is locked by process %d\n", address,
                            static_cast<int>(wait.holder));
            else
                std::printf("%s passed over: file is locked\n", address);
            return whitelist_answer::busy;
        case open_outcome::missing:
            break;
        case open_outcome::failed:
        case open_outcome::opened:
            return whitelist_answer::not_listed;
        }
    }
    whitelist.reset();
    if (text_lists_address(text.view(), address)) {
        std::printf("%s is in white list\n", address);
        return whitelist_answer::listed;
    }
    std::printf("%s is not in white list\n", address);
    return whitelist_answer::not_listed;
}

whitelist_answer whitelist_addresses(std::vector<address_text> &out, int max_wait_ms)
{
    out.clear();
    waiting wait;
    wait.limit_ms = max_wait_ms;
    descriptor whitelist(-1);
    file_text text;
    open_outcome outcome;
    if (!read_current_whitelist(wait, lock_kind::read, whitelist, text, outcome)) {
        switch (outcome) {
        case open_outcome::stopped:
            return whitelist_answer::stopped;
        case open_outcome::out_of_time:
            return whitelist_answer::busy;
        case open_outcome::missing:
            return whitelist_answer::listed;
        case open_outcome::failed:
        case open_outcome::opened:
            return whitelist_answer::not_listed;
        }
    }
    whitelist.reset();
    const std::string_view all = text.view();
    for (std::size_t at = 0; at < all.size();) {
        const std::string_view line = line_at(all, at);
        listed_address found;
        for (std::size_t from = 0; next_listed_address(line, from, found); from = found.end) {
            bool seen = false;
            for (const address_text &kept : out)
                seen = seen || same_address(kept.view(), found.address);
            if (!seen)
                out.push_back(to_address_text(found.address));
        }
        at += line.size();
    }
    return whitelist_answer::listed;
}

// SPDX-License-Identifier: GPL-2.0-or-later
#include "whitelist/store.h"

#include "settings/settings.h"
#include "settings/stop.h"
#include "whitelist/text.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Waiting for another process: the first retry comes after a few milliseconds, each next one
// after twice as long up to this limit, so a long wait (a writer held up) costs next to no CPU
// and a short one (an rmwl at work) little time. A short limit keeps the waiters fair: with 16
// writers on 2 cores, 250 ms let single commands wait 6 s, 50 ms about 1.4 s.
constexpr long longest_delay_ms = 50;
// A wait that lasts longer than this is announced once on standard error.
constexpr long announce_after_ms = 3000;
// An unlocked lock file is looked at again after this long before it counts as a dead writer's:
// a live writer has locked it by then (and should it not have, the file's own lock, which it
// holds, still keeps everybody off).
constexpr long stale_check_ms = 200;

long milliseconds_since(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // time_t is 64 bits also on 32-bit musl targets; a wait never lasts long enough to overflow.
    return static_cast<long>((now.tv_sec - start.tv_sec) * 1000 +
                             (now.tv_nsec - start.tv_nsec) / 1000000);
}

void locate(const stored_file &file, file_location &where)
{
    char resolved[PATH_MAX];
    if (realpath(file.path, resolved) == nullptr || std::strcmp(resolved, file.path) == 0) {
        std::snprintf(where.file, sizeof where.file, "%s", file.path);
        std::snprintf(where.lock, sizeof where.lock, "%s", file.lock_path);
        std::snprintf(where.directory, sizeof where.directory, "%s", file.directory);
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

// True when the open file is the one that the path names now.
bool names_current_file(const stored_file &file, int fd)
{
    struct stat open_file {
    };
    struct stat named {
    };
    return fstat(fd, &open_file) == 0 && stat(file.path, &named) == 0 &&
           same_file(open_file, named);
}

// Returns go_on once no live writer's lock file is in the way.
wait_result wait_for_lock_file(const stored_file &file, waiting &wait)
{
    for (;;) {
        if (wait.stoppable && stop_requested())
            return wait_result::stopped;
        file_location where;
        locate(file, where);
        descriptor lock(open(where.lock, O_RDONLY | O_CLOEXEC));
        if (lock.get() < 0 && (errno == ENOENT || errno == ENOTDIR))
            return wait_result::go_on;
        const pid_t holder = lock.get() < 0 ? -1 : lock_holder(lock.get(), lock_kind::write);
        if (holder == 0) {
            // Nobody holds it: its writer died before the rename (the file is intact), or has
            // created it an instant ago and is about to lock it. Such a writer holds the file's
            // own write lock meanwhile, which keeps us out; so a caller that may not wait goes
            // on to that lock at once. Others look again a moment later, when a live writer has
            // its lock; a file still unlocked then is left to whoever locks the file next, which
            // removes it.
            if (wait.limit_ms == 0)
                return wait_result::go_on;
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
        wait.announce(holder, file.rewriting, where.lock);
        const wait_result paused = wait.pause(wait.next_delay());
        if (paused != wait_result::go_on)
            return paused;
    }
}

open_outcome outcome_of(wait_result paused)
{
    return paused == wait_result::stopped ? open_outcome::stopped : open_outcome::out_of_time;
}

// The file under its current name, holding the record lock of the given kind (or without it
// when the file system refuses locks altogether), with no lock file left. Waits as long as
// another process is in the way, or until the wait's limit.
open_outcome open_current(const stored_file &file, waiting &wait, lock_kind kind,
                          when_missing if_missing, int &fd_out)
{
    for (;;) {
        const wait_result cleared = wait_for_lock_file(file, wait);
        if (cleared != wait_result::go_on)
            return outcome_of(cleared);
        bool missing = false;
        descriptor fd(open_stored_file(file, kind, if_missing, missing));
        if (fd.get() < 0)
            return missing ? open_outcome::missing : open_outcome::failed;
        const bool locked = lock_whole_file(fd.get(), kind);
        if (!locked && (errno == EAGAIN || errno == EACCES)) {
            const pid_t holder = lock_holder(fd.get(), kind);
            fd.reset();
            wait.announce(holder, "holds the lock of", file.path);
            const wait_result paused = wait.pause(wait.next_delay());
            if (paused != wait_result::go_on)
                return outcome_of(paused);
            continue;
        }
        // Between our open and our lock a rewrite may have renamed its new file over the name:
        // what we would read or append then belongs to a file that nobody will see again.
        if (!names_current_file(file, fd.get()))
            continue;
        file_location where;
        locate(file, where);
        if (access(where.lock, F_OK) == 0) {
            if (!locked) {
                // Without record locks nothing tells a dead writer from a live one.
                wait.announce(-1, "", where.lock);
                const wait_result paused = wait.pause(wait.next_delay());
                if (paused != wait_result::go_on)
                    return outcome_of(paused);
                continue;
            }
            // Only the holder of the file's write lock creates the lock file, and it is gone
            // before that holder lets go; whoever holds a lock now, a read lock included, keeps
            // such a holder out. So this one belongs to a writer that died before its rename.
            // A reader without write access leaves it to the next writer.
            unlink(where.lock);
        }
        fd_out = fd.release();
        return open_outcome::opened;
    }
}

// Everything written so far is on the disk, or the reason is in errno.
bool write_through(FILE *stream)
{
    return !std::ferror(stream) && std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
}

bool sync_directory(const char *path)
{
    descriptor directory(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.get() >= 0 && fsync(directory.get()) == 0;
}

// Creates the lock file, readable by nobody else until it has the file's mode, and takes its
// record lock. Only the holder of the file's lock gets here, so nobody else writes it.
FILE *create_lock_file(const char *path, waiting &wait)
{
    for (;;) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        FILE *stream = fdopen(fd, "w");
        if (stream == nullptr) {
            const int error = errno;
            close(fd);
            unlink(path);
            errno = error;
            return nullptr;
        }
        if (lock_whole_file(fd, lock_kind::write) || (errno != EAGAIN && errno != EACCES))
            return stream;
        std::fclose(stream);
        if (wait.pause(wait.next_delay()) != wait_result::go_on) {
            unlink(path);
            return nullptr;
        }
    }
}

// The new file replaces the old one under its name: it gets the old file's owner, so that its
// owner can still edit it, and the old file's mode (a list kept private stays private) or the
// one that the file always has.
bool take_identity(FILE *replacement, const struct stat &old, int rewrite_mode)
{
    struct stat now {
    };
    const int fd = fileno(replacement);
    if (fstat(fd, &now) != 0)
        return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    const mode_t mode = rewrite_mode < 0 ? old.st_mode & 07777 : static_cast<mode_t>(rewrite_mode);
    return fchmod(fd, mode) == 0;
}

} // namespace

waiting::waiting()
{
    clock_gettime(CLOCK_MONOTONIC, &since);
}

long waiting::next_delay()
{
    const long delay = delay_ms;
    delay_ms = std::min(delay_ms * 2, longest_delay_ms);
    return delay;
}

void waiting::announce(pid_t who, const char *doing, const char *path)
{
    holder = who;
    if (announced || milliseconds_since(since) < announce_after_ms)
        return;
    announced = true;
    if (who > 0)
        std::fprintf(stderr, "Waiting for process %d, which %s %s\n", static_cast<int>(who), doing,
                     path);
    else
        std::fprintf(stderr, "Waiting for %s to be let go\n", path);
}

wait_result waiting::pause(long milliseconds)
{
    if (limit_ms == 0)
        return wait_result::out_of_time;
    if (before_first != nullptr) {
        const before_wait_func tell = before_first;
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
    if (!stoppable) {
        // A signal only shortens the pause; the loop around it looks at the clock again.
        poll(nullptr, 0, static_cast<int>(milliseconds));
        return wait_result::go_on;
    }
    poll_unless_stopped(nullptr, 0, static_cast<int>(milliseconds));
    return stop_requested() ? wait_result::stopped : wait_result::go_on;
}

file_text::~file_text()
{
    std::free(data_);
}

bool file_text::reserve(std::size_t room)
{
    if (capacity_ - size_ >= room)
        return true;
    std::size_t grown = capacity_ == 0 ? 4096 : capacity_;
    while (grown - size_ < room)
        grown *= 2;
    char *bigger = static_cast<char *>(std::realloc(data_, grown));
    if (bigger == nullptr) {
        errno = ENOMEM;
        return false;
    }
    data_ = bigger;
    capacity_ = grown;
    return true;
}

bool file_text::read_from(int fd)
{
    for (;;) {
        if (!reserve(1))
            return false;
        const ssize_t n = read(fd, data_ + size_, capacity_ - size_);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            size_ += static_cast<std::size_t>(n);
    }
}

void file_text::append(std::string_view piece)
{
    if (piece.empty())
        return;
    if (!reserve(piece.size()))
        std::abort();
    std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ += piece.size();
}

int open_stored_file(const stored_file &file, lock_kind kind, when_missing if_missing,
                     bool &missing)
{
    missing = false;
    int flags = kind == lock_kind::read ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CLOEXEC;
    if (kind == lock_kind::write && if_missing == when_missing::create)
        flags |= O_CREAT;
    descriptor fd(open(file.path, flags, file.create_mode));
    if (fd.get() < 0) {
        missing = errno == ENOENT && (flags & O_CREAT) == 0;
        if (!missing)
            std::perror(file.open_failed);
        return -1;
    }
    // A directory opens for reading; only its reads would fail.
    struct stat st {
    };
    if (fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        std::perror(file.open_failed);
        return -1;
    }
    return fd.release();
}

bool read_current(const stored_file &file, waiting &wait, lock_kind kind, when_missing missing,
                  descriptor &fd, file_text &text, open_outcome &outcome)
{
    int opened = -1;
    outcome = open_current(file, wait, kind, missing, opened);
    if (outcome != open_outcome::opened)
        return false;
    fd.reset(opened);
    if (!text.read_from(fd.get())) {
        std::perror(file.read_failed);
        outcome = open_outcome::failed;
        return false;
    }
    return true;
}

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

bool begin_rewrite(const stored_file &file, int locked_fd, waiting &wait, rewrite &out)
{
    locate(file, out.where);
    out.stream.reset(fstat(locked_fd, &out.old) == 0 ? create_lock_file(out.where.lock, wait)
                                                     : nullptr);
    if (out.stream.get() == nullptr) {
        std::perror(file.open_new_failed);
        return false;
    }
    return true;
}

bool commit_rewrite(const stored_file &file, rewrite &work)
{
    // The new content is on the disk before it takes the file's name, and the name change itself
    // is made durable after.
    FILE *stream = work.stream.get();
    if (!take_identity(stream, work.old, file.rewrite_mode) || !write_through(stream)) {
        std::perror(file.write_new_failed);
        unlink(work.where.lock);
        return false;
    }
    if (std::rename(work.where.lock, work.where.file) != 0) {
        std::perror(file.rename_failed);
        unlink(work.where.lock);
        return false;
    }
    if (!sync_directory(work.where.directory)) {
        std::perror(file.sync_directory_failed);
        return false;
    }
    return true;
}

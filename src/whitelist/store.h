// SPDX-License-Identifier: GPL-2.0-or-later
// The store: the lock protocol that every process follows for a file that several of them read
// and rewrite at once (the whitelist, the bond file), with its bounded waits, and the atomic
// rewrite through the lock file.
//
// The protocol: a rewrite writes the new content into the lock file (the name of the file the
// path leads to, with ".swp" added; without a symbolic link the path's own name plus ".swp") and
// renames it over that file; everybody waits while that lock file exists. Readers take a
// whole-file `fcntl` read lock through a read-only descriptor, so they never need write access
// and never keep each other out; writers take a whole-file write lock (a rewrite also on its
// lock file). Either is held only while the file is read or changed. Whoever takes the lock
// checks afterwards that the locked file still carries the file's name, because a rewrite may
// have renamed a new file over it in between. A lock file that nobody holds a lock on belongs to
// a writer that died before its rename: the file itself is intact, and the first process to lock
// the file removes it (or, without write access, reads past it).
//
// One file at a time: nobody waits for one file's lock while it holds another's (rmwl and clearwl
// let the whitelist go before they forget bonds), so no two processes can wait for each other.
#pragma once

#include "common/descriptor.h"

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// One file kept under the protocol: where it lives, how it is created and rewritten, and what
// its failures are called on standard error (each a perror prefix).
struct stored_file {
    const char *path;
    const char *lock_path; // path with ".swp" added
    const char *directory; // the directory that holds path
    mode_t create_mode;    // a writer's open that creates the file (the umask applies)
    int rewrite_mode;      // the mode that a rewrite gives the file; -1: the old file's mode
    const char *rewriting; // "which <rewriting> <lock file>" in the announcement of a long wait
    const char *open_failed;
    const char *read_failed;
    const char *open_new_failed; // the lock file, which holds the new content
    const char *write_new_failed;
    const char *rename_failed;
    const char *sync_directory_failed;
};

// Readers share the file; a writer has it to itself.
enum class lock_kind : uint8_t { read, write };

// Called at most once per wait, right before its first pause for another process.
using before_wait_func = void (*)(void *user_data);

enum class wait_result : uint8_t { go_on, stopped, out_of_time };

// One wait for other processes: how long it has lasted, whether it has been announced, the next
// pause, its limit and whom to tell before it begins.
struct waiting {
    timespec since{};
    bool announced = false;
    long delay_ms = 2;
    // The longest wait in milliseconds: -1 none, 0 none at all (out of time as soon as another
    // process is in the way, without telling before_first).
    long limit_ms = -1;
    // False: a stop request does not cut the pauses short (they are bounded by the limit).
    bool stoppable = true;
    before_wait_func before_first = nullptr;
    void *user_data = nullptr;
    pid_t holder = 0; // the latest process found in the way, 0 or -1 when unknown

    waiting();
    long next_delay();
    // A process that waits for ever without a word looks hung; after a few seconds it says once
    // whom it is waiting for.
    void announce(pid_t who, const char *doing, const char *path);
    // Sleeps; stopped, at once, when a stoppable wait is asked to stop before or during the
    // pause; out_of_time, without sleeping, once the limit has passed.
    wait_result pause(long milliseconds);
};

// The bytes of a file, read whole, or a text built piece by piece.
class file_text
{
  public:
    file_text() = default;
    file_text(const file_text &) = delete;
    file_text &operator=(const file_text &) = delete;
    ~file_text();

    // From the descriptor's position to the end of the file. False with errno on a failure.
    bool read_from(int fd);
    // Aborts when memory runs out, as plain new does.
    void append(std::string_view piece);
    std::string_view view() const { return {data_, size_}; }

  private:
    bool reserve(std::size_t room);
    char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

enum class open_outcome : uint8_t { opened, missing, failed, stopped, out_of_time };

// How a writer opens the file: creating it when missing, or leaving a missing file missing.
enum class when_missing : uint8_t { create, leave };

// The file opened for reading (a missing file is left missing) or for writing (created when
// missing, unless told to leave it), without a lock and without a look at its lock file. -1,
// with `missing` for a file left missing, or after open_failed has been reported.
int open_stored_file(const stored_file &file, lock_kind kind, when_missing if_missing,
                     bool &missing);

// Opens and reads the whole file under its current name with a lock of the given kind (or without
// one when the file system refuses locks altogether), with no lock file left; waits while another
// process is in the way, up to the wait's limit. The lock goes with the descriptor. False with
// the outcome: `missing` for a reader (or a writer told to leave it) that found no file,
// `failed` after one line on standard error (the file's open_failed or read_failed), `stopped`
// and `out_of_time` without a word (wait.holder names whom it waited for).
bool read_current(const stored_file &file, waiting &wait, lock_kind kind, when_missing missing,
                  descriptor &fd, file_text &text, open_outcome &outcome);

// Writes all of the bytes at the offset, or fails with errno.
bool write_all_at(int fd, std::string_view bytes, off_t offset);

struct stream_closer {
    void operator()(FILE *stream) const { fclose(stream); }
};
// Closing the stream also releases its record lock.
using owned_stream = std::unique_ptr<FILE, stream_closer>;

// Where the file lives. Through a symbolic link it is the link's target that is rewritten, with
// its lock file next to it: the link stays a link, and the rename stays within one file system
// wherever the target is kept.
struct file_location {
    char file[PATH_MAX];
    char lock[PATH_MAX + 8];
    char directory[PATH_MAX];
};

// A rewrite of the file whose write lock `locked_fd` holds: the lock file, created (mode 0600
// until it is committed) and record-locked, to be filled through `stream`, then committed.
struct rewrite {
    file_location where;
    struct stat old {
    };
    owned_stream stream;
};
// False after one line (open_new_failed) when the lock file cannot be made.
bool begin_rewrite(const stored_file &file, int locked_fd, waiting &wait, rewrite &out);
// Gives the new file the old one's owner and the file's rewrite mode, makes it durable, renames
// it over the file and makes the rename durable: a crash or power cut leaves either the old or
// the new content. On any failure one line says why, the old file stays and the lock file goes,
// so nobody waits for it for ever. The stream keeps its lock until the rewrite goes.
bool commit_rewrite(const stored_file &file, rewrite &work);

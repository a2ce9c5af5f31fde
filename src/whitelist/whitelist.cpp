#include "whitelist/whitelist.h"

#include "common/address.h"
#include "common/descriptor.h"
#include "link/lowpan.h"

#include <fcntl.h>
#include <strings.h>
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
constexpr std::size_t address_offset = 9;
constexpr char record_format[] = "{\n\taddress=\"%s\"\n}\n";

using line_buffer = char[256];

// Reads one line (or one 255-character piece of a longer line) into a zeroed buffer.
bool read_line(FILE *file, line_buffer &line)
{
    std::memset(line, 0, sizeof line);
    return std::fgets(line, sizeof line, file) != nullptr;
}

// The text at the address position of a line that holds the word "address": at most 17
// characters, fewer when the line ends earlier. Nothing for a line without the word.
std::optional<std::string_view> address_field(const line_buffer &line)
{
    const char *word = std::strstr(line, "address");
    if (word == nullptr)
        return std::nullopt;
    std::string_view text(line);
    std::size_t start = static_cast<std::size_t>(word - line) + address_offset;
    // The buffer is zero beyond the text, so a word too close to the end is followed by nothing.
    return text.substr(std::min(start, text.size()), address_text_length);
}

bool holds_address(const line_buffer &line, const char *address)
{
    std::optional<std::string_view> field = address_field(line);
    return field && same_address(*field, address);
}

// Opens path and takes the record lock. While another process holds it, the path is opened
// anew and the lock asked for again at once, so the caller ends up with whatever file carries
// the name when the holder lets go. A refusal for any other reason leaves the file unlocked.
FILE *open_locked(const char *path, const char *mode)
{
    for (;;) {
        FILE *file = std::fopen(path, mode);
        if (file == nullptr)
            return nullptr;
        if (lock_whole_file(file) || (errno != EAGAIN && errno != EACCES))
            return file;
        std::fclose(file);
    }
}

// Everything written so far is on the disk, or the reason is in errno.
bool write_through(FILE *file)
{
    return !std::ferror(file) && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool sync_whitelist_directory()
{
    descriptor directory(open(whitelist_directory, O_RDONLY | O_DIRECTORY));
    return directory.get() >= 0 && fsync(directory.get()) == 0;
}

// Copies every address line found inside a record, except those of the removed address, as a
// record of its own. Lines outside records, other lines inside records and empty records go.
void copy_remaining_records(FILE *from, FILE *to, const char *address)
{
    line_buffer line;
    while (read_line(from, line)) {
        if (line[0] != '{')
            continue;
        while (read_line(from, line) && line[0] != '}') {
            if (address_field(line) && !holds_address(line, address))
                std::fprintf(to, "{\n%s}\n", line);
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

void wait_for_lock_file()
{
    while (access(lock_file_path, F_OK) == 0)
        sleep(1);
}

FILE *open_whitelist_locked()
{
    FILE *file = open_locked(whitelist_path, "a+");
    if (file == nullptr)
        std::perror("Open config failed");
    return file;
}

bool clearwl(const char *)
{
    wait_for_lock_file();
    FILE *file = std::fopen(whitelist_path, "w");
    if (file == nullptr) {
        std::perror("Open config failed");
        return false;
    }
    std::fclose(file);
    return true;
}

bool lswl(const char *)
{
    wait_for_lock_file();
    whitelist_stream whitelist(open_whitelist_locked());
    if (!whitelist)
        return false;

    line_buffer line;
    while (read_line(whitelist.get(), line)) {
        if (std::optional<std::string_view> field = address_field(line)) {
            std::fwrite(field->data(), 1, field->size(), stdout);
            std::putchar('\n');
        }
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
    wait_for_lock_file();
    whitelist_stream whitelist(open_whitelist_locked());
    if (!whitelist)
        return false;

    line_buffer line;
    bool ends_in_newline = true;
    while (read_line(whitelist.get(), line)) {
        if (holds_address(line, address))
            return true;
        const std::size_t length = std::strlen(line);
        ends_in_newline = length > 0 && line[length - 1] == '\n';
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
    wait_for_lock_file();
    // Both streams keep their record locks until this function returns, after the rename and
    // the disconnect: whoever spins on the lock meanwhile ends up locking the new whitelist.
    whitelist_stream whitelist(open_whitelist_locked());
    if (!whitelist) {
        disconnect_and_report(address);
        return false;
    }
    whitelist_stream replacement(open_locked(lock_file_path, "w"));
    if (!replacement) {
        std::perror("Open swap config failed");
        disconnect_and_report(address);
        return false;
    }

    copy_remaining_records(whitelist.get(), replacement.get(), address);

    // The new content is on the disk before it takes the whitelist's name, and the name change
    // itself is made durable after: a crash or power cut leaves either the old or the new list.
    // When anything goes wrong the old list stays and the lock file goes, so nobody waits for
    // it for ever.
    bool done = false;
    if (std::ferror(whitelist.get())) {
        std::perror("Read config failed");
        unlink(lock_file_path);
    } else if (!write_through(replacement.get())) {
        std::perror("Write swap config failed");
        unlink(lock_file_path);
    } else if (std::rename(lock_file_path, whitelist_path) != 0) {
        std::perror("Rename Fail");
        unlink(lock_file_path);
    } else if (!sync_whitelist_directory()) {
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
    // remove_prefix, not substr: the shipped code carries no exception machinery.
    line.remove_prefix(quote + 1);
    return same_address(line, address);
}

bool node_in_whitelist(const char *address)
{
    wait_for_lock_file();
    whitelist_stream file(std::fopen(whitelist_path, "a+"));
    if (!file) {
        std::perror("Open config failed");
        return false;
    }
    // Asked for once: a lock held elsewhere counts as a refusal, never as a wait.
    if (!lock_whole_file(file.get()) && (errno == EAGAIN || errno == EACCES)) {
        std::puts("file is locked");
        return false;
    }
    line_buffer line;
    while (read_line(file.get(), line)) {
        if (whitelist_line_matches(line, address)) {
            std::printf("%s is in white list\n", address);
            return true;
        }
    }
    std::printf("%s is not in white list\n", address);
    return false;
}

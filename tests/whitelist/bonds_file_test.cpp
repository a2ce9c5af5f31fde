// SPDX-License-Identifier: GPL-2.0-or-later
// The bond file on the real path, in a private mount namespace whose /etc/bluetooth is a fresh
// tmpfs for each test: store, replace and forget; its privacy; a full disk and an unreadable
// file; other processes in the way; a store and a forget at once from two processes.
#include "whitelist/bonds.h"

#include "whitelist/whitelist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;

std::optional<std::string> read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file as its owner keeps it: private.
void write_file(const char *path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path, 0600);
}

bool exists(const char *path)
{
    return access(path, F_OK) == 0;
}

// A node's key: the address's last byte tells the nodes apart, `version` one pairing from the
// next.
bond_record key(bond_kind kind, uint8_t node, address_type type, uint8_t version = 0)
{
    bond_record r;
    r.kind = kind;
    const uint8_t address[] = {node, 0x00, 0x01, 0x01, 0xAA, 0xC0};
    std::copy(std::begin(address), std::end(address), r.address);
    r.type = type;
    if (kind == bond_kind::ltk) {
        r.key_type = 3;
        r.encryption_size = 16;
    }
    std::fill(std::begin(r.value), std::end(r.value), static_cast<uint8_t>(node ^ version));
    r.value[0] = version;
    return r;
}

bond_record ltk(uint8_t node, uint8_t version = 0)
{
    return key(bond_kind::ltk, node, address_type::le_public, version);
}
bond_record irk(uint8_t node, uint8_t version = 0)
{
    return key(bond_kind::irk, node, address_type::le_public, version);
}

std::string address_of(uint8_t node)
{
    char text[18];
    std::snprintf(text, sizeof text, "C0:AA:01:01:00:%02X", node);
    return text;
}

std::string line_of(const bond_record &r)
{
    std::string text;
    bonds_format(
        {&r, 1},
        [](std::string_view piece, void *user_data) {
            static_cast<std::string *>(user_data)->append(piece);
        },
        &text);
    return text;
}

std::vector<bond_record> load(bool &ok, std::string &err)
{
    bond_list list;
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    ok = bonds_load(list);
    err = testing::internal::GetCapturedStderr();
    return {list.records().begin(), list.records().end()};
}

std::vector<bond_record> load()
{
    bool ok = false;
    std::string err;
    std::vector<bond_record> records = load(ok, err);
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
    return records;
}

// Runs an operation and gives what it said on standard error.
template <class Operation> std::string said(bool &ok, Operation operation)
{
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    ok = operation();
    return testing::internal::GetCapturedStderr();
}

ino_t inode_of(const char *path)
{
    struct stat st {
    };
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

class bonds_file : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0) {
            skip_reason = "needs root: a private mount namespace";
            return;
        }
        struct stat st {
        };
        if (stat(whitelist_directory, &st) != 0) {
            skip_reason = "no /etc/bluetooth to mount over";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            skip_reason = std::string("no private mount namespace: ") + std::strerror(errno);
    }

    void SetUp() override
    {
        if (!skip_reason.empty())
            GTEST_SKIP() << skip_reason;
        fresh("mode=0755");
    }

    void TearDown() override
    {
        while (umount2(whitelist_directory, MNT_DETACH) == 0) {
        }
    }

    // A new, empty file system on /etc/bluetooth.
    static void fresh(const char *options)
    {
        while (umount2(whitelist_directory, MNT_DETACH) == 0) {
        }
        ASSERT_EQ(mount("tmpfs", whitelist_directory, "tmpfs", 0, options), 0)
            << std::strerror(errno);
    }

    static inline std::string skip_reason;
};

const std::string heading = "# quillond's bonds: the keys of each node it bonded with, one per "
                            "line. Secret: root's alone, mode 0600.\n";

// A node's keys replace all of its old ones, and only its own: the other type of the same address
// is another node. A forget takes every type of the address, in any case.
TEST_F(bonds_file, store_replace_forget)
{
    const bond_record a_random = key(bond_kind::ltk, 1, address_type::le_random);
    const bond_record steps_ltk1[] = {ltk(1), irk(1)};
    ASSERT_TRUE(bonds_store(steps_ltk1));
    EXPECT_EQ(read_file(bonds_path), heading + line_of(ltk(1)) + line_of(irk(1)));
    EXPECT_EQ(load(), (std::vector<bond_record>{ltk(1), irk(1)}));

    const bond_record node2[] = {ltk(2)};
    ASSERT_TRUE(bonds_store(node2));
    const bond_record random1[] = {a_random};
    ASSERT_TRUE(bonds_store(random1));
    // A new pairing of node 1: its ltk replaces both old records, the rest stays in place.
    const bond_record repaired[] = {ltk(1, 7)};
    ASSERT_TRUE(bonds_store(repaired));
    EXPECT_EQ(load(), (std::vector<bond_record>{ltk(2), a_random, ltk(1, 7)}));
    EXPECT_FALSE(exists(bonds_lock_path));

    std::string lower = address_of(1);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(bonds_forget(lower));
    EXPECT_EQ(load(), (std::vector<bond_record>{ltk(2)}));
    EXPECT_EQ(read_file(bonds_path), heading + line_of(ltk(2)));

    // Nothing left to forget, or the same keys once more: the file is not rewritten.
    const ino_t inode = inode_of(bonds_path);
    ASSERT_TRUE(bonds_forget(address_of(1)));
    ASSERT_TRUE(bonds_store(node2));
    EXPECT_EQ(inode_of(bonds_path), inode);
    EXPECT_EQ(read_file(bonds_path), heading + line_of(ltk(2)));
    EXPECT_FALSE(exists(bonds_lock_path));
}

// The stamp tells a daemon that another process changed the file, and a load says which file it
// read: every change moves it, a rewrite that changes nothing does not.
TEST_F(bonds_file, stamp_follows_every_change)
{
    EXPECT_EQ(bonds_stamp(), 0);
    bond_list list;
    long long loaded = 7;
    ASSERT_TRUE(bonds_load(list, bonds_wait_ms, &loaded));
    EXPECT_EQ(loaded, 0);

    const bond_record nodes[] = {ltk(1), ltk(2)};
    ASSERT_TRUE(bonds_store({&nodes[0], 1}));
    const long long first = bonds_stamp();
    EXPECT_NE(first, 0);
    ASSERT_TRUE(bonds_load(list, bonds_wait_ms, &loaded));
    EXPECT_EQ(loaded, first);

    ASSERT_TRUE(bonds_store({&nodes[0], 1}));
    EXPECT_EQ(bonds_stamp(), first) << "a store that changed nothing moved the stamp";
    ASSERT_TRUE(bonds_store({&nodes[1], 1}));
    const long long second = bonds_stamp();
    EXPECT_NE(second, first);
    ASSERT_TRUE(bonds_forget(address_of(1)));
    const long long third = bonds_stamp();
    EXPECT_NE(third, second);
    // An administrator's edit in place.
    std::ofstream(bonds_path, std::ios::app) << "# checked\n";
    EXPECT_NE(bonds_stamp(), third);
}

TEST_F(bonds_file, missing_file_is_an_empty_list_and_is_not_created)
{
    EXPECT_EQ(load(), std::vector<bond_record>{});
    bool ok = false;
    EXPECT_EQ(said(ok, [] { return bonds_forget(address_of(1)); }), "");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(bonds_forget(std::span<const address_text>()));
    EXPECT_FALSE(exists(bonds_path));
}

// An administrator's lines stay byte for byte: comments, CRLF lines, other nodes, damaged lines
// of other nodes. A store takes the node's own lines, damaged ones too, and a forget every line
// of the address whatever its type: no part of old keys stays. A file without its final newline
// gets one before a new record.
TEST_F(bonds_file, rewrites_keep_every_other_line)
{
    const std::string others = "# keys of the lab\r\n" + line_of(ltk(2)) + "\n" +
                               "ltk C0:AA:01:01:00:03 public key-type=9\n";
    const std::string random1 = "ltk C0:AA:01:01:00:01 random value=garbled\n";
    write_file(bonds_path, others + "ltk C0:AA:01:01:00:01 public value=garbled\n" + random1 +
                               "irk C0:AA:01:01:00:02 public value=00");
    const bond_record node1[] = {irk(1)};
    ASSERT_TRUE(bonds_store(node1));
    EXPECT_EQ(read_file(bonds_path),
              others + random1 + "irk C0:AA:01:01:00:02 public value=00\n" + line_of(irk(1)));
    ASSERT_TRUE(bonds_forget(address_of(1)));
    EXPECT_EQ(read_file(bonds_path), others + "irk C0:AA:01:01:00:02 public value=00\n");
}

// The keys are secrets whatever the umask, and the owner of the file stays its owner.
TEST_F(bonds_file, stays_private)
{
    const mode_t old_umask = umask(0);
    const bond_record node1[] = {ltk(1)};
    const bool stored = bonds_store(node1);
    umask(old_umask);
    ASSERT_TRUE(stored);
    struct stat st {
    };
    ASSERT_EQ(stat(bonds_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Opened up by hand, and handed to another owner: a rewrite closes it and keeps the owner.
    ASSERT_EQ(chmod(bonds_path, 0644), 0);
    ASSERT_EQ(chown(bonds_path, 1234, 5678), 0);
    const bond_record node2[] = {ltk(2)};
    bool ok = false;
    EXPECT_EQ(said(ok, [&] { return bonds_store(node2); }),
              "/etc/bluetooth/quillond.bonds was open to other users (mode 0644): made 0600\n");
    EXPECT_TRUE(ok);
    ASSERT_EQ(stat(bonds_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);

    // A reader closes it too.
    ASSERT_EQ(chmod(bonds_path, 0664), 0);
    std::string err;
    EXPECT_EQ(load(ok, err), (std::vector<bond_record>{ltk(1), ltk(2)}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(err,
              "/etc/bluetooth/quillond.bonds was open to other users (mode 0664): made 0600\n");
    ASSERT_EQ(stat(bonds_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(bonds_file, damaged_lines_are_counted_in_one_line)
{
    write_file(bonds_path, line_of(ltk(1)) + "ltk nonsense\n# fine\n\nirk\n" + line_of(irk(2)));
    bool ok = false;
    std::string err;
    EXPECT_EQ(load(ok, err), (std::vector<bond_record>{ltk(1), irk(2)}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "2 damaged lines in /etc/bluetooth/quillond.bonds skipped\n");
}

// Fills the file system so that no data block is left.
void fill_file_system()
{
    const int fd = open("/etc/bluetooth/filler", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
}

// No room for the new file: the old one stays byte for byte, and no lock file is left for
// others to wait for.
TEST_F(bonds_file, full_disk_leaves_the_old_file)
{
    fresh("mode=0755,size=64k");
    const bond_record first[] = {ltk(1), irk(1)};
    ASSERT_TRUE(bonds_store(first));
    const std::optional<std::string> before = read_file(bonds_path);
    fill_file_system();

    const bond_record more[] = {ltk(2)};
    bool ok = true;
    EXPECT_EQ(said(ok, [&] { return bonds_store(more); }),
              "Write new bond file failed: No space left on device\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(read_file(bonds_path), before);
    EXPECT_FALSE(exists(bonds_lock_path));

    ok = true;
    EXPECT_EQ(said(ok, [] { return bonds_forget(address_of(1)); }),
              "Write new bond file failed: No space left on device\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(read_file(bonds_path), before);
    EXPECT_FALSE(exists(bonds_lock_path));
}

// Runs the load in a child process as another user, and gives its standard error, its answer
// and the number of records it gave.
std::string load_as(uid_t uid, bool &ok, std::size_t &count)
{
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDERR_FILENO);
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(99);
        bond_list list;
        const bool loaded = bonds_load(list);
        std::fflush(stderr);
        _exit((loaded ? 1 : 0) | (list.empty() ? 0 : 2));
    }
    close(out[1]);
    std::string err;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 98;
    ok = (code & 1) != 0;
    count = (code & 2) != 0 ? 1 : 0;
    return code >= 98 ? "child failed" : err;
}

TEST_F(bonds_file, unreadable_file_gives_one_line_and_an_empty_list)
{
    const bond_record node1[] = {ltk(1)};
    ASSERT_TRUE(bonds_store(node1));
    ASSERT_EQ(chmod(bonds_path, 0), 0);
    bool ok = true;
    std::size_t count = 9;
    EXPECT_EQ(load_as(65534, ok, count), "Open bond file failed: Permission denied\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(count, 0u);

    // A directory in its place: every operation says so and fails.
    ASSERT_EQ(unlink(bonds_path), 0);
    ASSERT_EQ(mkdir(bonds_path, 0700), 0);
    std::string err;
    EXPECT_EQ(load(ok, err), std::vector<bond_record>{});
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Open bond file failed: Is a directory\n");
    EXPECT_EQ(said(ok, [&] { return bonds_store(node1); }),
              "Open bond file failed: Is a directory\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(said(ok, [] { return bonds_forget(address_of(1)); }),
              "Open bond file failed: Is a directory\n");
    EXPECT_FALSE(ok);
}

struct refused_case {
    const char *name;
    std::vector<bond_record> records;
    std::string err;
};

// What the file must not hold is refused before the file is touched.
TEST_F(bonds_file, refuses_records_it_must_not_hold)
{
    bond_record resolvable = irk(3);
    resolvable.type = address_type::le_random;
    resolvable.address[5] = 0x40;
    bond_record too_short = ltk(3);
    too_short.encryption_size = 6;
    const refused_case cases[] = {
        {"resolvable_random",
         {ltk(3), resolvable},
         "Keys of 40:AA:01:01:00:03 not stored: a record is not valid\n"},
        {"size_6", {too_short}, "Keys of C0:AA:01:01:00:03 not stored: a record is not valid\n"},
        {"five_records_of_one_node",
         {ltk(3), irk(3), ltk(3, 1), irk(3, 1), ltk(3, 2)},
         "Keys of C0:AA:01:01:00:03 not stored: more than 4 records for one node\n"},
    };
    const bond_record node1[] = {ltk(1)};
    ASSERT_TRUE(bonds_store(node1));
    const std::optional<std::string> before = read_file(bonds_path);
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = true;
        EXPECT_EQ(said(ok, [&] { return bonds_store(c.records); }), c.err);
        EXPECT_FALSE(ok);
        EXPECT_EQ(read_file(bonds_path), before);
    }
    bool ok = true;
    EXPECT_EQ(said(ok, [] { return bonds_forget("C0:AA:01:01:00"); }),
              "Bond not forgotten: C0:AA:01:01:00 is not an address\n");
    EXPECT_FALSE(ok);
}

// The file does not grow without end: a new node beyond the bound is refused, while the nodes
// it holds can still be paired anew and forgotten.
TEST_F(bonds_file, holds_a_bounded_number_of_nodes)
{
    std::vector<bond_record> all;
    for (std::size_t i = 0; i < bonds_max_nodes; ++i) {
        bond_record r = ltk(static_cast<uint8_t>(i));
        r.address[1] = static_cast<uint8_t>(i >> 8);
        all.push_back(r);
    }
    std::string text;
    for (const bond_record &r : all)
        text += line_of(r);
    write_file(bonds_path, text);

    bond_record newcomer = ltk(1);
    newcomer.address[1] = 0x77;
    const bond_record one_more[] = {newcomer};
    bool ok = true;
    EXPECT_EQ(said(ok, [&] { return bonds_store(one_more); }),
              "Keys of C0:AA:01:01:77:01 not stored: the bond file holds 256 nodes already\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(read_file(bonds_path), text);

    const bond_record again[] = {ltk(5, 9), irk(5, 9)};
    ASSERT_TRUE(bonds_store(again));
    ASSERT_TRUE(bonds_forget(address_of(6)));
    ASSERT_TRUE(bonds_store(one_more));
    EXPECT_EQ(load().size(), bonds_max_nodes + 1);
}

// A process that holds a lock on the bond file and then stops (SIGSTOP), as a writer stopped at
// a terminal does, until it is let go.
class stopped_holder
{
  public:
    explicit stopped_holder(short type)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(bonds_path, type == F_RDLCK ? O_RDONLY : O_RDWR);
            struct flock lock {
            };
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            raise(SIGSTOP);
            _exit(0);
        }
        char ok = 0;
        locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
        close(ready[1]);
        int status = 0;
        locked_ = locked_ && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    stopped_holder(const stopped_holder &) = delete;
    stopped_holder &operator=(const stopped_holder &) = delete;
    ~stopped_holder() { finish(); }

    pid_t pid() const { return pid_; }
    bool locked() const { return locked_; }
    void finish()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

struct busy_case {
    const char *name;
    int max_wait_ms;
};

// A stopped writer holds the daemon up for a bounded time only: each operation gives up after
// its wait with one line naming the holder, touching nothing; with 0 it does not wait at all.
TEST_F(bonds_file, stopped_writer_is_waited_for_a_bounded_time)
{
    const bond_record node1[] = {ltk(1)};
    ASSERT_TRUE(bonds_store(node1));
    const std::optional<std::string> before = read_file(bonds_path);
    stopped_holder writer(F_WRLCK);
    ASSERT_TRUE(writer.locked());
    const std::string holder = "Bond file is locked by process " + std::to_string(writer.pid());
    const bond_record node2[] = {ltk(2)};

    for (const busy_case &c : {busy_case{"default", bonds_wait_ms}, busy_case{"no_wait", 0}}) {
        SCOPED_TRACE(c.name);
        struct operation {
            const char *what;
            bool (*run)(const bond_record (&)[1], int);
        };
        const operation operations[] = {
            {": keys of C0:AA:01:01:00:02 not stored\n",
             [](const bond_record(&records)[1], int wait) { return bonds_store(records, wait); }},
            {": bond of C0:AA:01:01:00:01 not forgotten\n",
             [](const bond_record(&)[1], int wait) { return bonds_forget(address_of(1), wait); }},
            {": no bonds loaded\n",
             [](const bond_record(&)[1], int wait) {
                 bond_list list;
                 return bonds_load(list, wait) || !list.empty();
             }},
        };
        for (const operation &o : operations) {
            SCOPED_TRACE(o.what);
            const auto start = std::chrono::steady_clock::now();
            bool ok = true;
            EXPECT_EQ(said(ok, [&] { return o.run(node2, c.max_wait_ms); }), holder + o.what);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_FALSE(ok);
            EXPECT_EQ(read_file(bonds_path), before);
            if (c.max_wait_ms > 0) {
                EXPECT_GE(took, std::chrono::milliseconds(c.max_wait_ms - 100));
            }
            // A loaded machine may add a little; a wait for ever does not pass.
            EXPECT_LT(took, std::chrono::milliseconds(c.max_wait_ms + 1500));
        }
    }
    // A reader is no writer: it keeps only the writers out.
    writer.finish();
    stopped_holder reader(F_RDLCK);
    ASSERT_TRUE(reader.locked());
    EXPECT_EQ(load(), (std::vector<bond_record>{ltk(1)}));
}

// Left behind by a writer that died before its rename: the next writer recovers it.
TEST_F(bonds_file, dead_writers_lock_file_is_recovered)
{
    const bond_record node1[] = {ltk(1)};
    ASSERT_TRUE(bonds_store(node1));
    write_file(bonds_lock_path, "ltk C0:AA:01:01:00:0");
    const bond_record node2[] = {ltk(2)};
    ASSERT_TRUE(bonds_store(node2));
    EXPECT_EQ(load(), (std::vector<bond_record>{ltk(1), ltk(2)}));
    EXPECT_FALSE(exists(bonds_lock_path));
}

// The daemon stores keys while rmwl and clearwl forget others, from other processes: every
// acknowledged change stands, and one that was not acknowledged did not happen.
TEST_F(bonds_file, concurrent_stores_and_forgets_lose_nothing)
{
    constexpr int count = 100;
    // Nodes 0..99 are there at the start and are forgotten; 100..199 are stored meanwhile.
    std::string text = heading;
    for (int i = 0; i < count; ++i)
        text += line_of(ltk(static_cast<uint8_t>(i))) + line_of(irk(static_cast<uint8_t>(i)));
    write_file(bonds_path, text);

    // Each child writes one byte per operation: '1' acknowledged, '0' not.
    auto start_child = [](int pipe_end, bool storing) {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        for (int i = 0; i < count; ++i) {
            bool ok = false;
            if (storing) {
                const bond_record records[] = {ltk(static_cast<uint8_t>(count + i), 1),
                                               irk(static_cast<uint8_t>(count + i), 1)};
                ok = bonds_store(records);
            } else {
                ok = bonds_forget(address_of(static_cast<uint8_t>(i)));
            }
            const char answer = ok ? '1' : '0';
            (void)!write(pipe_end, &answer, 1);
        }
        _exit(0);
    };
    int stores[2];
    int forgets[2];
    ASSERT_EQ(pipe(stores), 0);
    ASSERT_EQ(pipe(forgets), 0);
    const pid_t storer = start_child(stores[1], true);
    const pid_t forgetter = start_child(forgets[1], false);
    close(stores[1]);
    close(forgets[1]);
    auto answers = [](int fd) {
        std::string all;
        char buffer[64];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        return all;
    };
    const std::string stored = answers(stores[0]);
    const std::string forgotten = answers(forgets[0]);
    int status = 0;
    ASSERT_EQ(waitpid(storer, &status, 0), storer);
    ASSERT_EQ(waitpid(forgetter, &status, 0), forgetter);
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(forgotten.size(), static_cast<std::size_t>(count));

    bool ok = false;
    std::string err;
    const std::vector<bond_record> records = load(ok, err);
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
    auto holds = [&](const bond_record &r) {
        return std::find(records.begin(), records.end(), r) != records.end();
    };
    std::size_t acknowledged = 0;
    for (int i = 0; i < count; ++i) {
        const auto old_node = static_cast<uint8_t>(i);
        const auto new_node = static_cast<uint8_t>(count + i);
        const bool was_forgotten = forgotten[static_cast<std::size_t>(i)] == '1';
        const bool was_stored = stored[static_cast<std::size_t>(i)] == '1';
        acknowledged += (was_forgotten ? 1 : 0) + (was_stored ? 1 : 0);
        EXPECT_NE(holds(ltk(old_node)), was_forgotten) << "node " << i;
        EXPECT_NE(holds(irk(old_node)), was_forgotten) << "node " << i;
        EXPECT_EQ(holds(ltk(new_node, 1)), was_stored) << "node " << count + i;
        EXPECT_EQ(holds(irk(new_node, 1)), was_stored) << "node " << count + i;
    }
    // On a machine so loaded that waits of 2 s ran out, the check above still holds; most
    // operations go through on any machine.
    EXPECT_GT(acknowledged, static_cast<std::size_t>(count));
    EXPECT_FALSE(exists(bonds_lock_path));
}

} // namespace

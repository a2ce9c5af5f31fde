// The whitelist commands as a user runs them: file contents before and after, both output
// streams and the exit status; the lock protocol against other processes; rmwl never losing the
// list.
#include "harness.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace
{

using namespace std::chrono_literals;
using harness::control_file;
using harness::lock_file;
using harness::read_file;
using harness::run;
using harness::whitelist_file;
using harness::write_file;

std::string record(const std::string &address)
{
    return "{\n\taddress=\"" + address + "\"\n}\n";
}

std::string disconnected(const std::string &address)
{
    return "Device " + address + " disconnect ok!\n";
}

const std::string A = "00:11:22:33:44:55";
const std::string B = "AA:BB:CC:DD:EE:FF";
const std::string C = "0a:1b:2c:3d:4e:5f";
const std::string bad_address = "input address not correct: %E\n";

struct step {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

struct whitelist_case {
    const char *name;
    std::optional<std::string> before; // nothing: no whitelist file
    std::vector<step> steps;
    std::optional<std::string> after;
};

void PrintTo(const whitelist_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::string hand_edited = "# nodes in the lab\n"
                                "{\n"
                                "\taddress=\"" +
                                A +
                                "\"\n"
                                "\tname=\"sensor\"\n"
                                "}\n"
                                "\n"
                                "{\n"
                                "\taddress=\"" +
                                B +
                                "\"\n"
                                "\taddress=\"" +
                                C +
                                "\"\n"
                                "}\n"
                                "{\n"
                                "}\n"
                                "{\n"
                                "\taddress=\"66:77:88:99:AA:BB\"\n"
                                "}\n";

const std::string long_line = std::string(248, 'x') + "address=\"" + A + "\"\n";

const whitelist_case whitelist_cases[] = {
    {"addwl_creates_file", std::nullopt, {{{"addwl", A}, "", "", 0}}, record(A)},
    {"addwl_appends", record(A), {{{"addwl", B}, "", "", 0}}, record(A) + record(B)},
    {"addwl_other_case_is_stored_already",
     record(B),
     {{{"addwl", "aa:bb:cc:dd:ee:ff"}, "", "", 0}},
     record(B)},
    {"addwl_keeps_case_typed", std::nullopt, {{{"addwl", C}, "", "", 0}}, record(C)},
    // Saved by an editor without the final newline: the new record starts on a line of its own
    // and survives a later rewrite.
    {"addwl_after_missing_final_newline",
     "{\n\taddress=\"" + A + "\"\n}",
     {{{"addwl", B}, "", "", 0},
      {{"rmwl", C}, disconnected(C), "", 0},
      {{"lswl"}, A + "\n" + B + "\n", "", 0}},
     record(A) + record(B)},
    {"addwl_16_characters",
     record(A),
     {{{"addwl", "00:11:22:33:44:5"}, "", bad_address, 1}},
     record(A)},
    {"addwl_18_characters",
     record(A),
     {{{"addwl", "00:11:22:33:44:555"}, "", bad_address, 1}},
     record(A)},
    // Seventeen characters are not enough: a quote or a stray character would break or
    // never match.
    {"addwl_dashes",
     std::nullopt,
     {{{"addwl", "00-11-22-33-44-55"}, "", bad_address, 1}},
     std::nullopt},
    {"addwl_not_hexadecimal",
     std::nullopt,
     {{{"addwl", "00:11:22:33:44:5g"}, "", bad_address, 1}},
     std::nullopt},
    {"addwl_quote",
     std::nullopt,
     {{{"addwl", "00:11:22:33:44\":5"}, "", bad_address, 1}},
     std::nullopt},
    {"addwl_groups_shifted",
     std::nullopt,
     {{{"addwl", "001:1:22:33:44:55"}, "", bad_address, 1}},
     std::nullopt},

    {"lswl_missing_file_created_empty", std::nullopt, {{{"lswl"}, "", "", 0}}, ""},
    {"lswl_in_file_order",
     record(B) + record(A) + record(C),
     {{{"lswl"}, B + "\n" + A + "\n" + C + "\n", "", 0}},
     record(B) + record(A) + record(C)},
    {"lswl_reads_address_lines_anywhere",
     hand_edited,
     {{{"lswl"}, A + "\n" + B + "\n" + C + "\n66:77:88:99:AA:BB\n", "", 0}},
     hand_edited},
    // Short address: its quote and the line's newline come out too. A blank before '=' moves
    // the address position. A word at the end of a 255-byte piece leaves nothing after it.
    {"lswl_odd_lines",
     "\taddress=\"00:11\"\n\taddress = \"" + A + "\"\n" + long_line,
     {{{"lswl"}, "00:11\"\n\n \"00:11:22:33:44:\n\n", "", 0}},
     "\taddress=\"00:11\"\n\taddress = \"" + A + "\"\n" + long_line},

    {"clearwl_empties", record(A) + record(B), {{{"clearwl"}, "", "", 0}}, ""},
    {"clearwl_creates_empty", std::nullopt, {{{"clearwl"}, "", "", 0}}, ""},

    {"rmwl_removes",
     record(A) + record(B) + record(C),
     {{{"rmwl", B}, disconnected(B), "", 0}},
     record(A) + record(C)},
    {"rmwl_not_stored_keeps_records",
     record(A) + record(B),
     {{{"rmwl", C}, disconnected(C), "", 0}},
     record(A) + record(B)},
    {"rmwl_hand_edited",
     hand_edited,
     {{{"rmwl", "66:77:88:99:aa:bb"}, disconnected("66:77:88:99:aa:bb"), "", 0}},
     record(A) + record(B) + record(C)},
    {"rmwl_stored_twice",
     record(B) + record(A) + record("aa:bb:cc:dd:ee:ff"),
     {{{"rmwl", "Aa:bB:cc:DD:ee:FF"}, disconnected("Aa:bB:cc:DD:ee:FF"), "", 0}},
     record(A)},
    {"rmwl_bad_address_touches_nothing",
     record(A),
     {{{"rmwl", "00:11:22:33:44:5"}, "", bad_address, 1},
      {{"rmwl", "00:11:22:33:44:5\n"}, "", bad_address, 1},
      {{"rmwl"}, "", bad_address, 1}},
     record(A)},

    {"round_trip",
     std::nullopt,
     {{{"addwl", B}, "", "", 0},
      {{"addwl", "aa:bb:cc:dd:ee:ff"}, "", "", 0},
      {{"addwl", A}, "", "", 0},
      {{"lswl"}, B + "\n" + A + "\n", "", 0},
      {{"rmwl", "aa:bb:cc:dd:ee:ff"}, disconnected("aa:bb:cc:dd:ee:ff"), "", 0},
      {{"lswl"}, A + "\n", "", 0}},
     record(A)},
};

class commands : public harness::sandboxed, public ::testing::WithParamInterface<whitelist_case>
{
};

TEST_P(commands, change_the_file)
{
    const whitelist_case &c = GetParam();
    if (c.before)
        write_file(whitelist_file, *c.before);
    for (const step &s : c.steps) {
        SCOPED_TRACE(s.args[0]);
        harness::result r = run(s.args);
        EXPECT_EQ(r.out, s.out);
        EXPECT_TRUE(harness::stderr_matches(s.err, r.err));
        EXPECT_EQ(r.status, s.status);
    }
    EXPECT_EQ(read_file(whitelist_file), c.after);
    EXPECT_FALSE(harness::exists(lock_file));
}

INSTANTIATE_TEST_SUITE_P(whitelist, commands, ::testing::ValuesIn(whitelist_cases),
                         harness::case_name());

class whitelist_file_tests : public harness::sandboxed
{
};

// The kernel numbers a public address 0 for disconnect (1 is refused for every public node);
// the request is one 64-byte block: the text, its NUL, padding.
TEST_F(whitelist_file_tests, rmwl_asks_kernel_to_disconnect)
{
    write_file(whitelist_file, record(A));
    harness::result r = run({"rmwl", A});
    EXPECT_EQ(r.out, disconnected(A));
    EXPECT_EQ(r.status, 0);
    std::string request = "disconnect " + A + " 0";
    request.resize(64, '\0');
    EXPECT_EQ(read_file(control_file), request);
}

TEST_F(whitelist_file_tests, rmwl_without_control_file_still_rewrites)
{
    write_file(whitelist_file, record(A) + record(B));
    std::remove(control_file);
    harness::result r = run({"rmwl", A});
    EXPECT_EQ(r.out, "Device " + A + " disconnect fail!\n");
    EXPECT_EQ(r.err, "Can not open 6lowpan controller\n: No such file or directory\n");
    // The node may simply not be linked; the list did change.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(whitelist_file), record(B));
}

class unopenable : public harness::sandboxed,
                   public ::testing::WithParamInterface<std::vector<std::string>>
{
};

TEST_P(unopenable, whitelist_fails_the_command)
{
    ASSERT_EQ(mkdir(whitelist_file, 0755), 0);
    const std::vector<std::string> &args = GetParam();
    harness::result r = run(args);
    EXPECT_EQ(r.err, "Open config failed: Is a directory\n");
    EXPECT_EQ(r.out, args[0] == "rmwl" ? disconnected(A) : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(harness::exists(lock_file));
}

INSTANTIATE_TEST_SUITE_P(whitelist, unopenable,
                         ::testing::Values(std::vector<std::string>{"addwl", A},
                                           std::vector<std::string>{"rmwl", A},
                                           std::vector<std::string>{"lswl"},
                                           std::vector<std::string>{"clearwl"}));

// While rmwl rewrites the list everybody waits for its lock file, polling once a second.
TEST_F(whitelist_file_tests, lswl_waits_for_lock_file)
{
    write_file(whitelist_file, record(A));
    write_file(lock_file, "");
    harness::process p({"lswl"});
    EXPECT_FALSE(p.ends_within(1500ms));
    std::remove(lock_file);
    // Generous bound for a loaded machine; it catches a wait that never ends or polls slowly.
    ASSERT_TRUE(p.ends_within(2500ms));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, A + "\n");
    EXPECT_EQ(r.status, 0);
}

struct locked_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string after;
};

void PrintTo(const locked_case &c, std::ostream *os)
{
    *os << c.name;
}

const locked_case locked_cases[] = {
    {"lswl", {"lswl"}, A + "\n", record(A)},
    {"addwl", {"addwl", B}, "", record(A) + record(B)},
    {"rmwl", {"rmwl", A}, disconnected(A), ""},
};

class record_lock : public harness::sandboxed, public ::testing::WithParamInterface<locked_case>
{
};

// Another process holds the record lock: the command keeps retrying, then does its job once
// the lock is let go.
TEST_P(record_lock, held_by_another_process)
{
    const locked_case &c = GetParam();
    write_file(whitelist_file, record(A));
    int holder = open(whitelist_file, O_RDWR);
    ASSERT_GE(holder, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder, F_SETLK, &lock), 0);

    harness::process p(c.args);
    EXPECT_FALSE(p.ends_within(500ms));
    EXPECT_EQ(read_file(whitelist_file), record(A));
    close(holder);
    ASSERT_TRUE(p.ends_within(5s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(whitelist_file), c.after);
}

INSTANTIATE_TEST_SUITE_P(whitelist, record_lock, ::testing::ValuesIn(locked_cases),
                         harness::case_name());

// A crash or power cut right after the rename must find the whole new list under the name.
TEST_F(whitelist_file_tests, rmwl_killed_after_rename_leaves_new_list)
{
    write_file(whitelist_file, record(A) + record(B) + record(C));
    harness::result r = run({"rmwl", B}, {"LD_PRELOAD=" + harness::preload(RENAME_KILL_SHIM)});
    ASSERT_EQ(r.signal, SIGKILL) << r.err;
    EXPECT_EQ(read_file(whitelist_file), record(A) + record(C));
    EXPECT_FALSE(harness::exists(lock_file));
}

// Fills the whitelist's file system so that no data block is left.
void fill_file_system()
{
    std::string filler = "/etc/bluetooth/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
}

TEST_F(whitelist_file_tests, rmwl_on_full_file_system_keeps_old_list)
{
    harness::reset("mode=0755,size=64k");
    const std::string before = record(A) + record(B) + record(C);
    write_file(whitelist_file, before);
    fill_file_system();
    harness::result r = run({"rmwl", B});
    EXPECT_EQ(r.err, "Write swap config failed: No space left on device\n");
    EXPECT_EQ(r.out, disconnected(B));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(whitelist_file), before);
    // Nobody is left waiting for a lock file that will never go.
    EXPECT_FALSE(harness::exists(lock_file));
}

TEST_F(whitelist_file_tests, addwl_on_full_file_system_fails)
{
    harness::reset("mode=0755,size=64k");
    fill_file_system();
    harness::result r = run({"addwl", A});
    EXPECT_EQ(r.err, "Write config failed: No space left on device\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(whitelist_file).value_or(""), "");
}

TEST_F(whitelist_file_tests, rmwl_without_room_for_lock_file_keeps_old_list)
{
    // Room for the directory and the whitelist only.
    harness::reset("mode=0755,nr_inodes=2");
    write_file(whitelist_file, record(A) + record(B));
    harness::result r = run({"rmwl", A});
    EXPECT_EQ(r.err, "Open swap config failed: No space left on device\n");
    EXPECT_EQ(r.out, disconnected(A));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(whitelist_file), record(A) + record(B));
    EXPECT_FALSE(harness::exists(lock_file));
}

TEST_F(whitelist_file_tests, rmwl_rename_failure_keeps_old_list)
{
    // A file mounted over the whitelist cannot be replaced by rename (EBUSY).
    std::string source = harness::scratch_dir() + "/mounted-whitelist";
    write_file(source.c_str(), record(A) + record(B));
    write_file(whitelist_file, "");
    ASSERT_EQ(mount(source.c_str(), whitelist_file, nullptr, MS_BIND, nullptr), 0);
    harness::result r = run({"rmwl", A});
    EXPECT_EQ(r.err, "Rename Fail: Device or resource busy\n");
    EXPECT_EQ(r.out, disconnected(A));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(whitelist_file), record(A) + record(B));
    EXPECT_FALSE(harness::exists(lock_file));
}

} // namespace

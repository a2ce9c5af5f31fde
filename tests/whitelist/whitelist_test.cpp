// SPDX-License-Identifier: GPL-2.0-or-later
// The whitelist commands as a user runs them: file contents before and after, both output
// streams and the exit status; the lock protocol against other processes; rmwl never losing the
// list.
#include "harness.h"
#include "rule_cases.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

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

constexpr char bonds_file[] = "/etc/bluetooth/quillond.bonds";
constexpr char bonds_lock_file[] = "/etc/bluetooth/quillond.bonds.swp";

const std::string A = "00:11:22:33:44:55";
const std::string B = "AA:BB:CC:DD:EE:FF";
const std::string C = "0a:1b:2c:3d:4e:5f";
const std::string bad_address = "input address not correct\n";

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

const std::string long_line = std::string(248, ' ') + "address=\"" + A + "\"\n";
// The address starts at byte 250 and so runs across the end of a 255-byte piece.
const std::string address_across_255 =
    "\t" + std::string(240, ' ') + "address=\"" + B + "\"  # the one by the door\n";
const std::string address_at_end_300 = std::string(272, ' ') + "address=\"" + A + "\"\n";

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

    // Reading creates nothing: that stays for the writers.
    {"lswl_missing_file_prints_nothing", std::nullopt, {{{"lswl"}, "", "", 0}}, std::nullopt},
    {"lswl_in_file_order",
     record(B) + record(A) + record(C),
     {{{"lswl"}, B + "\n" + A + "\n" + C + "\n", "", 0}},
     record(B) + record(A) + record(C)},
    {"lswl_reads_address_lines_anywhere",
     hand_edited,
     {{{"lswl"}, A + "\n" + B + "\n" + C + "\n66:77:88:99:AA:BB\n", "", 0}},
     hand_edited},
    // Only a well-formed `address="ADDR"` lists an address: not a short one, not one after
    // blanks around '='. A line is read whole, however long.
    {"lswl_odd_lines",
     "\taddress=\"00:11\"\n\taddress = \"" + A + "\"\n" + long_line,
     {{{"lswl"}, A + "\n", "", 0}},
     "\taddress=\"00:11\"\n\taddress = \"" + A + "\"\n" + long_line},

    // Hand-edited files: what every command makes of them. The comments stay.
    {"comment_with_address_word_outside_record",
     "# address of the kitchen node\n" + record(A),
     {{{"lswl"}, A + "\n", "", 0},
      {{"addwl", B}, "", "", 0},
      {{"rmwl", C}, disconnected(C), "", 0},
      {{"lswl"}, A + "\n" + B + "\n", "", 0}},
     "# address of the kitchen node\n" + record(A) + record(B)},
    {"comment_with_address_word_inside_record",
     "{\n\t# the address of the kitchen node\n\taddress=\"" + A + "\"\n}\n",
     {{{"lswl"}, A + "\n", "", 0},
      {{"addwl", B}, "", "", 0},
      {{"rmwl", C}, disconnected(C), "", 0},
      {{"lswl"}, A + "\n" + B + "\n", "", 0}},
     "{\n\t# the address of the kitchen node\n\taddress=\"" + A + "\"\n}\n" + record(B)},
    {"address_across_byte_255",
     "{\n" + address_across_255 + "}\n",
     {{{"lswl"}, B + "\n", "", 0},
      {{"addwl", "aa:bb:cc:dd:ee:ff"}, "", "", 0},
      {{"rmwl", C}, disconnected(C), "", 0}},
     "{\n" + address_across_255 + "}\n"},
    {"address_at_end_of_300_byte_line",
     "{\n" + address_at_end_300 + "}\n" + record(B),
     {{{"lswl"}, A + "\n" + B + "\n", "", 0},
      {{"addwl", A}, "", "", 0},
      {{"rmwl", B}, disconnected(B), "", 0}},
     "{\n" + address_at_end_300 + "}\n"},
    {"crlf_line_ends",
     "{\r\n\taddress=\"" + A + "\"\r\n}\r\n{\r\n\taddress=\"" + B + "\"\r\n}\r\n",
     {{{"lswl"}, A + "\n" + B + "\n", "", 0},
      {{"addwl", "aa:bb:cc:dd:ee:ff"}, "", "", 0},
      {{"addwl", C}, "", "", 0},
      {{"rmwl", B}, disconnected(B), "", 0},
      {{"lswl"}, A + "\n" + C + "\n", "", 0}},
     "{\r\n\taddress=\"" + A + "\"\r\n}\r\n" + record(C)},

    // Each node it removes is asked to go, once however often it was listed.
    {"clearwl_empties_and_disconnects",
     record(A) + record(B) + record("aa:bb:cc:dd:ee:ff"),
     {{{"clearwl"}, disconnected(A) + disconnected(B), "", 0}},
     ""},
    {"clearwl_keeps_nothing_of_a_hand_edited_file",
     "# lab\n{ address=\"" + C + "\" }\n",
     {{{"clearwl"}, disconnected(C), "", 0}},
     ""},
    {"clearwl_creates_empty", std::nullopt, {{{"clearwl"}, "", "", 0}}, ""},

    {"rmwl_removes",
     record(A) + record(B) + record(C),
     {{{"rmwl", B}, disconnected(B), "", 0}},
     record(A) + record(C)},
    {"rmwl_not_stored_keeps_records",
     record(A) + record(B),
     {{{"rmwl", C}, disconnected(C), "", 0}},
     record(A) + record(B)},
    // Everything but the removed record stays as it was: comments, blank lines, other lines
    // inside records, empty records.
    {"rmwl_hand_edited",
     hand_edited,
     {{{"rmwl", "66:77:88:99:aa:bb"}, disconnected("66:77:88:99:aa:bb"), "", 0}},
     hand_edited.substr(0, hand_edited.size() - record("66:77:88:99:AA:BB").size())},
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
    // Forgetting bonds that were never stored creates no bond file.
    EXPECT_FALSE(harness::exists(bonds_file));
}

INSTANTIATE_TEST_SUITE_P(whitelist, commands, ::testing::ValuesIn(whitelist_cases),
                         harness::case_name());

// Bond file lines of a node, as the daemon stores them.
std::string ltk_line(const std::string &address, const char *type)
{
    return "ltk " + address + " " + type +
           " key-type=3 central=0 size=16 ediv=0x0000 rand=0000000000000000 "
           "value=00112233445566778899aabbccddeeff\n";
}

std::string irk_line(const std::string &address, const char *type)
{
    return "irk " + address + " " + type + " value=ffeeddccbbaa99887766554433221100\n";
}

// A static random address (the two top bits set), as most single-chip nodes have.
const std::string E = "C1:22:33:44:55:66";
// Bonded, and not in the whitelist.
const std::string F = "C2:00:00:00:00:01";

const std::string bonds_of_a = ltk_line(A, "public") + irk_line(A, "public");
const std::string bonds_of_e = ltk_line(E, "random") + irk_line(E, "random");
const std::string bonds_of_f = ltk_line(F, "random");
const std::string bonds_comment = "# the lab's nodes\n";

struct bond_case {
    const char *name;
    std::string whitelist;
    std::optional<std::string> bonds; // nothing: a directory where the bond file belongs
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::string whitelist_after;
    std::optional<std::string> bonds_after;
};

void PrintTo(const bond_case &c, std::ostream *os)
{
    *os << c.name;
}

const bond_case bond_cases[] = {
    // Its keys of every type go, silently; every other line stays as it was.
    {"rmwl_forgets_the_nodes_bond",
     record(A) + record(E),
     bonds_comment + bonds_of_a + bonds_of_e + ltk_line(A, "random"),
     {"rmwl", A},
     disconnected(A),
     "",
     0,
     record(E),
     bonds_comment + bonds_of_e},
    {"rmwl_in_another_case",
     record(E),
     bonds_of_a + bonds_of_e,
     {"rmwl", "c1:22:33:44:55:66"},
     disconnected("c1:22:33:44:55:66"),
     "",
     0,
     "",
     bonds_of_a},
    // The node goes in every case: a node that is not listed loses its bond too.
    {"rmwl_of_a_node_not_listed",
     record(A),
     bonds_of_a + bonds_of_f,
     {"rmwl", F},
     disconnected(F),
     "",
     0,
     record(A),
     bonds_of_a},
    {"rmwl_without_a_bond_leaves_the_file",
     record(A),
     bonds_comment + bonds_of_e,
     {"rmwl", A},
     disconnected(A),
     "",
     0,
     "",
     bonds_comment + bonds_of_e},
    // Every node it listed loses its bond; a bonded node it did not list keeps it.
    {"clearwl_forgets_every_listed_nodes_bond",
     record(A) + record(E) + record("c1:22:33:44:55:66"),
     bonds_of_a + bonds_of_f + bonds_of_e,
     {"clearwl"},
     disconnected(A) + disconnected(E),
     "",
     0,
     "",
     bonds_of_f},
    // A bond that cannot be forgotten fails the command with one line; the whitelist changed and
    // the link is still asked to go.
    {"rmwl_bond_file_unopenable",
     record(A) + record(E),
     std::nullopt,
     {"rmwl", A},
     disconnected(A),
     "Open bond file failed: Is a directory\n",
     1,
     record(E),
     std::nullopt},
    {"clearwl_bond_file_unopenable",
     record(A) + record(E),
     std::nullopt,
     {"clearwl"},
     disconnected(A) + disconnected(E),
     "Open bond file failed: Is a directory\n",
     1,
     "",
     std::nullopt},
};

class forgotten_bonds : public harness::sandboxed, public ::testing::WithParamInterface<bond_case>
{
};

TEST_P(forgotten_bonds, go_with_the_node)
{
    const bond_case &c = GetParam();
    write_file(whitelist_file, c.whitelist);
    if (c.bonds) {
        write_file(bonds_file, *c.bonds);
        ASSERT_EQ(chmod(bonds_file, 0600), 0);
    } else {
        ASSERT_EQ(mkdir(bonds_file, 0700), 0);
    }
    harness::result r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(whitelist_file), c.whitelist_after);
    if (c.bonds_after) {
        EXPECT_EQ(read_file(bonds_file), c.bonds_after);
    }
    EXPECT_FALSE(harness::exists(bonds_lock_file));
}

INSTANTIATE_TEST_SUITE_P(whitelist, forgotten_bonds, ::testing::ValuesIn(bond_cases),
                         harness::case_name());

class one_rule : public harness::sandboxed, public ::testing::WithParamInterface<rule::rule_case>
{
};

std::string lines_of(const std::vector<std::string> &addresses)
{
    std::string text;
    for (const std::string &address : addresses)
        text += address + "\n";
    return text;
}

// lswl lists what addwl finds already there and what rmwl takes out, and rmwl takes out nothing
// else.
TEST_P(one_rule, lswl_addwl_rmwl_agree)
{
    const rule::rule_case &c = GetParam();
    write_file(whitelist_file, c.file);
    harness::result listed = run({"lswl"});
    EXPECT_EQ(listed.out, lines_of(c.listed));
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 0);

    harness::result added = run({"addwl", c.address});
    EXPECT_EQ(added.out, "");
    EXPECT_EQ(added.err, "");
    EXPECT_EQ(added.status, 0);
    const bool newline_first = !c.file.empty() && c.file.back() != '\n';
    EXPECT_EQ(read_file(whitelist_file),
              c.lists_it ? c.file : c.file + (newline_first ? "\n" : "") + record(c.address));

    write_file(whitelist_file, c.file);
    harness::result removed = run({"rmwl", c.address});
    EXPECT_EQ(removed.out, disconnected(c.address));
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(read_file(whitelist_file), c.after_rmwl);
    EXPECT_FALSE(harness::exists(lock_file));
}

INSTANTIATE_TEST_SUITE_P(whitelist, one_rule, ::testing::ValuesIn(rule::rule_cases),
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

// Holds a whole-file write lock on a file, the way a live rmwl holds its lock file and a reader
// the whitelist. Created when missing; the lock goes with the descriptor.
class held_lock
{
  public:
    explicit held_lock(const char *path) : fd_(open(path, O_RDWR | O_CREAT, 0644))
    {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        locked_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &lock) == 0;
    }
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;
    ~held_lock() { release(); }
    bool locked() const { return locked_; }
    void release()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool locked_ = false;
};

// CPU time (user and system, in clock ticks) that a running process has used.
long cpu_ticks(pid_t pid)
{
    std::string stat = read_file(("/proc/" + std::to_string(pid) + "/stat").c_str()).value_or("");
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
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
    {"clearwl", {"clearwl"}, disconnected(A), ""},
};

class record_lock : public harness::sandboxed, public ::testing::WithParamInterface<locked_case>
{
};

// Another process holds the record lock (a reader paused in `lswl | less`): the command waits,
// touching nothing and sleeping between tries, then does its job once the lock is let go.
TEST_P(record_lock, held_by_another_process)
{
    const locked_case &c = GetParam();
    write_file(whitelist_file, record(A));
    held_lock reader(whitelist_file);
    ASSERT_TRUE(reader.locked());

    harness::process p(c.args);
    // Past its start (longer under an emulator), then one second of waiting.
    EXPECT_FALSE(p.ends_within(500ms));
    const long ticks_before = cpu_ticks(p.pid());
    EXPECT_FALSE(p.ends_within(1000ms));
    const long ticks_after = cpu_ticks(p.pid());
    // A second of busy retrying costs up to 100 ticks, still dozens on a crowded machine;
    // sleeping between tries costs next to none.
    EXPECT_LE(ticks_after - ticks_before, 15) << "CPU ticks spent waiting";
    EXPECT_EQ(read_file(whitelist_file), record(A));
    reader.release();
    ASSERT_TRUE(p.ends_within(5s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(whitelist_file), c.after);
}

INSTANTIATE_TEST_SUITE_P(whitelist, record_lock, ::testing::ValuesIn(locked_cases),
                         harness::case_name());

struct holder_case {
    const char *name;
    const char *held;
    std::string message; // after "Waiting for process PID, which "
};

void PrintTo(const holder_case &c, std::ostream *os)
{
    *os << c.name;
}

const holder_case holder_cases[] = {
    {"lock_file", lock_file,
     "is rewriting the white list through /etc/bluetooth/quillond.conf.swp\n"},
    {"record_lock", whitelist_file, "holds the lock of /etc/bluetooth/quillond.conf\n"},
};

class long_wait : public harness::sandboxed, public ::testing::WithParamInterface<holder_case>
{
};

// A writer at work (its lock file, locked) or a reader holds everybody up: after a few seconds
// the waiting command says once whom it waits for, and it goes on as soon as the holder is done.
TEST_P(long_wait, is_announced_once)
{
    const holder_case &c = GetParam();
    write_file(whitelist_file, record(A));
    held_lock holder(c.held);
    ASSERT_TRUE(holder.locked());
    harness::process p({"lswl"});
    EXPECT_FALSE(p.ends_within(4500ms));
    if (c.held == std::string(lock_file))
        std::remove(lock_file);
    holder.release();
    // Generous for a loaded machine; catches a wait that never ends or polls slowly.
    ASSERT_TRUE(p.ends_within(2s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, A + "\n");
    EXPECT_EQ(r.err, "Waiting for process " + std::to_string(getpid()) + ", which " + c.message);
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(whitelist, long_wait, ::testing::ValuesIn(holder_cases),
                         harness::case_name());

// The pause shim's controls: where it stops quillond and how.
class shim_dir
{
  public:
    explicit shim_dir(const std::string &name) : path_(harness::scratch_dir() + "/shim-" + name)
    {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directory(path_);
    }
    std::vector<std::string> env(const std::string &at) const
    {
        return {"LD_PRELOAD=" + harness::preload(PAUSE_SHIM), "QUILLON_SHIM_AT=" + at,
                "QUILLON_SHIM_DIR=" + path_};
    }
    // True once the process has reached the chosen call.
    bool reached() const
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!harness::exists((path_ + "/paused").c_str())) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void resume() const { write_file((path_ + "/resume").c_str(), ""); }

  private:
    std::string path_;
};

std::vector<std::string> killed_at(const std::string &at)
{
    return {"LD_PRELOAD=" + harness::preload(PAUSE_SHIM), "QUILLON_SHIM_AT=" + at,
            "QUILLON_SHIM_DO=kill"};
}

struct race_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string after;
};

void PrintTo(const race_case &c, std::ostream *os)
{
    *os << c.name;
}

// Each command opens the list, then is held just before its lock request while `rmwl A` runs
// from start to end and renames a new list over the name.
const race_case race_cases[] = {
    {"addwl", {"addwl", C}, "", record(B) + record(C)},
    {"rmwl", {"rmwl", B}, disconnected(B), ""},
    {"lswl", {"lswl"}, B + "\n", record(B)},
};

class renamed_meanwhile : public harness::sandboxed, public ::testing::WithParamInterface<race_case>
{
};

// Both changes stand and both commands succeed: the held command works on the file that has the
// name when it gets its lock, not on the one it opened.
TEST_P(renamed_meanwhile, both_changes_stand)
{
    const race_case &c = GetParam();
    write_file(whitelist_file, record(A) + record(B));
    shim_dir shim("race");
    harness::process held(c.args, shim.env("setlk:1"));
    ASSERT_TRUE(shim.reached());
    harness::result other = run({"rmwl", A});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(read_file(whitelist_file), record(B));
    shim.resume();
    ASSERT_TRUE(held.ends_within(5s));
    harness::result r = held.finish();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(whitelist_file), c.after);
    EXPECT_FALSE(harness::exists(lock_file));
}

INSTANTIATE_TEST_SUITE_P(whitelist, renamed_meanwhile, ::testing::ValuesIn(race_cases),
                         harness::case_name());

// clearwl has passed its wait for the lock file when an rmwl starts and gets as far as its
// rename: the list must end empty, not with the rmwl's copy renamed over the cleared file.
TEST_F(whitelist_file_tests, clearwl_against_rmwl_at_work_ends_empty)
{
    write_file(whitelist_file, record(A) + record(B) + record(C));
    shim_dir clear_shim("clear");
    shim_dir remove_shim("remove");
    harness::process clear({"clearwl"}, clear_shim.env("open:1"));
    ASSERT_TRUE(clear_shim.reached());
    harness::process remove({"rmwl", A}, remove_shim.env("rename"));
    ASSERT_TRUE(remove_shim.reached());
    clear_shim.resume();
    // The rmwl holds the list's lock: clearwl waits for it instead of emptying the file now.
    EXPECT_FALSE(clear.ends_within(300ms));
    EXPECT_EQ(read_file(whitelist_file), record(A) + record(B) + record(C));
    remove_shim.resume();
    ASSERT_TRUE(remove.ends_within(5s));
    ASSERT_TRUE(clear.ends_within(5s));
    EXPECT_EQ(remove.finish().status, 0);
    harness::result r = clear.finish();
    // It cleared the list that the rmwl left.
    EXPECT_EQ(r.out, disconnected(B) + disconnected(C));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(whitelist_file), "");
    EXPECT_FALSE(harness::exists(lock_file));
}

struct after_crash_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string after;
};

void PrintTo(const after_crash_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::string D = "66:77:88:99:AA:BB";

const after_crash_case after_crash_cases[] = {
    {"lswl", {"lswl"}, A + "\n" + B + "\n" + C + "\n", record(A) + record(B) + record(C)},
    {"addwl", {"addwl", D}, "", record(A) + record(B) + record(C) + record(D)},
    {"rmwl", {"rmwl", B}, disconnected(B), record(A) + record(C)},
    {"clearwl", {"clearwl"}, disconnected(A) + disconnected(B) + disconnected(C), ""},
};

// Where the crash stops rmwl: right after creating its lock file (before locking it), or with
// its copy complete just before the rename.
const char *const crash_points[] = {"setlk:2", "rename"};

class left_lock_file
    : public harness::sandboxed,
      public ::testing::WithParamInterface<std::tuple<const char *, after_crash_case>>
{
};

// A lock file whose rmwl was killed is recovered: the next command finishes at once on the old
// list, and no lock file is left.
TEST_P(left_lock_file, next_command_recovers)
{
    const auto &[crash_point, c] = GetParam();
    const std::string before = record(A) + record(B) + record(C);
    write_file(whitelist_file, before);
    harness::result killed = run({"rmwl", C}, killed_at(crash_point));
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_TRUE(harness::exists(lock_file));
    EXPECT_EQ(read_file(whitelist_file), before);

    harness::process p(c.args);
    ASSERT_TRUE(p.ends_within(2s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(whitelist_file), c.after);
    EXPECT_FALSE(harness::exists(lock_file));
}

INSTANTIATE_TEST_SUITE_P(whitelist, left_lock_file,
                         ::testing::Combine(::testing::ValuesIn(crash_points),
                                            ::testing::ValuesIn(after_crash_cases)),
                         [](const auto &param) {
                             std::string point = std::get<0>(param.param);
                             point = point.substr(0, point.find(':'));
                             return "killed_before_" + point + "_then_" +
                                    std::get<1>(param.param).name;
                         });

struct identity_case {
    const char *name;
    bool through_link; // the whitelist is a symbolic link to a file on another file system
};

void PrintTo(const identity_case &c, std::ostream *os)
{
    *os << c.name;
}

class kept_identity : public harness::sandboxed, public ::testing::WithParamInterface<identity_case>
{
};

// The new list replaces the old one where it lives and as what it was: a link stays a link to
// the same target, the file keeps its owner and its private mode.
TEST_P(kept_identity, rmwl_keeps_owner_mode_and_link)
{
    const identity_case &c = GetParam();
    const std::string target =
        c.through_link ? harness::scratch_dir() + "/kept-whitelist" : whitelist_file;
    std::remove(target.c_str());
    write_file(target.c_str(), record(A) + record(B));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
    if (c.through_link) {
        ASSERT_EQ(symlink(target.c_str(), whitelist_file), 0);
    }

    harness::result r = run({"rmwl", A});
    EXPECT_EQ(r.out, disconnected(A));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    struct stat name {
    };
    ASSERT_EQ(lstat(whitelist_file, &name), 0);
    EXPECT_EQ(S_ISLNK(name.st_mode), c.through_link);
    if (c.through_link) {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(whitelist_file, error), target);
    }
    struct stat file {
    };
    ASSERT_EQ(stat(target.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, 1234u);
    EXPECT_EQ(file.st_gid, 5678u);
    EXPECT_EQ(read_file(target.c_str()), record(B));
    EXPECT_FALSE(harness::exists(lock_file));
    EXPECT_FALSE(harness::exists((target + ".swp").c_str()));
}

INSTANTIATE_TEST_SUITE_P(whitelist, kept_identity,
                         ::testing::Values(identity_case{"regular_file", false},
                                           identity_case{"symbolic_link", true}),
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

// The file has room for part of a record only: what reached the file goes again, and nothing is
// listed that was not added.
TEST_F(whitelist_file_tests, addwl_without_room_for_the_whole_record_leaves_the_file)
{
    harness::reset("mode=0755,size=8k");
    // The list ends 31 bytes before the end of its first page: the new record's address line
    // fits, its closing line needs a page that the file system no longer has.
    const std::size_t room = 31;
    const std::string before =
        std::string(4096 - room - 1 - record(A).size(), '#') + "\n" + record(A);
    write_file(whitelist_file, before);
    fill_file_system();
    harness::result r = run({"addwl", B});
    EXPECT_EQ(r.err, "Write config failed: No space left on device\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(whitelist_file), before);
    EXPECT_EQ(run({"lswl"}).out, A + "\n");
}

struct read_only_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const read_only_case &c, std::ostream *os)
{
    *os << c.name;
}

const read_only_case read_only_cases[] = {
    {"lswl", {"lswl"}, A + "\n" + B + "\n", "", 0},
    {"addwl", {"addwl", C}, "", "Open config failed: Read-only file system\n", 1},
    {"rmwl", {"rmwl", A}, disconnected(A), "Open config failed: Read-only file system\n", 1},
    {"clearwl", {"clearwl"}, "", "Open config failed: Read-only file system\n", 1},
};

class read_only : public harness::sandboxed, public ::testing::WithParamInterface<read_only_case>
{
};

// The whitelist bind-mounted read-only (a read-only overlay, or a user who may only read it):
// reading needs no write access; the writers fail without touching it.
TEST_P(read_only, mount)
{
    const read_only_case &c = GetParam();
    const std::string content = record(A) + record(B);
    write_file(whitelist_file, content);
    ASSERT_EQ(mount(whitelist_file, whitelist_file, nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, whitelist_file, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);
    harness::result r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    umount2(whitelist_file, MNT_DETACH);
    EXPECT_EQ(read_file(whitelist_file), content);
}

INSTANTIATE_TEST_SUITE_P(whitelist, read_only, ::testing::ValuesIn(read_only_cases),
                         harness::case_name());

// A dead writer's lock file on a read-only file system cannot be removed: lswl reads past it.
TEST_F(whitelist_file_tests, lswl_reads_past_a_dead_lock_file_it_cannot_remove)
{
    write_file(whitelist_file, record(A));
    write_file(lock_file, "{\n");
    ASSERT_EQ(mount(nullptr, "/etc/bluetooth", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    harness::process p({"lswl"});
    ASSERT_TRUE(p.ends_within(2s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, A + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Holds a whole-file read lock, the way a reader does while it reads.
class held_read_lock
{
  public:
    explicit held_read_lock(const char *path) : fd_(open(path, O_RDONLY))
    {
        struct flock lock = {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        locked_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &lock) == 0;
    }
    held_read_lock(const held_read_lock &) = delete;
    held_read_lock &operator=(const held_read_lock &) = delete;
    ~held_read_lock() { release(); }
    bool locked() const { return locked_; }
    void release()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool locked_ = false;
};

// Readers share the file: a reader at work holds up no other reader, only the writers.
TEST_P(record_lock, read_lock_held_by_another_process)
{
    const locked_case &c = GetParam();
    write_file(whitelist_file, record(A));
    held_read_lock reader(whitelist_file);
    ASSERT_TRUE(reader.locked());
    harness::process p(c.args);
    if (c.args[0] != "lswl") {
        EXPECT_FALSE(p.ends_within(500ms));
        EXPECT_EQ(read_file(whitelist_file), record(A));
        reader.release();
    }
    ASSERT_TRUE(p.ends_within(5s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(whitelist_file), c.after);
}

// A long list read by a slow reader (`quillond lswl | less`): lswl lets the lock go before it
// writes, so a writer is not held up while its output waits to be read.
TEST_F(whitelist_file_tests, slow_reader_of_lswl_holds_up_no_writer)
{
    std::string list;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        char address[18];
        std::snprintf(address, sizeof address, "00:00:00:00:%02X:%02X", i >> 8, i & 0xFF);
        list += record(address);
        expected += std::string(address) + "\n";
    }
    write_file(whitelist_file, list);
    // Nobody reads the listing yet: 90 KB fill the pipe and lswl waits in its writes.
    harness::process reader({"lswl"});
    EXPECT_FALSE(reader.ends_within(500ms)) << "the listing fitted into the pipe";
    harness::process writer({"addwl", A});
    EXPECT_TRUE(writer.ends_within(5s)) << "addwl waited for the reader of lswl";
    // The listing is read now; a writer that waited for it goes on after it.
    harness::result r = reader.finish();
    EXPECT_EQ(writer.finish().status, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(read_file(whitelist_file), list + record(A));
}

// Another process holds the bond file (the daemon storing keys): rmwl waits for it after it has
// let the whitelist go, so that nobody who reads the whitelist waits meanwhile, and then
// forgets the node's bond.
TEST_F(whitelist_file_tests, rmwl_waits_for_the_bond_file_holding_nothing_else)
{
    write_file(whitelist_file, record(A) + record(E));
    write_file(bonds_file, bonds_of_a + bonds_of_e);
    ASSERT_EQ(chmod(bonds_file, 0600), 0);
    held_lock daemon(bonds_file);
    ASSERT_TRUE(daemon.locked());
    harness::process p({"rmwl", A});
    EXPECT_FALSE(p.ends_within(700ms));
    harness::process reader({"lswl"});
    EXPECT_TRUE(reader.ends_within(5s)) << "lswl waited for an rmwl that waits for the bonds";
    EXPECT_EQ(reader.finish().out, E + "\n");
    EXPECT_EQ(read_file(bonds_file), bonds_of_a + bonds_of_e);
    daemon.release();
    ASSERT_TRUE(p.ends_within(5s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, disconnected(A));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(bonds_file), bonds_of_e);
}

} // namespace

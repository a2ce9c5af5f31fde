// SPDX-License-Identifier: GPL-2.0-or-later
// The bond file's text: what each line gives, what counts as damage, and that the writer's text
// reads back as the records it was made of.
#include "whitelist/bonds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// Checks the bond file's parser and writer against each other and against texts and records
// written out by hand. The format and parse helpers wrap bonds_format and bonds_parse, so that a
// test deals in whole strings and vectors. Two tables feed the parameterised tests, one of texts
// that must read without damage and one of lines that must each be refused. The later tests send
// records through the writer and back, compare the result with bond_record_valid, and fill a
// bond_list far past a handful of entries.
std::string format(const std::vector<bond_record> &records)
{
    std::string text;
    bonds_format(
        records,
        [](std::string_view piece, void *user_data) {
            // The writer hands its text over in pieces, so each one is appended; an assignment
            // would keep just the last.
            static_cast<std::string *>(user_data)->append(piece);
        },
        &text);
    return text;
}

// Passes the parser's return value, its count of damaged lines, out through damaged. The records
// are copied into a vector because the list dies when this returns.
std::vector<bond_record> parse(const std::string &text, std::size_t &damaged)
{
    bond_list list;
    damaged = bonds_parse(text, list);
    return {list.records().begin(), list.records().end()};
}

// Gives a record as its own line of the file, for failure messages. The line ends in a newline,
// which is why the messages put nothing between one record and the next word.
std::string describe(const bond_record &r)
{
    return format({r});
}

// The three lines of a node as the kernel hands its keys over, and their records.
const std::string sc_ltk = "ltk 00:AA:01:01:00:01 public key-type=3 central=0 size=16 "
                           "ediv=0x0000 rand=0000000000000000 "
                           "value=00112233445566778899aabbccddeeff\n";
// Nearly every byte here differs from its neighbour, so a swapped order shows: ediv=0x1a2b must
// become the number 0x1a2b, while rand must become the bytes 01, 02, up to 08 as they stand.
const std::string legacy_ltk = "ltk C0:11:22:33:44:55 random key-type=1 central=1 size=7 "
                               "ediv=0x1a2b rand=0102030405060708 "
                               "value=0f0e0d0c0b0a09080706050403020100\n";
const std::string irk = "irk C0:11:22:33:44:55 random value=ffeeddccbbaa99887766554433221100\n";

// Must stay equal to sc_ltk, field by field. ediv and rand are not set here, so the comparison
// with the zeros in the text relies on bond_record starting them at zero.
bond_record sc_ltk_record()
{
    bond_record r;
    r.kind = bond_kind::ltk;
    // Least significant byte first, the reverse of the text: 00:AA:01:01:00:01 is stored as 01 00
    // 01 01 AA 00.
    const uint8_t address[] = {0x01, 0x00, 0x01, 0x01, 0xAA, 0x00};
    std::copy(std::begin(address), std::end(address), r.address);
    r.type = address_type::le_public;
    r.key_type = 3;
    r.central = 0;
    r.encryption_size = 16;
    // Gives 00, 11, 22 and so on; the last is 15 * 0x11 = 0xFF, which still fits a byte.
    for (uint8_t i = 0; i < 16; ++i)
        r.value[i] = static_cast<uint8_t>(i * 0x11);
    return r;
}

// C0:11:22:33:44:55 in stored order. The last byte is the most significant; 0xC0 has its two top
// bits set, which marks a static random address, the kind of random address that counts as an
// identity.
const uint8_t static_random[] = {0x55, 0x44, 0x33, 0x22, 0x11, 0xC0};

bond_record legacy_ltk_record()
{
    bond_record r;
    r.kind = bond_kind::ltk;
    std::copy(std::begin(static_random), std::end(static_random), r.address);
    r.type = address_type::le_random;
    r.key_type = 1;
    r.central = 1;
    r.encryption_size = 7;
    r.ediv = 0x1a2b;
    for (uint8_t i = 0; i < 8; ++i)
        r.rand[i] = static_cast<uint8_t>(i + 1);
    for (uint8_t i = 0; i < 16; ++i)
        r.value[i] = static_cast<uint8_t>(15 - i);
    return r;
}

// Leaves the ltk fields at their defaults, as an irk line has no text for them. The value counts
// down from 0xFF to 0xFF - 15 * 0x11 = 0, the mirror of sc_ltk's.
bond_record irk_record()
{
    bond_record r;
    r.kind = bond_kind::irk;
    std::copy(std::begin(static_random), std::end(static_random), r.address);
    r.type = address_type::le_random;
    for (uint8_t i = 0; i < 16; ++i)
        r.value[i] = static_cast<uint8_t>(0xFF - i * 0x11);
    return r;
}

struct text_case {
    const char *name;
    std::string text;
    // In the order of their lines in the text, as the test compares by index.
    std::vector<bond_record> records;
    std::size_t damaged;
};

// Found by GoogleTest through the argument's type; it keeps failure output to the case's name
// instead of a dump of the whole struct, which for huge_comment holds a megabyte of text.
void PrintTo(const text_case &c, std::ostream *os)
{
    *os << c.name;
}

// 32 hex digits for 16 bytes, the same value as in sc_ltk. It has to be defined above the tables
// that build their strings from it, since objects in one source file are initialised in order of
// definition.
const std::string value32 = "00112233445566778899aabbccddeeff";

const std::vector<text_case> good_cases = {
    {"ltk_secure_connections", sc_ltk, {sc_ltk_record()}, 0},
    // The address's text is most significant first, its bytes least significant first; rand
    // and value are the wire's bytes in their order, ediv a number.
    {"ltk_legacy_byte_order", legacy_ltk, {legacy_ltk_record()}, 0},
    {"irk", irk, {irk_record()}, 0},
    {"one_node_three_lines",
     legacy_ltk + irk + sc_ltk,
     {legacy_ltk_record(), irk_record(), sc_ltk_record()},
     0},
    {"hex_either_case",
     "ltk 00:aa:01:01:00:01 public key-type=3 central=0 size=16 ediv=0x0000 "
     "rand=0000000000000000 value=00112233445566778899AABBCCDDEEFF\n",
     {sc_ltk_record()},
     0},
    {"fields_in_any_order_and_blanks_around",
     "  \tltk   00:AA:01:01:00:01\tpublic value=" + value32 +
         "   rand=0000000000000000 ediv=0x0000 size=16 central=0 key-type=3 \t\n",
     {sc_ltk_record()},
     0},
    {"comments_and_blank_lines",
     "# quillond's bonds\n\n   \n\t# ltk 00:AA:01:01:00:01 public (an old node)\n" + irk + "#\n",
     {irk_record()},
     0},
    {"crlf_line_ends",
     "# bonds\r\n" + sc_ltk.substr(0, sc_ltk.size() - 1) + "\r\n\r\n",
     {sc_ltk_record()},
     0},
    {"no_final_newline", irk.substr(0, irk.size() - 1), {irk_record()}, 0},
    {"empty", "", {}, 0},
    // A comment is a whole line; a huge one is read past like a short one.
    {"huge_comment", "#" + std::string(1 << 20, 'x') + "\n" + irk, {irk_record()}, 0},
};

class bonds_text : public testing::TestWithParam<text_case>
{
};

TEST_P(bonds_text, gives_its_records)
{
    const text_case &c = GetParam();
    // A start value that no case expects; parse overwrites it.
    std::size_t damaged = 99;
    const std::vector<bond_record> records = parse(c.text, damaged);
    EXPECT_EQ(damaged, c.damaged);
    // Stops the test on a wrong count, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(records.size(), c.records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i], c.records[i])
            << "got " << describe(records[i]) << "expected " << describe(c.records[i]);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which binds the name of every row added to the table.
INSTANTIATE_TEST_SUITE_P(good, bonds_text, testing::ValuesIn(good_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

struct damage_case {
    const char *name;
    std::string line; // without its newline
};

void PrintTo(const damage_case &c, std::ostream *os)
{
    *os << c.name;
}

// The heads end in a blank and the tail in a complete value, so a case can put its one defect
// between or after them and leave the rest of the line good.
const std::string irk_head = "irk C0:11:22:33:44:55 random ";
const std::string ltk_head = "ltk 00:AA:01:01:00:01 public ";
const std::string ltk_tail = "ediv=0x0000 rand=0000000000000000 value=" + value32;

// Each row must count as exactly one damaged line, so none may hold a newline. The numeric rows
// sit just outside the ranges: key-type 0 to 4, central 0 or 1, size 7 to 16. Form counts as well
// as value: size=0016 is refused although it amounts to 16. The NUL is added as std::string(1,
// '\0'), because a literal "\0" appended as a C string would add nothing.
const damage_case damage_cases[] = {
    {"unknown_kind", "csrk C0:11:22:33:44:55 random value=" + value32},
    {"kind_in_capitals", "IRK C0:11:22:33:44:55 random value=" + value32},
    {"kind_alone", "ltk"},
    {"short_address", "irk C0:11:22:33:44 random value=" + value32},
    {"address_with_dashes", "irk C0-11-22-33-44-55 random value=" + value32},
    {"address_not_hex", "irk C0:11:22:33:44:5G random value=" + value32},
    {"unknown_type", "irk C0:11:22:33:44:55 static value=" + value32},
    {"type_missing", "irk C0:11:22:33:44:55 value=" + value32},
    // Not an identity address: Linux 6.12 refuses the whole load for one such IRK.
    {"random_not_static", "irk 40:11:22:33:44:55 random value=" + value32},
    {"field_missing", ltk_head + "key-type=3 central=0 size=16 ediv=0x0000 value=" + value32},
    {"irk_without_value", irk_head},
    {"field_repeated", irk_head + "value=" + value32 + " value=" + value32},
    {"unknown_field", irk_head + "value=" + value32 + " flags=1"},
    {"ltk_field_in_an_irk", irk_head + "size=16 value=" + value32},
    {"word_without_equals", irk_head + "value " + value32},
    {"empty_value", irk_head + "value="},
    {"field_name_in_capitals", irk_head + "VALUE=" + value32},
    {"value_31_digits", irk_head + "value=" + value32.substr(1)},
    {"value_33_digits", irk_head + "value=" + value32 + "0"},
    {"value_not_hex", irk_head + "value=g0112233445566778899aabbccddeeff"},
    {"rand_14_digits", ltk_head +
                           "key-type=3 central=0 size=16 ediv=0x0000 "
                           "rand=00000000000000 value=" +
                           value32},
    {"key_type_5", ltk_head + "key-type=5 central=0 size=16 " + ltk_tail},
    {"key_type_garbled", ltk_head + "key-type=x central=0 size=16 " + ltk_tail},
    {"key_type_negative", ltk_head + "key-type=-1 central=0 size=16 " + ltk_tail},
    {"central_2", ltk_head + "key-type=3 central=2 size=16 " + ltk_tail},
    {"size_6", ltk_head + "key-type=3 central=0 size=6 " + ltk_tail},
    {"size_17", ltk_head + "key-type=3 central=0 size=17 " + ltk_tail},
    {"size_four_digits", ltk_head + "key-type=3 central=0 size=0016 " + ltk_tail},
    {"size_empty", ltk_head + "key-type=3 central=0 size= " + ltk_tail},
    {"ediv_without_0x", ltk_head +
                            "key-type=3 central=0 size=16 ediv=0000 "
                            "rand=0000000000000000 value=" +
                            value32},
    {"ediv_three_digits", ltk_head +
                              "key-type=3 central=0 size=16 ediv=0x000 "
                              "rand=0000000000000000 value=" +
                              value32},
    // A comment stands on a line of its own.
    {"comment_after_a_record", irk_head + "value=" + value32 + " # the kitchen node"},
    {"nul_in_the_line", irk_head + "value=" + value32 + std::string(1, '\0')},
    {"huge_line", std::string(1 << 20, 'x')},
    {"huge_record", irk_head + "value=" + std::string(1 << 20, 'a')},
};

class bonds_damage : public testing::TestWithParam<damage_case>
{
};

// The damaged line is skipped and counted; the good records around it, whatever their line
// ends, are kept.
TEST_P(bonds_damage, is_skipped_and_counted)
{
    const damage_case &c = GetParam();
    for (const char *end : {"\n", "\r\n"}) {
        SCOPED_TRACE(end[0] == '\r' ? "crlf" : "lf");
        std::size_t damaged = 0;
        // The bad line stands between two good ones, so the parser must both keep what it had read
        // and find the start of the next line. Only the bad line's ending varies.
        const std::vector<bond_record> records = parse(sc_ltk + c.line + end + irk, damaged);
        EXPECT_EQ(damaged, 1u);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], sc_ltk_record());
        EXPECT_EQ(records[1], irk_record());
    }
}

INSTANTIATE_TEST_SUITE_P(damage, bonds_damage, testing::ValuesIn(damage_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Every damaged line counts once, in a file that holds them all.
TEST(bonds_damage_count, counts_each_line)
{
    // Good records stand first and last, with a comment and a blank line after each damaged one;
    // neither of those may add to the count.
    std::string text = irk;
    for (const damage_case &c : damage_cases)
        text += c.line + "\n# a comment\n\n";
    std::size_t damaged = 0;
    const std::vector<bond_record> records = parse(text + legacy_ltk, damaged);
    EXPECT_EQ(damaged, std::size(damage_cases));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], irk_record());
    EXPECT_EQ(records[1], legacy_ltk_record());
}

// The writer's text is the file's own form, and reads back as the records it was made of: every
// field at both ends of its range.
TEST(bonds_round_trip, format_then_parse)
{
    EXPECT_EQ(format({sc_ltk_record(), legacy_ltk_record(), irk_record()}),
              sc_ltk + legacy_ltk + irk);

    // The loops make 5 key types * 2 roles * 2 sizes = 20 records, and the two irks below bring
    // the list to 22.
    std::vector<bond_record> records;
    for (uint8_t key_type = 0; key_type <= 4; ++key_type) {
        for (uint8_t central = 0; central <= 1; ++central) {
            for (uint8_t size : {uint8_t{7}, uint8_t{16}}) {
                bond_record r = legacy_ltk_record();
                r.key_type = key_type;
                r.central = central;
                r.encryption_size = size;
                // Odd key types take the highest ediv and even ones the lowest, so both ends occur
                // without another loop.
                r.ediv = key_type % 2 ? 0xFFFF : 0;
                for (uint8_t &b : r.rand)
                    b = static_cast<uint8_t>(0xF0 | key_type);
                // The address's top byte stays 0xC0, which is valid under either type.
                r.type = central ? address_type::le_public : address_type::le_random;
                // The shift binds tighter than the or, so key type 4 with central 1 gives 9. The
                // two sizes share an address, so the parser must also keep records whose address
                // and type are equal.
                r.address[0] = static_cast<uint8_t>(key_type << 1 | central);
                records.push_back(r);
            }
        }
    }
    // The lowest address, all zeros, is valid only as a public one: as a random address its top
    // bits would not be 11.
    bond_record public_irk = irk_record();
    public_irk.type = address_type::le_public;
    std::fill(std::begin(public_irk.address), std::end(public_irk.address), 0);
    records.push_back(public_irk);
    bond_record top_irk = irk_record();
    std::fill(std::begin(top_irk.address), std::end(top_irk.address), 0xFF);
    std::fill(std::begin(top_irk.value), std::end(top_irk.value), 0xFF);
    records.push_back(top_irk);

    // Checked before the round trip, so that an out-of-range record is reported as such and not as
    // a parser failure.
    for (const bond_record &r : records)
        ASSERT_TRUE(bond_record_valid(r)) << describe(r);
    std::size_t damaged = 99;
    EXPECT_EQ(parse(format(records), damaged), records);
    EXPECT_EQ(damaged, 0u);
}

struct validity_case {
    const char *name;
    bond_record record;
    bool valid;
};

// Works on its own copy, so each row starts from a good record and differs in one field. The
// lambdas convert to the plain function pointer only as long as they capture nothing.
bond_record changed(bond_record r, void (*change)(bond_record &))
{
    change(r);
    return r;
}

// What the file may hold is what the kernel takes back: a store checks it before it writes.
TEST(bonds_validity, ranges_and_identity_addresses)
{
    // The random rows turn on the two top bits of address[5], the most significant byte: 0x40 is
    // 01 (resolvable) and 0x3F is 00 (non-resolvable), both refused, while 0xC0 is 11. For a
    // public address the same 0x40 is fine.
    const validity_case cases[] = {
        {"sc_ltk", sc_ltk_record(), true},
        {"legacy_ltk", legacy_ltk_record(), true},
        {"irk", irk_record(), true},
        {"key_type_5", changed(sc_ltk_record(), [](bond_record &r) { r.key_type = 5; }), false},
        {"central_2", changed(sc_ltk_record(), [](bond_record &r) { r.central = 2; }), false},
        {"size_6", changed(sc_ltk_record(), [](bond_record &r) { r.encryption_size = 6; }), false},
        {"size_17", changed(sc_ltk_record(), [](bond_record &r) { r.encryption_size = 17; }),
         false},
        {"resolvable_random", changed(irk_record(), [](bond_record &r) { r.address[5] = 0x40; }),
         false},
        {"non_resolvable_random",
         changed(legacy_ltk_record(), [](bond_record &r) { r.address[5] = 0x3F; }), false},
        {"public_with_any_top_bits",
         changed(sc_ltk_record(), [](bond_record &r) { r.address[5] = 0x40; }), true},
        // An irk carries no ltk fields: whatever they hold does not count.
        {"irk_ignores_ltk_fields",
         changed(irk_record(), [](bond_record &r) { r.encryption_size = 0; }), true},
    };
    for (const validity_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bond_record_valid(c.record), c.valid);
        // What is not valid does not read back.
        std::size_t damaged = 0;
        // The writer is expected to write an invalid record out as one line all the same, which
        // the parser then counts as damaged. Refusing such a record is left to whoever calls
        // bond_record_valid first.
        const std::vector<bond_record> back = parse(format({c.record}), damaged);
        EXPECT_EQ(damaged, c.valid ? 0u : 1u);
        EXPECT_EQ(back.size(), c.valid ? 1u : 0u);
    }
}

// The list grows past its first allocation and keeps the records in order.
TEST(bond_list, keeps_many_records_in_order)
{
    bond_list list;
    EXPECT_TRUE(list.empty());
    for (unsigned i = 0; i < 1000; ++i) {
        bond_record r = irk_record();
        // The index is split over two bytes, as 1000 values do not fit in one: 999 is 0x3E7,
        // stored as E7 then 03, and the check below puts it together again as 0xE7 | 0x300.
        r.value[0] = static_cast<uint8_t>(i);
        r.value[1] = static_cast<uint8_t>(i >> 8);
        list.add(r);
    }
    ASSERT_EQ(list.size(), 1000u);
    for (unsigned i = 0; i < 1000; ++i)
        ASSERT_EQ(list.records()[i].value[0] | list.records()[i].value[1] << 8,
                  static_cast<int>(i));
    list.clear();
    EXPECT_TRUE(list.empty());
}

} // namespace

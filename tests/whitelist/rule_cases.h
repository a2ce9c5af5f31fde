// SPDX-License-Identifier: GPL-2.0-or-later
// Whitelist files as an administrator edits them, and what each user of the file must make of
// them: lswl, addwl's "already there", rmwl, and the daemon's lookup all follow one rule.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace rule
{

inline std::string record(const std::string &address)
{
    return "{\n\taddress=\"" + address + "\"\n}\n";
}

struct rule_case {
    const char *name;
    std::string file;
    std::vector<std::string> listed; // what lswl prints, in order
    std::string address;             // asked about: addwl, rmwl, the lookup
    bool lists_it;                   // addwl adds nothing, the lookup finds it
    std::string after_rmwl;          // the file after rmwl of the address
};

inline void PrintTo(const rule_case &c, std::ostream *os)
{
    *os << c.name;
}

inline const std::string A = "00:11:22:33:44:55";
inline const std::string B = "AA:BB:CC:DD:EE:FF";
inline const std::string C = "0a:1b:2c:3d:4e:5f";

// A line of its own, a record as addwl writes it, a one-line record.
inline const std::string mixed = "address=\"33:33:33:33:33:33\"\n" + record("44:44:44:44:44:44") +
                                 "{ address=\"11:11:11:11:11:11\" }\n";
inline const std::vector<std::string> mixed_listed = {"33:33:33:33:33:33", "44:44:44:44:44:44",
                                                      "11:11:11:11:11:11"};
inline const std::string notes =
    "# nodes in the lab\n\n" + record(A) + "option foo 'bar'\n" + "\n# end\n";

inline const std::vector<rule_case> rule_cases = {
    {"record_among_other_forms", mixed, mixed_listed, "44:44:44:44:44:44", true,
     "address=\"33:33:33:33:33:33\"\n{ address=\"11:11:11:11:11:11\" }\n"},
    {"line_of_its_own", mixed, mixed_listed, "33:33:33:33:33:33", true,
     record("44:44:44:44:44:44") + "{ address=\"11:11:11:11:11:11\" }\n"},
    {"one_line_record", mixed, mixed_listed, "11:11:11:11:11:11", true,
     "address=\"33:33:33:33:33:33\"\n" + record("44:44:44:44:44:44")},
    {"not_stored_changes_nothing", mixed, mixed_listed, A, false, mixed},
    // Comments, blank lines and lines of no meaning here stay, byte for byte.
    {"comments_and_unknown_lines_stay",
     notes,
     {A},
     A,
     true,
     "# nodes in the lab\n\noption foo 'bar'\n\n# end\n"},
    // Commented out is banned, however the comment is indented.
    {"commented_out_record_line",
     "{\n#\taddress=\"" + B + "\"\n}\n" + record(A),
     {A},
     B,
     false,
     "{\n#\taddress=\"" + B + "\"\n}\n" + record(A)},
    {"indented_comment",
     "  \t# address=\"" + B + "\"\n",
     {},
     B,
     false,
     "  \t# address=\"" + B + "\"\n"},
    {"quoted_address_in_comment",
     "# banned: \"" + B + "\"\n",
     {},
     B,
     false,
     "# banned: \"" + B + "\"\n"},
    // Only the word address names one.
    {"other_key", "x=\"" + B + "\"\n", {}, B, false, "x=\"" + B + "\"\n"},
    {"longer_word", "\tmac_address=\"" + B + "\"\n", {}, B, false, "\tmac_address=\"" + B + "\"\n"},
    {"blanks_around_equals",
     "\taddress = \"" + B + "\"\n",
     {},
     B,
     false,
     "\taddress = \"" + B + "\"\n"},
    {"no_closing_quote", "\taddress=\"" + B + "\n", {}, B, false, "\taddress=\"" + B + "\n"},
    {"short_address",
     "\taddress=\"AA:BB:CC:DD:EE:F\"\n",
     {},
     "AA:BB:CC:DD:EE:F0",
     false,
     "\taddress=\"AA:BB:CC:DD:EE:F\"\n"},
    // Wherever it stands in the line, and as often as it stands there.
    {"after_another_field",
     "name=\"n1\" address=\"CC:CC:CC:CC:CC:CC\"\n" + record(A),
     {"CC:CC:CC:CC:CC:CC", A},
     "CC:CC:CC:CC:CC:CC",
     true,
     record(A)},
    {"two_on_one_line",
     "{ address=\"" + A + "\" } { address=\"" + B + "\" }\n",
     {A, B},
     A,
     true,
     "{  } { address=\"" + B + "\" }\n"},
    // What stands left and right of the cut makes the address once more: cut again.
    {"cut_that_makes_the_address_again",
     "address=\"address=\"" + A + "\"" + A + "\" address=\"" + B + "\"\n",
     {A, B},
     A,
     true,
     " address=\"" + B + "\"\n"},
    // A # later in the line starts no comment.
    {"hash_later_in_line",
     "address=\"" + A + "\" # was address=\"" + B + "\"\n",
     {A, B},
     B,
     true,
     "address=\"" + A + "\" # was \n"},
    // Records: the node's record goes whole, with whatever else it held; a record that names
    // another node too keeps it.
    {"record_with_more_lines",
     "{\n\taddress=\"" + A + "\"\n\tname=\"sensor\"\n}\n" + record(B),
     {A, B},
     A,
     true,
     record(B)},
    {"record_with_two_addresses",
     "{\n\taddress=\"" + B + "\"\n\taddress=\"" + C + "\"\n}\n",
     {B, C},
     B,
     true,
     record(C)},
    {"stored_in_two_cases",
     record(B) + record(A) + record("aa:bb:cc:dd:ee:ff"),
     {B, A, "aa:bb:cc:dd:ee:ff"},
     "Aa:bB:cc:DD:ee:FF",
     true,
     record(A)},
    {"empty_record_stays", "{\n}\n" + record(A), {A}, A, true, "{\n}\n"},
    {"crlf_record",
     "{\r\n\taddress=\"" + A + "\"\r\n}\r\n" + record(B),
     {A, B},
     A,
     true,
     record(B)},
    // Left by a crash in the middle of a record: its address line is one of its own.
    {"unclosed_record",
     record(B) + "{\n\taddress=\"" + A + "\"\n",
     {B, A},
     A,
     true,
     record(B) + "{\n"},
    {"missing_final_newline",
     record(A) + "{\n\taddress=\"" + B + "\"\n}",
     {A, B},
     B,
     true,
     record(A)},
    // A line is read whole, however long.
    {"long_line",
     std::string(300, ' ') + "address=\"" + A + "\"\n" + record(B),
     {A, B},
     A,
     true,
     record(B)},
    // What today's addwl writes reads as before.
    {"written_by_addwl",
     record(A) + record(B) + record(C),
     {A, B, C},
     "aa:bb:cc:dd:ee:ff",
     true,
     record(A) + record(C)},
};

} // namespace rule

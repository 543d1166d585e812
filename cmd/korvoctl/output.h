// korvoctl's one print path for records: each command builds rows of
// fields, and the same rows are printed as an aligned table, as one line
// of "label value" words, or as JSON.
//
// A field carries its text for the table and the line, and the JSON
// members it stands for (one column "local 10.0.0.1:40000" is the members
// local_addr and local_port).  Texts that come from the kernel or from
// packets (names, URLs) are made printable: bytes outside printable ASCII
// are written as \xNN in text and as \u00NN in JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace korvoctl {

struct Field {
    std::string label;  // table header (upper-cased) and line label; "" for none
    std::string text;   // table cell and line word; "" leaves it out of a line
    std::vector<std::pair<std::string, std::string>> json;  // members: key, encoded value
    bool right = false;                                     // table: right-aligned
};
using Row = std::vector<Field>;

// Field builders.  *_ns fields show an age ("12.3s ago", "-" for 0) in text
// and the raw nanoseconds in JSON.
Field text_field(const std::string &label, const std::string &key, const std::string &value);
Field count_field(const std::string &label, const std::string &key, uint64_t value);
Field hex_field(const std::string &label, const std::string &key, unsigned value);  // "0x0c"
Field age_field(const std::string &label, const std::string &key, int64_t ns, int64_t now_ns);
// addr:port in text; key_addr and key_port members.
Field endpoint_field(const std::string &label, const std::string &key, uint32_t addr_net, uint16_t port);
// A field that is JSON only.
Field json_field(const std::string &key, const std::string &encoded);

// JSON encodings.
std::string json_string(const std::string &s);
std::string json_object(const Row &row);
// The text made printable: \xNN for bytes outside 0x20 .. 0x7e and for "\".
std::string printable(const std::string &s);
// Age of a monotonic-clock time: "850ms ago", "12.3s ago", "5m12s ago",
// "2h03m ago", "3d04h ago"; "-" for 0 (not set).
std::string age_text(int64_t ns, int64_t now_ns);
// The client's CLOCK_MONOTONIC in ns: the clock the host's kernel times
// run on (host and client share the machine).
int64_t monotonic_now_ns();

// The rows as a table: a header line of the labels of columns (whose
// texts are not printed), then one line per row, columns two spaces apart.
void print_table(FILE *out, const Row &columns, const std::vector<Row> &rows);
// One row as words: "label text" per field with a text.
std::string line_text(const Row &row);
void print_line(FILE *out, const Row &row);

}  // namespace korvoctl

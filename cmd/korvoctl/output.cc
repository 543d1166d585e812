// korvoctl's rows printed as a table, as lines and as JSON.
#include "output.h"

#include <time.h>

#include <algorithm>
#include <cctype>

#include "client.h"

namespace korvoctl {

// Builds fields that carry each value twice, readable for tables and lines and encoded for JSON,
// and renders rows of them in these three forms. The builders do the escaping and encoding, so
// json_object copies member values as they stand, while print_table and line_text use only label
// and text. A value put into a Field by hand must therefore already be printable and validly
// encoded.
Field text_field(const std::string &label, const std::string &key, const std::string &value) {
    return Field{label, printable(value), {{key, json_string(value)}}, false};
}

// The same digits serve as text and as an unquoted JSON number, over the full 64-bit range.
Field count_field(const std::string &label, const std::string &key, uint64_t value) {
    std::string v = std::to_string(value);
    return Field{label, v, {{key, v}}, true};
}

// At least two hex digits in text but a plain decimal number in JSON: 12 gives 0x0c and 12.
Field hex_field(const std::string &label, const std::string &key, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02x", value);
    return Field{label, buf, {{key, std::to_string(value)}}, false};
}

// Only the text is relative to now_ns. JSON keeps the raw time, including the 0 that is shown as
// "-".
Field age_field(const std::string &label, const std::string &key, int64_t ns, int64_t now_ns) {
    return Field{label, age_text(ns, now_ns), {{key, std::to_string(ns)}}, true};
}

// One column becomes two JSON members: key "local" gives local_addr as a quoted string and
// local_port as a number.
Field endpoint_field(const std::string &label, const std::string &key, uint32_t addr_net, uint16_t port) {
    std::string a = kr::addr_text(addr_net);
    return Field{label,
                 a + ":" + std::to_string(port),
                 {{key + "_addr", json_string(a)}, {key + "_port", std::to_string(port)}},
                 false};
}

// The empty text keeps it out of lines. In a table it would still take up a position, so it
// belongs after the fields that have columns. encoded goes into the output verbatim and must be
// valid JSON.
Field json_field(const std::string &key, const std::string &encoded) {
    return Field{"", "", {{key, encoded}}, false};
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Bytes of a packet need not be UTF-8: each is its own code
            // point, so the output is always valid JSON.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_object(const Row &row) {
    std::string out = "{";
    bool first = true;
    for (const Field &f : row) {
        for (const auto &[k, v] : f.json) {
            out += first ? "" : ",";
            // Keys are quoted and escaped here, values are not. An empty row gives {}.
            out += json_string(k) + ":" + v;
            first = false;
        }
    }
    return out + "}";
}

std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        // The backslash is escaped too, as \x5c, so a backslash in the output always starts an
        // escape and the original bytes can be told from it.
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string age_text(int64_t ns, int64_t now_ns) {
    if (ns == 0) {
        return "-";
    }
    // A time later than now_ns counts as age 0 and prints "0ms ago" instead of a negative number.
    const int64_t age = std::max<int64_t>(now_ns - ns, 0);
    char buf[48];
    const int64_t s = age / 1'000'000'000;
    if (age < 1'000'000'000) {
        std::snprintf(buf, sizeof buf, "%lldms ago", static_cast<long long>(age / 1'000'000));
    } else if (s < 60) {
        // The integer division cuts to tenths before the conversion, so 59.99 s prints as 59.9s
        // and never rounds up to 60.0s.
        std::snprintf(buf, sizeof buf, "%.1fs ago", static_cast<double>(age / 100'000'000) / 10.0);
    } else if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lldm%02llds ago", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    } else if (s < 86400) {
        // Minutes left over after whole hours: 7380 s is 123 minutes, which gives 2h03m.
        std::snprintf(buf, sizeof buf, "%lldh%02lldm ago", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60));
    } else {
        // Hours left over after whole days: 273600 s is 76 hours, which gives 3d04h.
        std::snprintf(buf, sizeof buf, "%lldd%02lldh ago", static_cast<long long>(s / 86400),
                      static_cast<long long>(s / 3600 % 24));
    }
    return buf;
}

int64_t monotonic_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that the product is computed in 64 bits even
    // where time_t is narrower.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void print_table(FILE *out, const Row &columns, const std::vector<Row> &rows) {
    const size_t ncol = columns.size();
    std::vector<std::string> header;
    std::vector<size_t> width(ncol, 0);
    for (size_t c = 0; c < ncol; ++c) {
        std::string h = columns[c].label;
        // toupper is undefined for negative values other than EOF, hence the unsigned char
        // parameter.
        std::transform(h.begin(), h.end(), h.begin(), [](unsigned char x) { return std::toupper(x); });
        header.push_back(h);
        width[c] = h.size();
    }
    for (const Row &r : rows) {
        // Rows may differ in length from columns: extra fields are ignored and absent ones printed
        // as blanks. Widths count bytes, which equal screen columns as long as the texts are
        // printable ASCII.
        for (size_t c = 0; c < ncol && c < r.size(); ++c) {
            width[c] = std::max(width[c], r[c].text.size());
        }
    }
    auto line = [&](auto cell) {
        std::string s;
        for (size_t c = 0; c < ncol; ++c) {
            const std::string text = cell(c);
            // Cannot wrap around, because width[c] is the maximum over the header and the same
            // cells that are printed here.
            const std::string pad(width[c] - text.size(), ' ');
            if (columns[c].right) {
                s += pad + text;
            } else {
                s += text + (c + 1 == ncol ? "" : pad);  // no trailing blanks
            }
            if (c + 1 != ncol) {
                s += "  ";
            }
        }
        std::fprintf(out, "%s\n", s.c_str());
    };
    line([&](size_t c) { return header[c]; });
    for (const Row &r : rows) {
        line([&](size_t c) { return c < r.size() ? r[c].text : std::string(); });
    }
}

std::string line_text(const Row &row) {
    std::string s;
    for (const Field &f : row) {
        // Fields without text, such as those from json_field, leave neither a label nor a double
        // space behind.
        if (f.text.empty()) {
            continue;
        }
        if (!s.empty()) {
            s += ' ';
        }
        s += f.label.empty() ? f.text : f.label + " " + f.text;
    }
    return s;
}

void print_line(FILE *out, const Row &row) {
    std::fprintf(out, "%s\n", line_text(row).c_str());
}

}  // namespace korvoctl

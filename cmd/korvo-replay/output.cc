// What a replay writes: the per-interval series as CSV and JSON, the
// summary table, and the plot.  Every number is printed with a fixed
// format from values of the virtual clock only, so two runs of the same
// replay give the same bytes.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "replay.h"

namespace korvo_replay {

namespace {

std::string fmt(const char *f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string us(int64_t ns) {
    return ns < 0 ? "" : fmt("%.3f", static_cast<double>(ns) / 1e3);
}

std::string json_us(int64_t ns) {
    return ns < 0 ? "null" : us(ns);
}

std::string json_str(const std::string &s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += c;
        }
    }
    return o + "\"";
}

std::string xml(const std::string &s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&':
                o += "&amp;";
                break;
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '"':
                o += "&quot;";
                break;
            default:
                o += c;
        }
    }
    return o;
}

double bps(uint64_t bytes, int64_t ns) {
    return ns > 0 ? static_cast<double>(bytes) * 8e9 / static_cast<double>(ns) : 0;
}

bool write_file(const std::string &path, const std::string &text, std::string *err) {
    errno = 0;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
        *err = "cannot write " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }
    return true;
}

// A step of 1, 2 or 5 times a power of ten giving about n ticks up to top.
double nice_step(double top, int n) {
    const double raw = top / n;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw) {
            return m * p;
        }
    }
    return 10 * p;
}

std::string rate_text(double v) {
    return fmt("%.4f", v / 1e6);
}

}  // namespace

bool write_csv(const Result &r, const std::string &path, std::string *err) {
    std::ostringstream o;
    o << "start_s,end_s,class,sent_bytes,sent_packets,sent_bps,offered_bytes,offered_packets,drops,drop_"
         "bytes,"
         "borrows,backlog_packets,backlog_bytes,delay_packets,delay_p50_us,delay_p99_us\n";
    for (const Interval &iv : r.intervals) {
        for (size_t i = 0; i < r.classes.size(); i++) {
            const ClassSample &s = iv.classes[i];
            o << fmt("%.6f", static_cast<double>(iv.start_ns) / 1e9) << ','
              << fmt("%.6f", static_cast<double>(iv.end_ns) / 1e9) << ',' << r.classes[i].name << ','
              << s.sent_bytes << ',' << s.sent_packets << ','
              << fmt("%.0f", bps(s.sent_bytes, iv.end_ns - iv.start_ns)) << ',' << s.offered_bytes << ','
              << s.offered_packets << ',' << s.drops << ',' << s.drop_bytes << ',' << s.borrows << ','
              << s.qlen << ',' << s.qbytes << ',' << s.delays << ',' << us(s.p50_ns) << ',' << us(s.p99_ns)
              << '\n';
        }
    }
    return write_file(path, o.str(), err);
}

bool write_json(const Result &r, const std::string &path, std::string *err) {
    std::ostringstream o;
    o << "{\n  \"link\": " << json_str(r.link_name) << ",\n  \"interface\": " << json_str(r.iface)
      << ",\n  \"link_bps\": " << r.link_bps << ",\n  \"interval_s\": " << fmt("%.6f", r.interval_s)
      << ",\n  \"span_s\": " << fmt("%.6f", static_cast<double>(r.span_ns) / 1e9)
      << ",\n  \"end_s\": " << fmt("%.6f", static_cast<double>(r.end_ns) / 1e9)
      << ",\n  \"stopped\": " << (r.stopped ? "true" : "false") << ",\n";
    const CaptureCounts &k = r.counts;
    o << "  \"capture\": {\"records\": " << k.records << ", \"fed\": " << k.fed << ", \"bad\": " << k.bad
      << ", \"too_short\": " << k.too_short << ", \"oversize\": " << k.oversize
      << ", \"unclassified\": " << k.unclassified << ", \"padded\": " << k.padded << "},\n";
    o << "  \"classes\": [";
    for (size_t i = 0; i < r.classes.size(); i++) {
        const ClassInfo &c = r.classes[i];
        const ClassSummary &s = r.summary[i];
        o << (i == 0 ? "\n" : ",\n") << "    {\"name\": " << json_str(c.name) << ", \"parent\": "
          << (c.parent < 0 ? "null" : json_str(r.classes[static_cast<size_t>(c.parent)].name))
          << ", \"rate_bps\": " << c.rate << ", \"max_bps\": " << c.max
          << ",\n     \"summary\": {\"offered_bps\": " << fmt("%.1f", s.offered_bps)
          << ", \"sent_bps\": " << fmt("%.1f", s.sent_bps) << ", \"offered_bytes\": " << s.offered_bytes
          << ", \"offered_packets\": " << s.offered_packets << ", \"sent_bytes\": " << s.sent_bytes
          << ", \"drops\": " << s.drops << ", \"delay_packets\": " << s.delays
          << ", \"delay_p50_us\": " << json_us(s.p50_ns) << ", \"delay_p99_us\": " << json_us(s.p99_ns)
          << ", \"sojourn_p50_us\": " << json_us(s.sojourn_p50_ns)
          << ", \"sojourn_p99_us\": " << json_us(s.sojourn_p99_ns) << "},\n     \"series\": [";
        for (size_t j = 0; j < r.intervals.size(); j++) {
            const Interval &iv = r.intervals[j];
            const ClassSample &x = iv.classes[i];
            o << (j == 0 ? "\n" : ",\n")
              << "      {\"start_s\": " << fmt("%.6f", static_cast<double>(iv.start_ns) / 1e9)
              << ", \"end_s\": " << fmt("%.6f", static_cast<double>(iv.end_ns) / 1e9)
              << ", \"sent_bytes\": " << x.sent_bytes << ", \"sent_packets\": " << x.sent_packets
              << ", \"offered_bytes\": " << x.offered_bytes << ", \"offered_packets\": " << x.offered_packets
              << ", \"drops\": " << x.drops << ", \"drop_bytes\": " << x.drop_bytes
              << ", \"borrows\": " << x.borrows << ", \"backlog_packets\": " << x.qlen
              << ", \"backlog_bytes\": " << x.qbytes << ", \"delay_packets\": " << x.delays
              << ", \"delay_p50_us\": " << json_us(x.p50_ns) << ", \"delay_p99_us\": " << json_us(x.p99_ns)
              << "}";
        }
        o << "]}";
    }
    o << "\n  ]\n}\n";
    return write_file(path, o.str(), err);
}

std::string summary_table(const Result &r) {
    std::ostringstream o;
    char line[256];
    std::snprintf(line, sizeof line, "%-20s %10s %10s %12s %12s %8s %12s %12s %12s %12s\n", "class", "rate",
                  "max", "offered", "sent", "drops", "delay p50", "delay p99", "sojourn p50", "sojourn p99");
    o << line;
    std::snprintf(line, sizeof line, "%-20s %10s %10s %12s %12s %8s %12s %12s %12s %12s\n", "", "Mbit/s",
                  "Mbit/s", "Mbit/s", "Mbit/s", "packets", "us", "us", "us", "us");
    o << line;
    for (size_t i = 0; i < r.classes.size(); i++) {
        const ClassInfo &c = r.classes[i];
        const ClassSummary &s = r.summary[i];
        std::string name(static_cast<size_t>(2 * c.depth), ' ');
        name += c.name;
        std::snprintf(line, sizeof line, "%-20s %10s %10s %12s %12s %8llu %12s %12s %12s %12s\n",
                      name.c_str(), fmt("%.3f", static_cast<double>(c.rate) / 1e6).c_str(),
                      fmt("%.3f", static_cast<double>(c.max) / 1e6).c_str(), rate_text(s.offered_bps).c_str(),
                      rate_text(s.sent_bps).c_str(), static_cast<unsigned long long>(s.drops),
                      s.p50_ns < 0 ? "-" : us(s.p50_ns).c_str(), s.p99_ns < 0 ? "-" : us(s.p99_ns).c_str(),
                      s.sojourn_p50_ns < 0 ? "-" : us(s.sojourn_p50_ns).c_str(),
                      s.sojourn_p99_ns < 0 ? "-" : us(s.sojourn_p99_ns).c_str());
        o << line;
    }
    const CaptureCounts &k = r.counts;
    std::snprintf(line, sizeof line,
                  "%llu records, %llu fed over %.3f s on %s at %s Mbit/s; %llu bad, %llu not classified\n",
                  static_cast<unsigned long long>(k.records), static_cast<unsigned long long>(k.fed),
                  static_cast<double>(r.span_ns) / 1e9, r.link_name.c_str(),
                  fmt("%.3f", static_cast<double>(r.link_bps) / 1e6).c_str(),
                  static_cast<unsigned long long>(k.bad), static_cast<unsigned long long>(k.unclassified));
    o << line;
    if (k.too_short + k.oversize + k.padded > 0) {
        std::snprintf(
            line, sizeof line,
            "%llu too short and %llu too long for the link (not fed); %llu cut by the snap length (fed "
            "at their original length)\n",
            static_cast<unsigned long long>(k.too_short), static_cast<unsigned long long>(k.oversize),
            static_cast<unsigned long long>(k.padded));
        o << line;
    }
    return o.str();
}

// One picture: per class its sent rate over time as a solid line, its
// configured rate and maximum as dashed lines of the same colour, its name
// at the end of its line, and a small mark under the time axis in every
// interval in which it dropped.
bool write_svg(const Result &r, const std::string &path, std::string *err) {
    static const char *const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                           "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};
    const size_t n = r.classes.size();
    const double W = 960, H = 540, L = 80, R = 130, T = 40;
    const double B = 70 + 8.0 * static_cast<double>(n);  // room for the drop marks, one row per class
    const double pw = W - L - R, ph = H - T - B;
    const double t_end = std::max(1e-9, static_cast<double>(r.end_ns) / 1e9);
    double top = 0;
    for (size_t i = 0; i < n; i++) {
        top = std::max({top, static_cast<double>(r.classes[i].rate), static_cast<double>(r.classes[i].max)});
        for (const Interval &iv : r.intervals) {
            top = std::max(top, bps(iv.classes[i].sent_bytes, iv.end_ns - iv.start_ns));
        }
    }
    top = std::max(top * 1.08, 1e3) / 1e6;  // Mbit/s
    const double ystep = nice_step(top, 6);
    top = std::ceil(top / ystep) * ystep;
    const double xstep = nice_step(t_end, 8);
    auto X = [&](double s) { return L + pw * s / t_end; };
    auto Y = [&](double mbps) { return T + ph * (1 - mbps / top); };
    auto num = [](double v) { return fmt("%.2f", v); };

    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
      << "\" viewBox=\"0 0 " << W << ' ' << H << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << L << "\" y=\"22\" font-size=\"14\">Sent rate per class on " << xml(r.link_name)
      << " (" << xml(r.iface) << " of the policy) at " << fmt("%g", static_cast<double>(r.link_bps) / 1e6)
      << " Mbit/s, " << fmt("%g", r.interval_s) << " s intervals</text>\n";
    // Grid and axes.
    o << "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
    for (double y = 0; y <= top + ystep / 2; y += ystep) {
        o << "<line x1=\"" << num(L) << "\" y1=\"" << num(Y(y)) << "\" x2=\"" << num(L + pw) << "\" y2=\""
          << num(Y(y)) << "\"/>\n";
    }
    o << "</g>\n<g fill=\"#333333\">\n";
    for (double y = 0; y <= top + ystep / 2; y += ystep) {
        o << "<text x=\"" << num(L - 6) << "\" y=\"" << num(Y(y) + 4) << "\" text-anchor=\"end\">"
          << fmt("%g", y) << "</text>\n";
    }
    const double axis_y = T + ph;
    for (double x = 0; x <= t_end + xstep / 1e6; x += xstep) {
        o << "<text x=\"" << num(X(x)) << "\" y=\"" << num(axis_y + 18) << "\" text-anchor=\"middle\">"
          << fmt("%g", x) << "</text>\n";
    }
    o << "<text x=\"" << num(L + pw / 2) << "\" y=\"" << num(H - 12)
      << "\" text-anchor=\"middle\">time (s)</text>\n"
      << "<text x=\"18\" y=\"" << num(T + ph / 2) << "\" text-anchor=\"middle\" transform=\"rotate(-90 18 "
      << num(T + ph / 2) << ")\">rate (Mbit/s)</text>\n"
      << "</g>\n";
    o << "<path d=\"M" << num(L) << ' ' << num(T) << " V" << num(axis_y) << " H" << num(L + pw)
      << "\" fill=\"none\" stroke=\"#333333\" stroke-width=\"1\"/>\n";

    struct Label {
        double y;
        size_t cls;
    };
    std::vector<Label> labels;
    for (size_t i = 0; i < n; i++) {
        const ClassInfo &c = r.classes[i];
        const char *col = kColours[i % (sizeof kColours / sizeof kColours[0])];
        o << "<g stroke=\"" << col << "\" fill=\"none\">\n";
        // Configured rate and maximum.
        o << "<line class=\"rate\" x1=\"" << num(L) << "\" y1=\"" << num(Y(static_cast<double>(c.rate) / 1e6))
          << "\" x2=\"" << num(L + pw) << "\" y2=\"" << num(Y(static_cast<double>(c.rate) / 1e6))
          << "\" stroke-dasharray=\"6 4\" stroke-width=\"1\"/>\n";
        if (c.max != c.rate) {
            o << "<line class=\"max\" x1=\"" << num(L) << "\" y1=\""
              << num(Y(static_cast<double>(c.max) / 1e6)) << "\" x2=\"" << num(L + pw) << "\" y2=\""
              << num(Y(static_cast<double>(c.max) / 1e6))
              << "\" stroke-dasharray=\"2 3\" stroke-width=\"1\"/>\n";
        }
        // Sent rate: one point per interval, at its middle.
        o << "<polyline class=\"sent\" data-class=\"" << xml(c.name) << "\" stroke-width=\"2\" points=\"";
        // The name goes where the line is as the capture ends, not at the
        // end of the drain that follows, where every line falls to 0.
        double label_y = Y(0);
        bool any = false;
        for (const Interval &iv : r.intervals) {
            const double mid = static_cast<double>(iv.start_ns + iv.end_ns) / 2e9;
            const double y = Y(bps(iv.classes[i].sent_bytes, iv.end_ns - iv.start_ns) / 1e6);
            if (!any || iv.end_ns <= r.span_ns) {
                label_y = y;
            }
            o << (any ? " " : "") << num(X(std::min(mid, t_end))) << ',' << num(y);
            any = true;
        }
        o << "\"/>\n</g>\n";
        // Drops: a tick in the class's row under the time axis.
        const double row = axis_y + 28 + 8.0 * static_cast<double>(i);
        o << "<text x=\"" << num(L - 6) << "\" y=\"" << num(row + 6)
          << "\" text-anchor=\"end\" font-size=\"8\" fill=\"" << col << "\">" << xml(c.name) << "</text>\n";
        o << "<g stroke=\"" << col << "\" stroke-width=\"2\">\n";
        for (const Interval &iv : r.intervals) {
            if (iv.classes[i].drops > 0) {
                const double mid = X(static_cast<double>(iv.start_ns + iv.end_ns) / 2e9);
                o << "<line x1=\"" << num(mid) << "\" y1=\"" << num(row) << "\" x2=\"" << num(mid)
                  << "\" y2=\"" << num(row + 5) << "\"/>\n";
            }
        }
        o << "</g>\n";
        labels.push_back({label_y, i});
    }
    // Names at the right end of their lines, moved apart where they would
    // overlap.
    std::stable_sort(labels.begin(), labels.end(), [](const Label &a, const Label &b) { return a.y < b.y; });
    for (size_t k = 1; k < labels.size(); k++) {
        labels[k].y = std::max(labels[k].y, labels[k - 1].y + 13);
    }
    // ... and kept above the time axis, whose numbers sit below it.
    for (size_t k = labels.size(); k-- > 0;) {
        const double limit = k + 1 < labels.size() ? labels[k + 1].y - 13 : axis_y - 4;
        labels[k].y = std::min(labels[k].y, limit);
    }
    for (const Label &lb : labels) {
        const char *col = kColours[lb.cls % (sizeof kColours / sizeof kColours[0])];
        o << "<text x=\"" << num(L + pw + 6) << "\" y=\"" << num(lb.y + 4) << "\" fill=\"" << col << "\">"
          << xml(r.classes[lb.cls].name) << "</text>\n";
    }
    o << "<text x=\"" << num(L + pw) << "\" y=\"" << num(H - 12) << "\" text-anchor=\"end\" font-size=\"10\" "
      << "fill=\"#555555\">solid: sent; dashed: rate; dotted: max; ticks below the axis: drops</text>\n";
    o << "</svg>\n";
    return write_file(path, o.str(), err);
}

}  // namespace korvo_replay

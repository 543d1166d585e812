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

// The format must hold exactly one conversion, for a double. Text beyond 63 characters is cut.
std::string fmt(const char *f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// A negative time means there is no figure and leaves the CSV field empty; 1234567 ns gives
// "1234.567".
std::string us(int64_t ns) {
    return ns < 0 ? "" : fmt("%.3f", static_cast<double>(ns) / 1e3);
}

// JSON has no empty value, so a missing figure becomes null here.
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

// Quotes are replaced as well because the result is also used inside attributes such as
// data-class. Working character by character keeps the & of an inserted entity from being escaped
// again.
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

// The factor 8e9 is 8 bits per byte times 1e9 ns per second: 1250 bytes in 1000000 ns give 1e7, or
// 10 Mbit/s. An empty interval gives 0 rather than a division by zero.
double bps(uint64_t bytes, int64_t ns) {
    return ns > 0 ? static_cast<double>(bytes) * 8e9 / static_cast<double>(ns) : 0;
}

// One test covers open, write and flush, since a failed stream stays failed. The close must come
// before the test, because buffered data may only reach the file then. errno is cleared first so
// that an old error is not quoted.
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
    // top must be above zero for the logarithm. For top 47 and 6 ticks raw is 7.83 and p is 1; 1,
    // 2 and 5 are too small, so the step is 10.
    const double raw = top / n;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw) {
            return m * p;
        }
    }
    // Reached only if rounding in log10 or pow leaves p a shade too small, as raw is otherwise
    // below 10 * p.
    return 10 * p;
}

std::string rate_text(double v) {
    return fmt("%.4f", v / 1e6);
}

}  // namespace

// One row per class within each interval, in time order. Position i in iv.classes belongs to
// r.classes[i]; the JSON and the plot rely on the same pairing, so the two lists must keep one
// order and length.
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

// Turned round from the CSV: the outer list is by class and each class carries its own series over
// the intervals. r.summary is indexed without a check here, so it needs an entry for each class.
bool write_json(const Result &r, const std::string &path, std::string *err) {
    std::ostringstream o;
    o << "{\n  \"link\": " << json_str(r.link_name) << ",\n  \"interface\": " << json_str(r.iface)
      << ",\n  \"link_bps\": " << r.link_bps << ",\n  \"interval_s\": " << fmt("%.6f", r.interval_s)
      << ",\n  \"span_s\": " << fmt("%.6f", static_cast<double>(r.span_ns) / 1e9)
      << ",\n  \"end_s\": " << fmt("%.6f", static_cast<double>(r.end_ns) / 1e9)
      << ",\n  \"stopped\": " << (r.stopped ? "true" : "false") << ",\n";
    // These two keys are present only if a gap was skipped, so a reader of the JSON must treat
    // them as optional.
    if (r.gaps_skipped > 0) {
        o << "  \"idle_gaps_skipped\": " << r.gaps_skipped
          << ", \"idle_skipped_s\": " << fmt("%.6f", static_cast<double>(r.skipped_ns) / 1e9) << ",\n";
    }
    const CaptureCounts &k = r.counts;
    o << "  \"capture\": {\"records\": " << k.records << ", \"fed\": " << k.fed << ", \"bad\": " << k.bad
      << ", \"too_short\": " << k.too_short << ", \"oversize\": " << k.oversize
      << ", \"unclassified\": " << k.unclassified << ", \"padded\": " << k.padded << "},\n";
    o << "  \"classes\": [";
    for (size_t i = 0; i < r.classes.size(); i++) {
        const ClassInfo &c = r.classes[i];
        const ClassSummary &s = r.summary[i];
        // The comma goes before each element but the first, which leaves no trailing comma and
        // keeps an empty list valid. A negative parent marks a root and is written as null;
        // otherwise it is an index into r.classes.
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

// The two heading lines and the class rows use the same column widths in three separate format
// strings, so a change to one column has to be made in all three.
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
        // Two spaces per level show the tree: a class at depth 2 starts after four. Indent and
        // name share the 20-character column, and a longer name pushes the rest of its row to the
        // right.
        std::string name(static_cast<size_t>(2 * c.depth), ' ');
        name += c.name;
        // The c_str() pointers refer to temporaries that live until the end of this whole
        // statement, so they must not be moved into variables ahead of the call.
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
    if (r.gaps_skipped > 0) {
        std::snprintf(line, sizeof line,
                      "%llu idle gap%s: %.3f s skipped by the kernel's clock (nothing was queued)\n",
                      static_cast<unsigned long long>(r.gaps_skipped), r.gaps_skipped == 1 ? "" : "s",
                      static_cast<double>(r.skipped_ns) / 1e9);
        o << line;
    }
    // Printed if at least one of the three counts is above zero, so an ordinary replay has a
    // shorter footer.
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

// The plot, plain SVG written here rather than by a plotting library: the
// replay stays without run-time dependencies, the bytes are the same on
// every machine (the tests compare two runs), and the few elements needed
// are simple to place by hand.
//
// Two panels over one time axis.  The upper one: per class its sent rate
// (solid) with its offered load beside it in the same colour, lighter; the
// root in grey, as it is the sum.  Configured rate and max are not drawn
// as lines, which crowd the panel: they are in the legend, and appear as
// lines for the class whose legend entry or line the pointer is over.  The
// legend sits right of the panel, each name near its line's level at the
// end of the capture, moved apart so that no two collide.  The end of the
// capture is a vertical mark and what follows is shaded as the drain.  The
// lower panel: drops per second per class that dropped.  An idle span (a
// gap in the capture) is drawn two intervals wide behind a break mark that
// says how long it was.
namespace {

// Display positions of capture time: every interval at its width, but an
// idle span (one interval row longer than two intervals) at two.
struct TimeAxis {
    // Segments follow one another without a hole on the display side: d0 of one is d1 of the one
    // before it.
    struct Seg {
        double t0, t1, d0, d1;  // capture seconds and display units
        bool idle;
    };
    std::vector<Seg> segs;
    double total = 0;
    // Takes the first segment that ends at or after t and interpolates within it. A span from 10
    // to 110 s drawn from 10 to 12 puts t = 60 at 11. Times before a segment are held at its
    // start, times after the last give total, and a segment of no length gives d0 instead of
    // dividing by zero.
    double at(double t) const {
        for (const Seg &s : segs) {
            if (t <= s.t1) {
                return s.t1 > s.t0 ? s.d0 + (s.d1 - s.d0) * (std::max(t, s.t0) - s.t0) / (s.t1 - s.t0) : s.d0;
            }
        }
        return total;
    }
};

// With 1 s intervals, rows 0-1, 1-101 and 101-102 get widths 1, 2 and 1. The total is 4, and
// second 51, halfway through the long row, lies at 2.
TimeAxis time_axis(const Result &r) {
    TimeAxis ax;
    const double iv = std::max(1e-9, r.interval_s);
    double d = 0;
    for (const Interval &v : r.intervals) {
        const double t0 = static_cast<double>(v.start_ns) / 1e9, t1 = static_cast<double>(v.end_ns) / 1e9;
        // The threshold is 2.5 intervals, so a row just over two intervals long still keeps its
        // own width.
        const bool idle = t1 - t0 > 2.5 * iv;
        const double w = idle ? 2 * iv : t1 - t0;
        ax.segs.push_back({t0, t1, d, d + w, idle});
        d += w;
    }
    // With no intervals d is 0; the floor keeps the division by total in write_svg() defined.
    ax.total = std::max(d, 1e-9);
    return ax;
}

}  // namespace

// Scales and legend places are worked out before the classes are drawn. Elements written later
// cover earlier ones, so the order is shading, grid, axes, then the classes. Each legend entry is
// written inside its class's group, because the hover rules in the style sheet act on that group.
bool write_svg(const Result &r, const std::string &path, std::string *err) {
    static const char *const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                           "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"};
    const size_t n = r.classes.size();
    auto colour = [&](size_t i) {
        // Colours repeat after ten classes: index 10 has the colour of index 0.
        return r.classes[i].parent < 0 ? "#555555" : kColours[i % (sizeof kColours / sizeof kColours[0])];
    };
    // L, R and T are margins, the right one holding the legend. They leave a plot 706 wide (1040 -
    // 84 - 250) and a picture 586 high. The positions below derive from these values, so a panel
    // can be resized here.
    const double W = 1040, L = 84, R = 250, T = 46;
    const double ph = 330, dh = 90, gap = 46;  // rate panel, drops panel, between them
    const double pw = W - L - R;
    const double H = T + ph + gap + dh + 74;
    const TimeAxis ax = time_axis(r);
    const double span_s = static_cast<double>(r.span_ns) / 1e9;
    // First pass over all intervals for the two peaks. Offered load counts as well as sent, since
    // both are drawn on the same scale. top is in bit/s here and in Mbit/s after the next step.
    double top = 0, dtop = 0;
    for (size_t i = 0; i < n; i++) {
        for (const Interval &iv : r.intervals) {
            const int64_t len = iv.end_ns - iv.start_ns;
            top = std::max({top, bps(iv.classes[i].sent_bytes, len), bps(iv.classes[i].offered_bytes, len)});
            dtop = std::max(
                dtop,
                len > 0 ? static_cast<double>(iv.classes[i].drops) * 1e9 / static_cast<double>(len) : 0);
        }
    }
    // Adds 5% headroom, with a floor of 1000 bit/s so that a replay that sent nothing still has a
    // scale. top is then rounded up to a whole step: a peak of 9.5 gives 9.975, a step of 2 and a
    // top of 10.
    top = std::max(top * 1.05, 1e3) / 1e6;  // Mbit/s
    const double ystep = nice_step(top, 6);
    top = std::ceil(top / ystep) * ystep;
    // The axis reaches at least 1 drop per second, so without drops the step is 0.5 and the top 1.
    const double dstep = nice_step(std::max(dtop * 1.05, 1.0), 3);
    dtop = std::ceil(std::max(dtop * 1.05, 1.0) / dstep) * dstep;
    // Capture seconds must go through the axis to be placed, since idle spans are compressed.
    auto X = [&](double s) { return L + pw * ax.at(s) / ax.total; };
    // SVG's y grows downward, hence the 1 minus. With top at 10, a rate of 10 lies at 46, 5 at 211
    // and 0 at 376.
    auto Y = [&](double mbps) { return T + ph * (1 - mbps / top); };
    const double dT = T + ph + gap;
    auto DY = [&](double per_s) { return dT + dh * (1 - per_s / dtop); };
    auto num = [](double v) { return fmt("%.2f", v); };
    auto mbit = [](uint64_t v) { return fmt("%g", static_cast<double>(v) / 1e6); };

    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
      << "\" viewBox=\"0 0 " << W << ' ' << H
      << "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"13\">\n"
      << "<style>.limits{visibility:hidden}.cls:hover .limits{visibility:visible}"
         ".cls:hover .sent{stroke-width:3.5}.cls:hover .key{font-weight:bold}</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << L << "\" y=\"24\" font-size=\"16\">Sent rate per class on " << xml(r.link_name)
      << " (" << xml(r.iface) << " of the policy) at " << fmt("%g", static_cast<double>(r.link_bps) / 1e6)
      << " Mbit/s, " << fmt("%g", r.interval_s) << " s intervals</text>\n";

    // The drain after the capture, shaded, and the capture's end.
    const double xe = X(span_s), xr = L + pw;
    // Leaves out a sliver too thin to see when the last interval ends at or just after the
    // capture.
    if (xr - xe > 0.5) {
        o << "<rect x=\"" << num(xe) << "\" y=\"" << num(T) << "\" width=\"" << num(xr - xe) << "\" height=\""
          << num(dT + dh - T) << "\" fill=\"#f0f0f0\"/>\n";
    }
    // The label is written only where the shaded part is wide enough to hold it.
    if (xr - xe >= 90) {
        o << "<text x=\"" << num((xe + xr) / 2) << "\" y=\"" << num(T + 16)
          << "\" text-anchor=\"middle\" fill=\"#666666\" font-size=\"12\">queues drain</text>\n";
    }
    // Idle spans: a break in the axis with the span's length.
    for (const TimeAxis::Seg &sg : ax.segs) {
        if (!sg.idle) {
            continue;
        }
        // d0 and d1 are already display units, so they are scaled directly and not passed through
        // X(), which takes capture seconds.
        const double x0 = L + pw * sg.d0 / ax.total, x1 = L + pw * sg.d1 / ax.total;
        // The label sits 16 units below the height used for "queues drain", so the two texts keep
        // to separate lines.
        o << "<rect class=\"idle\" x=\"" << num(x0) << "\" y=\"" << num(T) << "\" width=\"" << num(x1 - x0)
          << "\" height=\"" << num(dT + dh - T) << "\" fill=\"#e8eef7\"/>\n"
          << "<text x=\"" << num((x0 + x1) / 2) << "\" y=\"" << num(T + 32)
          << "\" text-anchor=\"middle\" fill=\"#44556b\" font-size=\"12\">idle " << fmt("%.0f", sg.t1 - sg.t0)
          << " s</text>\n";
    }
    // Grids, axes and their numbers.
    o << "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
    // The half step of slack keeps the top line: y is built by repeated addition and may end
    // slightly above top. The loops for the numbers use the same bounds, so each line has its
    // number.
    for (double y = 0; y <= top + ystep / 2; y += ystep) {
        o << "<line x1=\"" << num(L) << "\" y1=\"" << num(Y(y)) << "\" x2=\"" << num(xr) << "\" y2=\""
          << num(Y(y)) << "\"/>\n";
    }
    for (double y = 0; y <= dtop + dstep / 2; y += dstep) {
        o << "<line x1=\"" << num(L) << "\" y1=\"" << num(DY(y)) << "\" x2=\"" << num(xr) << "\" y2=\""
          << num(DY(y)) << "\"/>\n";
    }
    o << "</g>\n<g fill=\"#333333\">\n";
    for (double y = 0; y <= top + ystep / 2; y += ystep) {
        o << "<text x=\"" << num(L - 6) << "\" y=\"" << num(Y(y) + 4) << "\" text-anchor=\"end\">"
          << fmt("%g", y) << "</text>\n";
    }
    for (double y = 0; y <= dtop + dstep / 2; y += dstep) {
        o << "<text x=\"" << num(L - 6) << "\" y=\"" << num(DY(y) + 4) << "\" text-anchor=\"end\">"
          << fmt("%g", y) << "</text>\n";
    }
    // Time numbers in the parts drawn at their own width.
    const double busy_s = std::max(1e-9, ax.total);
    // The step comes from the display length, not the capture's. 100 busy seconds and one idle
    // hour at 1 s intervals have a length of 102 and get a step of 20; the real 3700 s would give
    // 500 and leave the busy parts nearly without numbers.
    const double xstep = nice_step(busy_s, 8);
    // Right edge of the last label written; the start value lets the first one through.
    double last_x = -1e9;
    for (const TimeAxis::Seg &sg : ax.segs) {
        if (sg.idle) {
            continue;
        }
        // Starts at the first multiple of the step in the segment: from 101 with a step of 20,
        // ceil(5.05) is 6, so 120. The small tolerances keep a multiple that falls on a segment's
        // edge despite rounding.
        for (double t = std::ceil(sg.t0 / xstep - 1e-9) * xstep; t <= sg.t1 + 1e-9; t += xstep) {
            const double x = X(t);
            const std::string label = fmt("%.10g", t + 0.0);  // + 0.0: no "-0"
            // Text width is not known here, so half of it is estimated at 3.8 units per character.
            // A label that would come within 8 units of the previous one is left out; this also
            // drops the second copy of a time on the border of two segments, which both of them
            // offer.
            const double half = 3.8 * static_cast<double>(label.size());
            if (x - half < last_x + 8) {
                continue;
            }
            o << "<text x=\"" << num(x) << "\" y=\"" << num(dT + dh + 18) << "\" text-anchor=\"middle\">"
              << label << "</text>\n";
            last_x = x + half;
        }
    }
    o << "<text x=\"" << num(L + pw / 2) << "\" y=\"" << num(dT + dh + 40)
      << "\" text-anchor=\"middle\">time (s)</text>\n"
      << "<text x=\"16\" y=\"" << num(T + ph / 2) << "\" text-anchor=\"middle\" transform=\"rotate(-90 16 "
      << num(T + ph / 2) << ")\">rate (Mbit/s)</text>\n"
      << "<text x=\"16\" y=\"" << num(dT + dh / 2) << "\" text-anchor=\"middle\" transform=\"rotate(-90 16 "
      << num(dT + dh / 2) << ")\">drops/s</text>\n"
      << "</g>\n";
    o << "<path d=\"M" << num(L) << ' ' << num(T) << " V" << num(T + ph) << " H" << num(xr) << " M" << num(L)
      << ' ' << num(dT) << " V" << num(dT + dh) << " H" << num(xr)
      << "\" fill=\"none\" stroke=\"#333333\" stroke-width=\"1\"/>\n";
    o << "<line x1=\"" << num(xe) << "\" y1=\"" << num(T) << "\" x2=\"" << num(xe) << "\" y2=\""
      << num(dT + dh) << "\" stroke=\"#333333\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"/>\n"
      << "<text x=\"" << num(xe - 4) << "\" y=\"" << num(T - 6)
      << "\" text-anchor=\"end\" font-size=\"12\" fill=\"#333333\">capture ends " << fmt("%.10g", span_s)
      << " s</text>\n";

    // Where each legend entry goes: near its line's level at the end of the
    // capture (the mean of the last intervals before it), moved apart.
    struct Key {
        // y is the height of the colour swatch, with the entry's two text lines placed relative to
        // it; cls is an index into r.classes.
        double y;
        size_t cls;
    };
    // As many entries as the panel's height holds: the root and the
    // classes offered most.
    const double kh = 34;  // two lines of text per entry
    // 466 units of height at 34 per entry give room for 13.
    const size_t room = static_cast<size_t>((dT + dh - T) / kh);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++) {
        order[i] = i;
    }
    // The largest value puts a root ahead of the other classes, so it keeps its place in the
    // legend. A class without a summary counts as 0 and comes last.
    auto offered = [&](size_t i) {
        return r.classes[i].parent < 0 ? UINT64_MAX : i < r.summary.size() ? r.summary[i].offered_bytes : 0;
    };
    // A stable sort keeps classes with equal load in their configured order, so equal input gives
    // the same legend on each run.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offered(a) > offered(b); });
    std::vector<bool> keyed(n, false);
    for (size_t k = 0; k < n && k < room; k++) {
        keyed[order[k]] = true;
    }
    std::vector<Key> keys;
    for (size_t i = 0; i < n; i++) {
        if (!keyed[i]) {
            continue;
        }
        double sum = 0;
        int k = 0;
        // Walks back from the last interval and averages up to four that end within the capture.
        // Drain intervals are passed over without being counted in k, as their rates would pull
        // the entry away from its line. A lone interval is used even if it runs past the end.
        for (size_t v = r.intervals.size(); v-- > 0 && k < 4;) {
            const Interval &iv = r.intervals[v];
            if (iv.end_ns <= r.span_ns || r.intervals.size() == 1) {
                sum += bps(iv.classes[i].sent_bytes, iv.end_ns - iv.start_ns) / 1e6;
                k++;
            }
        }
        // With no interval to average, the entry starts from the zero line.
        keys.push_back({Y(k > 0 ? sum / k : 0), i});
    }
    // The two passes below compare neighbours only, so the entries must be in order of height.
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) { return a.y < b.y; });
    // Downward pass: each entry is pushed at least 34 below the one above it. Heights 60, 70 and
    // 200 become 60, 94 and 200.
    for (size_t k = 0; k < keys.size(); k++) {
        keys[k].y = std::max(keys[k].y, k > 0 ? keys[k - 1].y + kh : T + 6);
    }
    // Upward pass: the last entry is held at 488 or above and pushes the others up where needed,
    // so 480 and 514 become 454 and 488. The limit of 13 entries makes this fit: 12 gaps of 34
    // below the top one still leave it at 80 or lower on the page.
    for (size_t k = keys.size(); k-- > 0;) {
        keys[k].y = std::min(keys[k].y, k + 1 < keys.size() ? keys[k + 1].y - kh : dT + dh - kh + 10);
    }
    // Back to class order for the drawing loop. The 0 of a class without an entry is not read.
    std::vector<double> key_y(n, 0);
    for (const Key &k : keys) {
        key_y[k.cls] = k.y;
    }

    for (size_t i = 0; i < n; i++) {
        const ClassInfo &c = r.classes[i];
        const char *col = colour(i);
        o << "<g class=\"cls\" data-class=\"" << xml(c.name) << "\">\n";
        // value must return a height on the page, not a rate. Each interval adds two points of
        // equal height, at its start and its end, which makes the line a staircase; an interval of
        // 10 to 11 s at 5 Mbit/s is a flat piece and the jump to the next is vertical.
        auto series = [&](const char *cls, auto value, const char *attrs) {
            o << "<polyline class=\"" << cls << "\" data-class=\"" << xml(c.name)
              << "\" fill=\"none\" stroke=\"" << col << "\" " << attrs << " points=\"";
            bool any = false;
            for (const Interval &iv : r.intervals) {
                const double t0 = static_cast<double>(iv.start_ns) / 1e9;
                const double t1 = static_cast<double>(iv.end_ns) / 1e9;
                const double y = value(iv);
                o << (any ? " " : "") << num(X(t0)) << ',' << num(y) << ' ' << num(X(t1)) << ',' << num(y);
                any = true;
            }
            o << "\"/>\n";
        };
        // Offered first, underneath; steps, as each figure is an interval's.
        series(
            "offered",
            [&](const Interval &iv) {
                return Y(bps(iv.classes[i].offered_bytes, iv.end_ns - iv.start_ns) / 1e6);
            },
            "stroke-width=\"5\" stroke-opacity=\"0.22\" stroke-linejoin=\"round\"");
        series(
            "sent",
            [&](const Interval &iv) {
                return Y(bps(iv.classes[i].sent_bytes, iv.end_ns - iv.start_ns) / 1e6);
            },
            "stroke-width=\"2\" stroke-linejoin=\"round\"");
        // Rate and max, shown while the pointer is over the class.
        o << "<g class=\"limits\" stroke=\"" << col << "\" stroke-width=\"1\">\n";
        const double yr = Y(static_cast<double>(c.rate) / 1e6), ym = Y(static_cast<double>(c.max) / 1e6);
        o << "<line class=\"rate\" x1=\"" << num(L) << "\" y1=\"" << num(yr) << "\" x2=\"" << num(xr)
          << "\" y2=\"" << num(yr) << "\" stroke-dasharray=\"6 4\"/>\n";
        // With equal values the second line would lie exactly on the first.
        if (c.max != c.rate) {
            o << "<line class=\"max\" x1=\"" << num(L) << "\" y1=\"" << num(ym) << "\" x2=\"" << num(xr)
              << "\" y2=\"" << num(ym) << "\" stroke-dasharray=\"2 3\"/>\n";
        }
        o << "</g>\n";
        // Drops per second, in the lower panel, for a class that dropped.
        bool dropped = false;
        // Looks through the whole series first, so that a class without drops does not add a flat
        // line at zero to the lower panel.
        for (const Interval &iv : r.intervals) {
            dropped = dropped || iv.classes[i].drops > 0;
        }
        if (dropped) {
            o << "<polyline class=\"drops\" data-class=\"" << xml(c.name) << "\" fill=\"none\" stroke=\""
              << col << "\" stroke-width=\"1.5\" points=\"";
            bool any = false;
            for (const Interval &iv : r.intervals) {
                const int64_t len = iv.end_ns - iv.start_ns;
                // Scaled to a second so that intervals of different length compare: 3 drops in 500
                // ms are drawn at 6.
                const double y = DY(
                    len > 0 ? static_cast<double>(iv.classes[i].drops) * 1e9 / static_cast<double>(len) : 0);
                o << (any ? " " : "") << num(X(static_cast<double>(iv.start_ns) / 1e9)) << ',' << num(y)
                  << ' ' << num(X(static_cast<double>(iv.end_ns) / 1e9)) << ',' << num(y);
                any = true;
            }
            o << "\"/>\n";
        }
        // The legend entry: a swatch, the name, and the class's figures.
        if (!keyed[i]) {
            // The class's group has to be closed before moving on, or the next class would nest
            // inside it and react to the same hover.
            o << "</g>\n";
            continue;
        }
        const double ky = key_y[i];
        const double kx = xr + 16;
        // Without a summary the entry leaves out "sent of offered" and shows just rate and max.
        const ClassSummary *s = i < r.summary.size() ? &r.summary[i] : nullptr;
        o << "<line x1=\"" << num(kx) << "\" y1=\"" << num(ky) << "\" x2=\"" << num(kx + 18) << "\" y2=\""
          << num(ky) << "\" stroke=\"" << col << "\" stroke-width=\"3\"/>\n"
          << "<text class=\"key\" x=\"" << num(kx + 24) << "\" y=\"" << num(ky + 5) << "\" fill=\"" << col
          << "\">" << xml(c.name) << "</text>\n"
          << "<text x=\"" << num(kx + 24) << "\" y=\"" << num(ky + 20)
          << "\" font-size=\"11\" fill=\"#555555\">"
          << (s != nullptr
                  ? fmt("%.2f", s->sent_bps / 1e6) + " of " + fmt("%.2f", s->offered_bps / 1e6) + "; "
                  : std::string())
          << "rate " << mbit(c.rate) << ", max " << mbit(c.max) << "</text>\n";
        o << "</g>\n";
    }
    // The test also keeps the unsigned difference from wrapping. With 20 classes the note says 7
    // more; their lines are still drawn, only their legend entries are missing.
    if (n > room) {
        o << "<text x=\"" << num(xr + 16) << "\" y=\"" << num(dT + dh + 18)
          << "\" font-size=\"11\" fill=\"#555555\">"
          << "and " << n - room << " more classes (see the CSV)</text>\n";
    }
    o << "<text x=\"" << num(W - 12) << "\" y=\"" << num(H - 12) << "\" text-anchor=\"end\" font-size=\"11\" "
      << "fill=\"#555555\">solid: sent; wide and light: offered; legend: sent of offered over the capture "
         "(Mbit/s), configured rate and max (Mbit/s, drawn while the pointer is on a class)</text>\n";
    o << "</svg>\n";
    // The file is opened only now, with the text complete, so an existing plot stays untouched
    // until this point.
    return write_file(path, o.str(), err);
}

}  // namespace korvo_replay

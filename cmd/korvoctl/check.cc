// korvoctl check: policy checks without a host.
#include "check.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

namespace korvoctl {

namespace {

// A name as findings show it: cut after 40 bytes (a name too long is an
// error, and its text may be megabytes).
std::string shown(const std::string &name) {
    // A name of exactly 40 bytes is shown whole; one of 41 becomes its first 40 bytes and three
    // dots.
    return name.size() <= 40 ? name : name.substr(0, 40) + "...";
}

}  // namespace

// Nothing returns early, so one class can yield several findings. Each direction is walked twice:
// the first pass judges a class by itself and against its parent, the second needs every class
// seen, since it compares a parent with all its children and a class with the siblings after it.
// Filters belong to the policy rather than to a direction, so they follow once at the end.
std::vector<Finding> check_policy(const Policy &p) {
    std::vector<Finding> out;
    for (size_t i = 0; i < p.interfaces.size(); i++) {
        const IfaceSpec &d = p.interfaces[i];
        const std::string dir =
            "interfaces[" + std::to_string(i) + "] (" + shown(d.name) + " " + d.direction + ")";
        auto at = [&](size_t k) {
            return "interfaces[" + std::to_string(i) + "].classes[" + std::to_string(k) + "] (" +
                   shown(d.classes[k].name) + ")";
        };
        auto error = [&out](const std::string &t, Pos pos) { out.push_back(Finding{true, t, pos}); };
        auto warn = [&out](const std::string &t, Pos pos) { out.push_back(Finding{false, t, pos}); };

        // Filled as the loop below advances, so at entry k it holds just the names up to k, while
        // last is complete before that loop starts. The difference between the two tells a parent
        // listed too late from one that does not exist.
        std::map<std::string, size_t> index;  // name -> its first entry
        std::map<std::string, size_t> last;   // name -> its last entry
        for (size_t k = 0; k < d.classes.size(); k++) {
            last[d.classes[k].name] = k;
        }
        std::string root, dflt;
        for (size_t k = 0; k < d.classes.size(); k++) {
            const ClassSpec &c = d.classes[k];
            // emplace leaves an existing entry alone, so children of a name given twice are
            // compared with its first entry. The second entry still goes through the remaining
            // checks.
            if (!index.emplace(c.name, k).second) {
                error(at(k) + ": the class name is given twice in this direction", c.at);
            }
            if (c.name.size() > 20) {
                error(at(k) + ": the name is longer than 20 characters", c.at);
            }
            if (c.priority < 0 || c.priority > 7) {
                error(at(k) + ": priority " + std::to_string(c.priority) + " is not in 0..7", c.priority_at);
            }
            // The first element spells out the tuple type and the second takes it over. A value of
            // exactly 4294967295 passes.
            for (const auto &[what, v, pos] :
                 {std::tuple{"rate", c.rate, c.rate_at}, {"max", c.max, c.max_at}}) {
                if (v > kMaxClassRate) {
                    error(at(k) + ": " + what + " " + kr::format_rate(v) +
                              " is above 4294967295 bit/s (4.29 Gbit/s), the most a class can have",
                          pos);
                }
            }
            if (c.parent.empty()) {
                if (!root.empty()) {
                    error(at(k) + ": a second root class (a class without parent); the root is " + root,
                          c.at);
                } else {
                    root = c.name;
                }
            } else {
                auto par = index.find(c.parent);
                auto lp = last.find(c.parent);
                // With classes root, a, b, c, where a names c as its parent, index holds root and
                // a by then, but last has c at 3, which is above 1, so the message asks for
                // reordering instead of calling c unknown.
                const bool later = par == index.end() && lp != last.end() && lp->second > k;
                if (par == index.end()) {
                    error(at(k) + ": parent " + c.parent +
                              (later ? " comes after it; list a parent before its children"
                                     : " is not a class of this direction"),
                          c.parent_at);
                } else {
                    const ClassSpec &pc = d.classes[par->second];
                    if (pc.is_default) {
                        error(at(k) + ": its parent " + c.parent +
                                  " is the default class, which has no children",
                              c.parent_at);
                    }
                    // Compared with the parent's rate, not its max; an equal rate is accepted.
                    if (c.rate > pc.rate) {
                        error(at(k) + ": rate " + kr::format_rate(c.rate) + " above its parent's " +
                                  kr::format_rate(pc.rate),
                              c.rate_at);
                    }
                }
            }
            if (c.is_default) {
                if (!dflt.empty()) {
                    error(at(k) + ": a second default class; the default is " + dflt, c.at);
                } else {
                    dflt = c.name;
                }
            }
            if (c.max < c.rate) {
                error(
                    at(k) + ": max " + kr::format_rate(c.max) + " below its rate " + kr::format_rate(c.rate),
                    c.max_at);
            }
            // The test above misses this case, as 0 is not below 0. Rate 0 with a max above 0
            // passes both: such a class sends only what it borrows.
            if (c.rate == 0 && c.max == 0) {
                error(at(k) + ": rate 0 without borrowing (max 0): the class can send nothing", c.rate_at);
            }
            // A byte limit set in the policy, against the time it holds
            // at the class's maximum rate.
            if (c.limit_bytes != 0 && c.max != 0) {
                // Bytes times 8 bits times 1000 ms, over bits per second: 125000 bytes at 10
                // Mbit/s hold 100 ms, 1500 bytes hold 1.2 ms and are warned about. The condition
                // above keeps a max of 0 out of the division.
                const double ms = c.limit_bytes * 8000.0 / static_cast<double>(c.max);
                char t[160];
                // Exactly 2 ms and exactly 1000 ms are accepted.
                if (ms < 2 || ms > 1000) {
                    std::snprintf(t, sizeof t, ": queue_limit %u bytes holds %.3g ms at %s (%s)",
                                  c.limit_bytes, ms, kr::format_rate(c.max).c_str(),
                                  ms < 2 ? "too short for TCP to fill the class" : "a long queueing delay");
                    warn(at(k) + t, c.at);
                }
            }
        }
        // A direction with no classes at all gives no finding here.
        if (!d.classes.empty() && root.empty()) {
            error(dir + ": no root class (a class without parent)", d.at);
        }
        // Children against their parent: rates that add up above it, and
        // inner classes without filters.
        std::map<std::string, uint64_t> child_sum;
        std::set<std::string> has_children;
        for (const ClassSpec &c : d.classes) {
            if (!c.parent.empty()) {
                child_sum[c.parent] += c.rate;
                has_children.insert(c.parent);
            }
        }
        for (size_t k = 0; k < d.classes.size(); k++) {
            const ClassSpec &c = d.classes[k];
            auto s = child_sum.find(c.name);
            // Each child may fit under its parent while the sum does not: children of 6M and 5M
            // under a 10M parent pass the rate check above, but add up to 11M and warn here. An
            // equal sum is fine.
            if (s != child_sum.end() && s->second > c.rate) {
                warn(at(k) + ": its children's rates add up to " + kr::format_rate(s->second) +
                         ", above its rate " + kr::format_rate(c.rate),
                     c.rate_at);
            }
            // The classifier tries siblings in their order, and a class
            // without filters accepts every packet.
            if (!c.parent.empty() && c.filters.empty()) {
                // The search starts after this class, so the last sibling may go without filters.
                // Only the nearest later sibling is named in the message.
                const auto later =
                    std::find_if(d.classes.begin() + static_cast<std::ptrdiff_t>(k) + 1, d.classes.end(),
                                 [&](const ClassSpec &x) { return x.parent == c.parent; });
                if (later != d.classes.end()) {
                    warn(at(k) + ": has no filters, so it takes every packet that reaches it, and " +
                             later->name + " and the siblings after it get none; list it after them",
                         c.at);
                }
            }
            // Separate from the sibling warning above; a class with children and a later sibling
            // but no filters gets both.
            if (!c.parent.empty() && has_children.count(c.name) != 0 && c.filters.empty()) {
                warn(at(k) +
                         ": has children but no filters: it keeps every packet that reaches it and that none "
                         "of "
                         "its "
                         "children match",
                     c.at);
            }
        }
    }
    for (size_t k = 0; k < p.filters.size(); k++) {
        if (p.filters[k].name.size() > 20) {
            out.push_back(Finding{true,
                                  "filters[" + std::to_string(k) + "] (" + shown(p.filters[k].name) +
                                      "): the name is longer than 20 characters",
                                  p.filters[k].at});
        }
    }
    return out;
}

std::string finding_line(const std::string &path, const Finding &f) {
    std::string where = path;
    if (f.at.line != 0) {
        where += ":" + std::to_string(f.at.line) + ":" + std::to_string(f.at.column);
    }
    return where + ": " + (f.error ? "" : "warning: ") + f.text;
}

}  // namespace korvoctl

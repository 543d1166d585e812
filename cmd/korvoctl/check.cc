// korvoctl check: policy checks without a host.
#include "check.h"

#include <cstdio>
#include <map>
#include <set>

namespace korvoctl {

std::vector<Finding> check_policy(const Policy &p) {
    std::vector<Finding> out;
    for (size_t i = 0; i < p.interfaces.size(); i++) {
        const IfaceSpec &d = p.interfaces[i];
        const std::string dir = "interfaces[" + std::to_string(i) + "] (" + d.name + " " + d.direction + ")";
        auto at = [&](size_t k) {
            return "interfaces[" + std::to_string(i) + "].classes[" + std::to_string(k) + "] (" +
                   d.classes[k].name + ")";
        };
        auto error = [&out](const std::string &t) { out.push_back(Finding{true, t}); };
        auto warn = [&out](const std::string &t) { out.push_back(Finding{false, t}); };

        std::map<std::string, size_t> index;  // name -> its first entry
        std::map<std::string, size_t> last;   // name -> its last entry
        for (size_t k = 0; k < d.classes.size(); k++) {
            last[d.classes[k].name] = k;
        }
        std::string root, dflt;
        for (size_t k = 0; k < d.classes.size(); k++) {
            const ClassSpec &c = d.classes[k];
            if (!index.emplace(c.name, k).second) {
                error(at(k) + ": the class name is given twice in this direction");
            }
            if (c.name.size() > 20) {
                error(at(k) + ": the name is longer than 20 characters");
            }
            if (c.priority < 0 || c.priority > 7) {
                error(at(k) + ": priority " + std::to_string(c.priority) + " is not in 0..7");
            }
            if (c.parent.empty()) {
                if (!root.empty()) {
                    error(at(k) + ": a second root class (a class without parent); the root is " + root);
                } else {
                    root = c.name;
                }
            } else {
                auto par = index.find(c.parent);
                auto lp = last.find(c.parent);
                const bool later = par == index.end() && lp != last.end() && lp->second > k;
                if (par == index.end()) {
                    error(at(k) + ": parent " + c.parent +
                          (later ? " comes after it; list a parent before its children"
                                 : " is not a class of this direction"));
                } else {
                    const ClassSpec &pc = d.classes[par->second];
                    if (pc.is_default) {
                        error(at(k) + ": its parent " + c.parent +
                              " is the default class, which has no children");
                    }
                    if (c.rate > pc.rate) {
                        error(at(k) + ": rate " + kr::format_rate(c.rate) + " above its parent's " +
                              kr::format_rate(pc.rate));
                    }
                }
            }
            if (c.is_default) {
                if (!dflt.empty()) {
                    error(at(k) + ": a second default class; the default is " + dflt);
                } else {
                    dflt = c.name;
                }
            }
            if (c.max < c.rate) {
                error(at(k) + ": max " + kr::format_rate(c.max) + " below its rate " +
                      kr::format_rate(c.rate));
            }
            if (c.rate == 0 && c.max == 0) {
                error(at(k) + ": rate 0 without borrowing (max 0): the class can send nothing");
            }
            // A byte limit set in the policy, against the time it holds
            // at the class's maximum rate.
            if (c.limit_bytes != 0 && c.max != 0) {
                const double ms = c.limit_bytes * 8000.0 / static_cast<double>(c.max);
                char t[160];
                if (ms < 2 || ms > 1000) {
                    std::snprintf(t, sizeof t, ": queue_limit %u bytes holds %.3g ms at %s (%s)",
                                  c.limit_bytes, ms, kr::format_rate(c.max).c_str(),
                                  ms < 2 ? "too short for TCP to fill the class" : "a long queueing delay");
                    warn(at(k) + t);
                }
            }
        }
        if (!d.classes.empty() && root.empty()) {
            error(dir + ": no root class (a class without parent)");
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
            if (s != child_sum.end() && s->second > c.rate) {
                warn(at(k) + ": its children's rates add up to " + kr::format_rate(s->second) +
                     ", above its rate " + kr::format_rate(c.rate));
            }
            if (!c.parent.empty() && has_children.count(c.name) != 0 && c.filters.empty()) {
                warn(at(k) +
                     ": has children but no filters: it keeps every packet that reaches it and that none of "
                     "its "
                     "children match");
            }
        }
    }
    return out;
}

}  // namespace korvoctl

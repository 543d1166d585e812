/*
 * One table of classes drives everything here: the bandwidth each class should end up with, the
 * topology text with its traffic sources, and the policy text with its filters and classes. Each
 * function rebuilds that table from the root rate it is given, so expectation, traffic and policy
 * agree only when called with the same root. The expected shares are worked out arithmetically,
 * without running a scheduler.
 */
#include "scaled_policy.h"

#include <algorithm>
#include <cstdio>

namespace korvo_test {

std::vector<ScaledClass> scaled_sample_classes(uint32_t root) {
    const uint64_t r = root;
    // The product is taken in 64 bits because 7 times a root above about 613 Mbit/s no longer fits
    // in 32. Division truncates, so a root of 100000000 gives voice 3333333.
    auto part = [r](uint64_t num, uint64_t den) { return static_cast<uint32_t>(r * num / den); };
    return {
        {"root", root, root, 0, false, 0, 0, false},
        {"voice", part(1, 30), part(1, 30), 0, false, 17, 5004, false},
        {"web", part(4, 9), part(7, 9), 1, false, 6, 80, true},
        {"bulk", part(2, 9), part(5, 9), 2, false, 6, 20, true},
        {"other", part(1, 9), part(1, 9), 3, true, 0, 0, false},
    };
}

std::map<std::string, double> scaled_sample_expected(uint32_t root) {
    const std::vector<ScaledClass> cls = scaled_sample_classes(root);
    std::map<std::string, double> got;
    // Starts as the whole root and loses each sending class's own rate. At 90 Mbit/s that is 90 -
    // 3 - 40 - 20 = 27M to lend; the silent default class leaves its 10M in the pool.
    double left = root;
    for (size_t i = 1; i < cls.size(); i++) {
        const ScaledClass &c = cls[i];
        const bool sends = c.greedy || c.proto != 0;
        got[c.name] = sends ? c.rate : 0.0;
        left -= got[c.name];
    }
    // Borrowers by priority, most urgent first; one priority's borrowers
    // share in proportion to their rates, each up to its maximum.
    for (int32_t p = 0; p < 8 && left > 0; p++) {
        // Holds pointers into cls, which must not change size while they are in use. A priority
        // without borrowers leaves the pool for the next one.
        std::vector<const ScaledClass *> group;
        for (size_t i = 1; i < cls.size(); i++) {
            if (cls[i].greedy && cls[i].priority == p && cls[i].max > cls[i].rate) {
                group.push_back(&cls[i]);
            }
        }
        while (!group.empty() && left > 0) {
            double weight = 0;
            for (const ScaledClass *c : group) {
                weight += c->rate;
            }
            std::vector<const ScaledClass *> capped;
            for (const ScaledClass *c : group) {
                // At 90 Mbit/s web is alone in its group: 40M + 27M = 67M stays below its 70M
                // maximum, so it takes the whole pool and bulk keeps 20M.
                if (got[c->name] + left * c->rate / weight >= c->max) {
                    capped.push_back(c);
                }
            }
            if (capped.empty()) {
                for (const ScaledClass *c : group) {
                    got[c->name] += left * c->rate / weight;
                }
                left = 0;
                break;
            }
            // Capped classes take only what lifts them to their maximum and leave the group; the
            // loop then splits the remainder again by the weights still present.
            for (const ScaledClass *c : capped) {
                left -= c->max - got[c->name];
                got[c->name] = c->max;
                group.erase(std::find(group.begin(), group.end(), c));
            }
        }
    }
    double sum = 0;
    for (size_t i = 1; i < cls.size(); i++) {
        sum += got[cls[i].name];
    }
    got["root"] = sum;
    return got;
}

std::string scaled_sample_topology(uint32_t root, uint64_t link, double start_s) {
    char buf[512];
    std::string t = "links:\n";
    for (int u : {0, 1}) {
        std::snprintf(buf, sizeof buf, "  - {name: simeth%d, rate: %llu, far_end: {peer: simeth%d}}\n", u,
                      static_cast<unsigned long long>(link), 1 - u);
        t += buf;
    }
    t += "sources:\n";
    // Only greedy sources draw from this counter, so web gets 40000 and bulk 40001; the constant
    // source uses its class port at both ends.
    int sport = 40000;
    for (const ScaledClass &c : scaled_sample_classes(root)) {
        if (c.proto == 0) {
            continue;
        }
        const char *proto = c.proto == 6 ? "tcp" : "udp";
        if (c.greedy) {
            std::snprintf(
                buf, sizeof buf,
                "  - {link: simeth0, kind: greedy, proto: %s, src: '10.0.0.1:%d', dst: '10.0.1.10:%u', "
                "size: %u, start: %g}\n",
                proto, sport++, c.port, kScaledGreedyIpBytes, start_s);
        } else {
            std::snprintf(
                buf, sizeof buf,
                "  - {link: simeth0, kind: constant, proto: %s, src: '10.0.0.1:%u', dst: '10.0.1.20:%u', "
                "size: %u, rate: %u, start: %g}\n",
                proto, c.port, c.port, kScaledVoiceIpBytes, c.rate, start_s);
        }
        t += buf;
    }
    return t;
}

std::string scaled_sample_policy(uint32_t root) {
    std::string p = "filters:\n";
    const std::vector<ScaledClass> cls = scaled_sample_classes(root);
    char buf[512];
    for (const ScaledClass &c : cls) {
        if (c.proto != 0) {
            // The filter takes its class's name, which the class entry below uses to refer to it.
            std::snprintf(buf, sizeof buf, "  - {name: %s, items: [{port: {remote: %u, proto: %s}}]}\n",
                          c.name.c_str(), c.port, c.proto == 6 ? "tcp" : "udp");
            p += buf;
        }
    }
    p += "interfaces:\n  - name: simeth0\n    direction: out\n    status: shape\n    scheduler: wrr\n"
         "    classes:\n";
    for (const ScaledClass &c : cls) {
        if (c.name == "root") {
            std::snprintf(buf, sizeof buf, "      - {name: root, rate: %u}\n", c.rate);
        } else {
            // The last four strings are optional parts, empty when they don't apply: voice ends in
            // ", filters: [voice]", other in ", default: true".
            std::snprintf(buf, sizeof buf,
                          "      - {name: %s, parent: root, rate: %u, max: %u, priority: %d%s%s%s%s}\n",
                          c.name.c_str(), c.rate, c.max, c.priority, c.is_default ? ", default: true" : "",
                          c.proto != 0 ? ", filters: [" : "", c.proto != 0 ? c.name.c_str() : "",
                          c.proto != 0 ? "]" : "");
        }
        p += buf;
    }
    return p;
}

}  // namespace korvo_test

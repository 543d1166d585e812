// The sample policy scaled to a root rate, with the traffic that fills it,
// for the rate tests in virtual time (korvo_rates_test) and in real time
// through the host (host_realtime_test): one definition, so both run the
// same classes, filters and sources.
//
// Root R on simeth0 outbound, WRR:
//   voice  R/30         priority 0, UDP to remote port 5004, a constant
//                       source at R/30 of 200-byte frames
//   web    4R/9 to 7R/9 priority 1, TCP to remote port 80, greedy, 1514-byte frames
//   bulk   2R/9 to 5R/9 priority 2, TCP to remote port 20, greedy, 1514-byte frames
//   other  R/9          priority 3, the default class, no traffic
// At R = 90 Mbit/s: 3M; 40M max 70M; 20M max 50M; 10M.  simeth0 is wired to
// simeth1.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvo_test {

struct ScaledClass {
    std::string name;
    uint32_t rate = 0;  // bit/s
    uint32_t max = 0;   // bit/s
    int32_t priority = 0;
    bool is_default = false;
    uint8_t proto = 0;    // filter on the remote port: 6, 17; 0 = none
    uint16_t port = 0;    // remote port, host order
    bool greedy = false;  // its source: greedy, else constant at the class's rate
};

inline constexpr uint32_t kScaledGreedyIpBytes = 1500;  // 1514-byte frames
inline constexpr uint32_t kScaledVoiceIpBytes = 186;    // 200-byte frames

// The root first, then voice, web, bulk, other.
std::vector<ScaledClass> scaled_sample_classes(uint32_t root);

// What CBQ gives each class, bit/s of frames: underlimit classes their
// rates (voice what its source sends), the rest of the root to the
// borrowers by priority up to their maxima (web before bulk); the root the
// sum.  Other sends nothing.
std::map<std::string, double> scaled_sample_expected(uint32_t root);

// The host's topology file: simeth0 and simeth1 at link bit/s, wired to
// each other, with the sources on simeth0 starting after start_s seconds.
std::string scaled_sample_topology(uint32_t root, uint64_t link, double start_s = 0.2);
// korvoctl's policy file for simeth0 outbound.
std::string scaled_sample_policy(uint32_t root);

}  // namespace korvo_test

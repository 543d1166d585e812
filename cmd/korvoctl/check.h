// korvoctl check: the mistakes of a policy that the kernel would refuse or
// that an operator would not mean, found without a host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "policy.h"

namespace korvoctl {

struct Finding {
    bool error;        // false: a warning, the policy still loads
    std::string text;  // "interfaces[0].classes[2] (web): rate 30M above its parent's 10M"
    Pos at;            // the value or entry it is about, where the policy was read from a file
};

// The most a class's rate or max can be: the kernel keeps them in 32 bits.
constexpr uint64_t kMaxClassRate = 0xffffffffULL;

// Every finding of p, in the order of its entries.  Errors:
//   - a direction's classes without exactly one root, a class named twice,
//     a name longer than 20 characters, a priority outside 0..7;
//   - a parent that is not a class of the direction or comes after its
//     child, a child of the default class, two default classes;
//   - max below the rate, rate 0 without borrowing (max 0), a rate above
//     the parent's rate, a rate or max above kMaxClassRate;
//   - a filter name longer than 20 characters.
// Warnings:
//   - children whose rates add up to more than their parent's rate;
//   - an inner class other than the root without filters: it keeps every
//     packet that reaches it and that none of its children match;
//   - a class without filters listed before a sibling: siblings are tried
//     in their order and it accepts every packet, so the later ones get
//     none (the default class without filters belongs last).
// Every tree that passes without an error can be sent as it stands
// (build_order in apply.h).
std::vector<Finding> check_policy(const Policy &p);

// A finding as one line of the tools' output, after the policy's name:
// "policy.yaml:23:15: warning: interfaces[0].classes[0] (root): ...".
std::string finding_line(const std::string &path, const Finding &f);

}  // namespace korvoctl

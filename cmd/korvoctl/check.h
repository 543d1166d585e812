// korvoctl check: the mistakes of a policy that the kernel would refuse or
// that an operator would not mean, found without a host.
#pragma once

#include <string>
#include <vector>

#include "policy.h"

namespace korvoctl {

struct Finding {
    bool error;        // false: a warning, the policy still loads
    std::string text;  // "interfaces[0].classes[2] (web): rate 30M above its parent's 10M"
};

// Every finding of p, in the order of its entries.  Errors:
//   - a direction's classes without exactly one root, a class named twice,
//     a name longer than 20 characters, a priority outside 0..7;
//   - a parent that is not a class of the direction or comes after its
//     child, a child of the default class, two default classes;
//   - max below the rate, rate 0 without borrowing (max 0), a rate above
//     the parent's rate.
// Warnings:
//   - children whose rates add up to more than their parent's rate;
//   - an inner class other than the root without filters: it keeps every
//     packet that reaches it and that none of its children match.
std::vector<Finding> check_policy(const Policy &p);

}  // namespace korvoctl

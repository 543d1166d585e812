// korvoctl apply: the smallest set of commands that turns the live
// configuration into a policy's, without a reset.
//
// A plan is computed from two policies, the live one (read back as `show`
// reads it) and the wanted one, and run in one config-mode bracket:
//
//   - classes that stay are modified in place (rates, priority, TOS mark,
//     flow reports, parent and place among their siblings), so their
//     traffic keeps flowing and their counters stay;
//   - new classes are added parents first, removed ones deleted leaves
//     first (after every class that stays has moved out from under them);
//   - filters are added, their items replaced (reset, then added again) or
//     deleted; bindings change one class at a time;
//   - statuses are set last.
//
// A direction is built from nothing (cleared, then loaded) when it has no
// hierarchy yet, when its root is another class, or when its default class
// changes: the kernel can neither rename a root nor make a class the
// default in place.  Filters whose items the kernel cannot read back (URL
// items) are always replaced.  A direction that the policy no longer names
// is cleared and switched off.  LAN-mode pairings are set again, before
// everything else, when they differ (or when the live ones could not be
// read back whole).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client.h"
#include "policy.h"

namespace korvoctl {

// One command of a plan.
struct Change {
    enum class Kind {
        enter,         // CBQ_ENTER_CONFIG on iface/dir
        leave,         // CBQ_LEAVE_CONFIG
        fl_enter,      // CBQ_FL_CONFIG_ENTER
        fl_leave,      // CBQ_FL_CONFIG_LEAVE
        clear,         // CBQ_CLEAR_HIERARCHY
        add_class,     // CBQ_ADD_CLASS: cls under parent after prev
        mod_class,     // CBQ_MOD_CLASS: cls under parent after prev
        del_class,     // CBQ_DEL_CLASS: cls.name
        add_filter,    // CBQ_ADD_FILTER: a new filter with its items
        reset_filter,  // CBQ_RESET_FILTER, then CBQ_ADD_FILTER of its items
        del_filter,    // CBQ_DEL_FILTER
        bind,          // CBQ_ADD_CL_FILTER: filters to cls.name
        unbind,        // CBQ_DEL_CL_FILTER
        status,        // CBQ_SET_IF_STATUS
        sharing,       // CBQ_SET_SHARING (the value in sharing)
        lans,          // CBQ_SET_IF_INFO of every pairing in lans
    };
    Kind kind;
    std::string iface, dir;          // the direction (class, bracket and status kinds)
    ClassSpec cls;                   // class kinds: the class as it is to be
    std::string prev;                // add/mod: previous sibling, empty: first child
    int schedtype = 0;               // add of a root: 0 wrr, 1 prr
    FilterSpec filter;               // filter kinds
    std::vector<std::string> names;  // bind/unbind: filter names
    int status = 0;                  // status
    std::string text;                // one line saying what it does
    std::vector<LanSpec> lans;       // lans: the pairings to set
    bool set_queue = false;          // mod_class: the class queue changes too (CBQ_SET_CL_QDISC)
    int sharing = 0;                 // sharing: CBQ_SHARING_*
};

// One class of a direction built from nothing, as it is sent: its entry
// in the direction's classes and the sibling it is added after (empty: as
// its parent's first child).
struct ClassAdd {
    size_t index;
    std::string prev;
};

// The order in which load and apply add a direction's classes: parents
// before children, every class where the policy lists it among its
// siblings.  The kernel takes neither the root nor the default class as
// the previous sibling of a class being added, so the default class is
// added after its siblings, next to the one the policy lists before it,
// and the classes listed after it are added after that one.  Every class
// tree that check accepts can be built this way.
std::vector<ClassAdd> build_order(const IfaceSpec &w);

// Whether the pairings read back from the kernel (live) are wanted's in
// all that the interface query reports: the same router sides with the
// same LAN sides, modes and router addresses, and the router MAC wanted
// names (any, where wanted leaves it to be learnt).  This host's MAC and
// addresses are not reported, so they are taken on trust.
bool lans_agree_as_reported(const std::vector<LanSpec> &live, const std::vector<LanSpec> &wanted);

// The commands that turn live into wanted, in the order they are sent.
// Empty when nothing differs.
std::vector<Change> plan_changes(const Policy &live, const Policy &wanted);

// Sends the plan over c; the bracket is closed again after a failure.  On
// failure *err says which command failed and why, and *done lists the
// commands that were carried out before it.
bool run_plan(kr::Client &c, const std::vector<Change> &plan, const IfhandleMap &map,
              std::vector<std::string> *done, std::string *err);

}  // namespace korvoctl

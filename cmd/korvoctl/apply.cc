// korvoctl apply: planning and running the commands of a change.
#include "apply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace korvoctl {

namespace {

using Kind = Change::Kind;

std::string dir_text(const std::string &iface, const std::string &dir) {
    return iface + " " + dir;
}

// The pointer points into i.classes, so it holds only while that vector is left unchanged. A null
// result is a normal answer here: plan_diff reads it as "new" when searching the live classes and
// as "to be deleted" when searching the wanted ones.
const ClassSpec *find_class(const IfaceSpec &i, const std::string &name) {
    for (const ClassSpec &c : i.classes) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// The root is recognised by its empty parent name alone. With several such classes the first
// listed is taken; null means the direction has no classes or none without a parent, and
// plan_changes treats those two cases differently.
const ClassSpec *root_of(const IfaceSpec &i) {
    for (const ClassSpec &c : i.classes) {
        if (c.parent.empty()) {
            return &c;
        }
    }
    return nullptr;
}

// An empty string stands for "no default class", so two directions that both lack one compare
// equal in plan_changes and cause no rebuild.
std::string default_of(const IfaceSpec &i) {
    for (const ClassSpec &c : i.classes) {
        if (c.is_default) {
            return c.name;
        }
    }
    return {};
}

// Name and direction together are the key: the two directions of one interface are separate
// entries with their own class trees, and are planned apart.
const IfaceSpec *find_iface(const Policy &p, const std::string &name, const std::string &dir) {
    for (const IfaceSpec &i : p.interfaces) {
        if (i.name == name && i.direction == dir) {
            return &i;
        }
    }
    return nullptr;
}

const FilterSpec *find_filter(const Policy &p, const std::string &name) {
    for (const FilterSpec &f : p.filters) {
        if (f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

// Compares every part of an item that a plan could have to change, the URL descriptors included. A
// field added to the items must be added here too, or a policy that changes just that field would
// plan nothing for the filter.
bool item_equal(const kr::FilterItem &a, const kr::FilterItem &b) {
    if (a.type != b.type || a.remote != b.remote || a.addr != b.addr || a.mask != b.mask ||
        a.lport != b.lport || a.rport != b.rport || a.proto != b.proto || a.tos_mask != b.tos_mask ||
        a.tos_match != b.tos_match) {
        return false;
    }
    for (int k = 0; k < CBQ_FL_URL_NDESC; k++) {
        if (a.url[k].text != b.url[k].text || a.url[k].match != b.url[k].match) {
            return false;
        }
    }
    return true;
}

// Items are compared position by position, so the same items in another order count as a
// difference and make plan_changes replace them.
bool items_equal(const FilterSpec &live, const FilterSpec &wanted) {
    if (!live.note.empty() || live.items.size() != wanted.items.size()) {
        return false;  // items the kernel cannot show are never known to be equal
    }
    for (size_t k = 0; k < live.items.size(); k++) {
        if (!item_equal(live.items[k], wanted.items[k])) {
            return false;
        }
    }
    return true;
}

// What differs in a class's own settings, as "rate 4M -> 6M, priority 1 -> 2".
std::string setting_changes(const ClassSpec &a, const ClassSpec &b) {
    std::string out;
    auto add = [&out](const std::string &s) { out += (out.empty() ? "" : ", ") + s; };
    if (a.rate != b.rate) {
        add("rate " + kr::format_rate(a.rate) + " -> " + kr::format_rate(b.rate));
    }
    if (a.max != b.max) {
        add("max " + kr::format_rate(a.max) + " -> " + kr::format_rate(b.max));
    }
    if (a.priority != b.priority) {
        add("priority " + std::to_string(a.priority) + " -> " + std::to_string(b.priority));
    }
    if (a.tos_mask != b.tos_mask || a.tos_mark != b.tos_mark) {
        // With two hex digits per value the text takes 31 characters, for example "tos_mark
        // 0x08/0xfc -> 0x10/0xfc", and snprintf cuts anything that would pass the end of the
        // buffer.
        char t[64];
        std::snprintf(t, sizeof t, "tos_mark 0x%02x/0x%02x -> 0x%02x/0x%02x", a.tos_mark, a.tos_mask,
                      b.tos_mark, b.tos_mask);
        add(t);
    }
    if (a.flow_reports != b.flow_reports) {
        add(std::string("flow_reports ") + (a.flow_reports ? "true" : "false") + " -> " +
            (b.flow_reports ? "true" : "false"));
    }
    // Queues are compared through their printed form, so a queue setting that queue_text does not
    // print is not seen as a change. plan_diff makes the same comparison for set_queue, which
    // keeps the plan's text and the request sent in step.
    if (queue_text(a) != queue_text(b)) {
        add("queue " + queue_text(a) + " -> " + queue_text(b));
    }
    return out;
}

std::string class_settings(const ClassSpec &c) {
    std::string s = "rate " + kr::format_rate(c.rate) + ", max " + kr::format_rate(c.max) + ", priority " +
                    std::to_string(c.priority);
    if (c.is_default) {
        s += ", default";
    }
    return s;
}

std::string join(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v) {
        out += (out.empty() ? "" : ", ") + s;
    }
    return out;
}

// The classes of a direction as the plan moves them: parent and sibling
// order of every class, starting from the live tree.
struct Tree {
    std::map<std::string, std::string> parent;
    std::map<std::string, std::vector<std::string>> children;  // "" holds the root

    // Puts name right after prev, or first when prev is empty. With siblings a, b, inserting c
    // after a gives a, c, b; inserting it with an empty prev gives c, a, b. A prev that is not
    // among the siblings leaves the iterator at the end, so the name is appended.
    void insert(const std::string &name, const std::string &par, const std::string &prev) {
        std::vector<std::string> &sib = children[par];
        auto at = prev.empty() ? sib.begin() : std::find(sib.begin(), sib.end(), prev);
        if (!prev.empty() && at != sib.end()) {
            ++at;
        }
        sib.insert(at, name);
        parent[name] = par;
    }
    // Uses the parent recorded in the map to find the sibling list, so it must run before insert
    // overwrites that record when a class moves.
    void remove(const std::string &name) {
        std::vector<std::string> &sib = children[parent[name]];
        sib.erase(std::remove(sib.begin(), sib.end(), name), sib.end());
        parent.erase(name);
    }
    // The sibling just before name, passing over the siblings that are on
    // their way out (gone(s) true: deleted or moved elsewhere later).
    template <typename Gone>
    std::string prev_of(const std::string &name, Gone gone) const {
        auto p = parent.find(name);
        if (p == parent.end()) {
            return {};
        }
        const std::vector<std::string> &sib = children.at(p->second);
        std::string prev;
        for (const std::string &s : sib) {
            if (s == name) {
                return prev;
            }
            if (!gone(s)) {
                prev = s;
            }
        }
        return prev;
    }
};

// The previous sibling of each wanted class in the wanted order.
std::map<std::string, std::string> wanted_prev(const IfaceSpec &w) {
    std::map<std::string, std::string> last;  // parent -> its last child so far
    std::map<std::string, std::string> prev;
    for (const ClassSpec &c : w.classes) {
        prev[c.name] = last[c.parent];
        last[c.parent] = c.name;
    }
    return prev;
}

}  // namespace

// Gives the order in which a direction is built from nothing and the sibling each class is added
// after. For siblings a, D, b with D the default: a goes first, b would follow D and so follows a
// instead, then D is added after a, which pushes b back and yields a, D, b.
std::vector<ClassAdd> build_order(const IfaceSpec &w) {
    const std::map<std::string, std::string> prev = wanted_prev(w);
    auto prev_of = [&prev](const std::string &name) {
        auto it = prev.find(name);
        return it == prev.end() ? std::string() : it->second;
    };
    // The default class (not the root, which has no siblings) waits until
    // its siblings are in; those listed after it go after the one before it.
    size_t dflt = w.classes.size();
    for (size_t k = 0; k < w.classes.size() && dflt == w.classes.size(); ++k) {
        if (w.classes[k].is_default && !w.classes[k].parent.empty()) {
            dflt = k;
        }
    }
    std::vector<ClassAdd> out;
    for (size_t k = 0; k < w.classes.size(); ++k) {
        if (k == dflt) {
            continue;
        }
        std::string pv = prev_of(w.classes[k].name);
        // One step back is enough, because there is a single delayed class and its own predecessor
        // is a different sibling. If the default is the first child, pv becomes empty and the
        // class goes in first.
        if (dflt != w.classes.size() && pv == w.classes[dflt].name) {
            pv = prev_of(pv);
        }
        out.push_back(ClassAdd{k, pv});
    }
    if (dflt != w.classes.size()) {
        out.push_back(ClassAdd{dflt, prev_of(w.classes[dflt].name)});
    }
    return out;
}

namespace {

// The changes of one direction that is built from nothing.
void plan_build(const IfaceSpec &w, std::vector<Change> *out) {
    for (const ClassAdd &a : build_order(w)) {
        const ClassSpec &c = w.classes[a.index];
        Change ch{Kind::add_class, w.name, w.direction};
        ch.cls = c;
        ch.prev = a.prev;
        ch.schedtype = w.schedtype;
        ch.text = dir_text(w.name, w.direction) + ": add class " + c.name +
                  (c.parent.empty() ? " as the root" : " under " + c.parent) +
                  (ch.prev.empty() ? "" : " after " + ch.prev) + " (" + class_settings(c) + ")";
        out->push_back(std::move(ch));
    }
}

// The class changes of one direction that stays: adds, moves and
// modifications, deletions.
void plan_diff(const IfaceSpec &l, const IfaceSpec &w, std::vector<Change> *out) {
    const std::string where = dir_text(w.name, w.direction);
    Tree t;
    // The model starts as the live tree, with siblings in the order in which the live policy lists
    // them.
    for (const ClassSpec &c : l.classes) {
        t.children[c.parent].push_back(c.name);
        t.parent[c.name] = c.parent;
    }
    std::set<std::string> removed;
    for (const ClassSpec &c : l.classes) {
        if (find_class(w, c.name) == nullptr) {
            removed.insert(c.name);
        }
    }
    std::map<std::string, std::string> prev = wanted_prev(w);
    const std::string dflt = default_of(l);
    // New classes, parents first (a parent may come after its child in the
    // policy's list only if the list is wrong; such a class is left out and
    // the kernel's answer to its parent's absence names it).
    std::vector<const ClassSpec *> pending;
    for (const ClassSpec &c : w.classes) {
        if (find_class(l, c.name) == nullptr) {
            pending.push_back(&c);
        }
    }
    // Repeats passes over the pending classes until one adds nothing. If c under b is listed
    // before the new class b, the first pass skips c and adds b, and the second adds c. The
    // progress flag is what ends the loop when some parent never appears.
    for (bool progress = true; progress && !pending.empty();) {
        progress = false;
        for (auto it = pending.begin(); it != pending.end();) {
            const ClassSpec &c = **it;
            if (t.parent.count(c.parent) == 0) {
                ++it;
                continue;
            }
            Change ch{Kind::add_class, w.name, w.direction};
            ch.cls = c;
            // The kernel adds a class after a sibling under the same parent
            // only, and after no default class: where the sibling it is to
            // follow is not there yet (it moves in later) it goes in first,
            // before the default it goes in before that, and the moves below
            // put it where it belongs.
            ch.prev = prev[c.name];
            // Live a, D with D the default and wanted a, D, n: n may not follow D, so it is added
            // after a, giving a, n, D. The loop over the wanted classes then finds D behind n
            // instead of a and moves it, which gives a, D, n.
            if (!ch.prev.empty() && ch.prev == dflt) {
                ch.prev = t.prev_of(dflt, [](const std::string &) { return false; });
            }
            // Checked after the default has been stepped over, because the replacement must pass
            // the same test. A predecessor that is itself still pending, or still sits under
            // another parent, is dropped, and the class goes in as first child for now.
            if (auto pp = t.parent.find(ch.prev);
                !ch.prev.empty() && (pp == t.parent.end() || pp->second != c.parent)) {
                ch.prev.clear();
            }
            ch.text = where + ": add class " + c.name + " under " + c.parent +
                      (ch.prev.empty() ? "" : " after " + ch.prev) + " (" + class_settings(c) + ")";
            t.insert(c.name, c.parent, ch.prev);
            out->push_back(std::move(ch));
            it = pending.erase(it);
            progress = true;
        }
    }
    // A sibling is on its way out when it is deleted, or moves under
    // another parent later in this pass.
    auto gone = [&](const std::string &s) {
        const ClassSpec *wc = find_class(w, s);
        return wc == nullptr || wc->parent != t.parent[s];
    };
    // Wanted order matters: the predecessor a class is placed after is listed earlier, so it has
    // already had its turn. Live a, b, c wanted as c, a, b needs one change: c moves to the front,
    // after which a and b are found in place.
    for (const ClassSpec &c : w.classes) {
        if (t.parent.count(c.name) == 0) {
            continue;  // its parent never came: not added
        }
        const ClassSpec *lc = find_class(l, c.name);
        // A class added above has no live entry and its add carried all settings, so it can appear
        // here for a move only.
        const std::string settings = lc != nullptr ? setting_changes(*lc, c) : std::string();
        const std::string want_prev = prev[c.name];
        const bool moved = t.parent[c.name] != c.parent || t.prev_of(c.name, gone) != want_prev;
        if (settings.empty() && !moved) {
            continue;
        }
        // The change carries the full wanted settings, parent and predecessor even when a single
        // value differs, because Runner::run sends them all in one request. Leaving prev empty for
        // a mere rate change would ask for the class to be first child.
        Change ch{Kind::mod_class, w.name, w.direction};
        ch.cls = c;
        ch.prev = want_prev;
        ch.set_queue = lc != nullptr && queue_text(*lc) != queue_text(c);
        std::string what = settings;
        if (moved) {
            what += (what.empty() ? "" : ", ") + std::string("move under ") +
                    (c.parent.empty() ? "none" : c.parent) +
                    (want_prev.empty() ? " as first child" : " after " + want_prev);
        }
        ch.text = where + ": modify class " + c.name + " (" + what + ")";
        // The model must follow the planned move at once; the sibling checks for the remaining
        // classes would otherwise be made against an order the kernel no longer has.
        if (moved) {
            t.remove(c.name);
            t.insert(c.name, c.parent, want_prev);
        }
        out->push_back(std::move(ch));
    }
    // Walks the live list backwards, so a class listed after its parent is deleted before it.
    for (auto c = l.classes.rbegin(); c != l.classes.rend(); ++c) {
        if (removed.count(c->name) != 0) {
            Change ch{Kind::del_class, w.name, w.direction};
            ch.cls = *c;
            ch.text = where + ": delete class " + c->name;
            out->push_back(std::move(ch));
        }
    }
}

// Binding changes of one class: unbind what the wanted class lacks, bind
// what it adds (filters is the live binding list, or empty for a new class).
void plan_bindings(const std::string &iface, const std::string &dir, const ClassSpec &c,
                   const std::vector<std::string> &live, std::vector<Change> *unbinds,
                   std::vector<Change> *binds) {
    std::vector<std::string> gone, added;
    for (const std::string &f : live) {
        if (std::find(c.filters.begin(), c.filters.end(), f) == c.filters.end()) {
            gone.push_back(f);
        }
    }
    for (const std::string &f : c.filters) {
        if (std::find(live.begin(), live.end(), f) == live.end()) {
            added.push_back(f);
        }
    }
    if (!gone.empty()) {
        Change ch{Kind::unbind, iface, dir};
        ch.cls = c;
        ch.names = gone;
        ch.text = dir_text(iface, dir) + ": unbind filters " + join(gone) + " from class " + c.name;
        unbinds->push_back(std::move(ch));
    }
    if (!added.empty()) {
        Change ch{Kind::bind, iface, dir};
        ch.cls = c;
        ch.names = added;
        ch.text = dir_text(iface, dir) + ": bind class " + c.name + " to filters " + join(added);
        binds->push_back(std::move(ch));
    }
}

}  // namespace

// The strict comparison that decides whether the plan sets the LAN pairs again. Pairs are compared
// in order, so reordering them counts as a change, and a note on a live pair makes the whole list
// unequal.
bool lans_equal(const std::vector<LanSpec> &a, const std::vector<LanSpec> &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t k = 0; k < a.size(); k++) {
        const LanSpec &x = a[k], &y = b[k];
        if (!x.note.empty() || x.router_side != y.router_side || x.lan_side != y.lan_side ||
            x.iptrans_mode != y.iptrans_mode || x.nonip_mode != y.nonip_mode ||
            x.mcast_mode != y.mcast_mode || x.router_addresses != y.router_addresses ||
            x.router_mac != y.router_mac || x.our_mac != y.our_mac || x.local_address != y.local_address ||
            x.local_netmask != y.local_netmask) {
            return false;
        }
    }
    return true;
}

// The looser comparison: pairs are matched by router_side whatever their order, notes are ignored,
// and our_mac, local_address and local_netmask are not compared. The router's MAC address counts
// only when the wanted pair gives one.
bool lans_agree_as_reported(const std::vector<LanSpec> &live, const std::vector<LanSpec> &wanted) {
    if (live.size() != wanted.size()) {
        return false;
    }
    for (const LanSpec &w : wanted) {
        const auto l = std::find_if(live.begin(), live.end(),
                                    [&](const LanSpec &x) { return x.router_side == w.router_side; });
        if (l == live.end() || l->lan_side != w.lan_side || l->iptrans_mode != w.iptrans_mode ||
            l->nonip_mode != w.nonip_mode || l->mcast_mode != w.mcast_mode ||
            l->router_addresses != w.router_addresses || (w.router_mac && l->router_mac != w.router_mac)) {
            return false;
        }
    }
    return true;
}

// Plans each direction by itself first, then the filters, and last merges the parts phase by phase
// over all directions. The plan is only data: nothing is sent here, and when live and wanted agree
// the result is empty.
std::vector<Change> plan_changes(const Policy &live, const Policy &wanted) {
    struct DirPlan {
        std::string iface, dir;
        std::string why_rebuilt;  // non-empty: cleared first
        std::vector<Change> classes, unbinds, binds;
        std::optional<int> status;
        std::optional<int> sharing;  // to set: the policy names it and the direction differs
    };
    std::vector<DirPlan> dirs;
    for (const IfaceSpec &w : wanted.interfaces) {
        DirPlan d{w.name, w.direction, {}, {}, {}, {}, {}};
        const IfaceSpec *l = find_iface(live, w.name, w.direction);
        const ClassSpec *lroot = l != nullptr ? root_of(*l) : nullptr;
        const ClassSpec *wroot = root_of(w);
        // A live hierarchy that cannot become the wanted one in place is
        // cleared; a direction without one is built from nothing.
        if (l != nullptr && !l->classes.empty()) {
            if (lroot == nullptr) {
                d.why_rebuilt = "its hierarchy has no root";
            } else if (wroot == nullptr || wroot->name != lroot->name) {
                d.why_rebuilt = "its root class changes";
            } else if (default_of(*l) != default_of(w)) {
                d.why_rebuilt = "its default class changes";
            }
        }
        // No live root covers a direction that is not there, one without classes and one whose
        // classes have no root. The last of these has a reason set above and is cleared first; the
        // other two are built straight away.
        const bool build = lroot == nullptr || !d.why_rebuilt.empty();
        if (build) {
            plan_build(w, &d.classes);
            for (const ClassSpec &c : w.classes) {
                // The empty live list makes plan_bindings bind each filter the class names, since
                // classes that have just been added start without bindings.
                plan_bindings(w.name, w.direction, c, {}, &d.unbinds, &d.binds);
            }
        } else {
            plan_diff(*l, w, &d.classes);
            for (const ClassSpec &c : w.classes) {
                const ClassSpec *lc = find_class(*l, c.name);
                plan_bindings(w.name, w.direction, c,
                              lc != nullptr ? lc->filters : std::vector<std::string>{}, &d.unbinds, &d.binds);
            }
        }
        const std::optional<int> was = l != nullptr ? l->status : std::nullopt;
        // A policy that gives no status leaves the live one alone. After a build it is sent even
        // if it equals the old one; otherwise only when it differs, and a live status that is not
        // known counts as different.
        if (w.status && (build || was != w.status)) {
            d.status = w.status;
        }
        // The mode outlives the hierarchy: set only where it differs.
        if (w.sharing && *w.sharing != (l != nullptr && l->sharing ? *l->sharing : CBQ_SHARING_PRIORITY)) {
            d.sharing = w.sharing;
        }
        dirs.push_back(std::move(d));
    }
    for (const IfaceSpec &l : live.interfaces) {
        // A live direction the policy does not name is cleared and its status set to 0. One that
        // has no classes is passed over, so it does not show up again in the next plan.
        if (find_iface(wanted, l.name, l.direction) == nullptr && !l.classes.empty()) {
            DirPlan d{l.name, l.direction, "the policy no longer names it", {}, {}, {}, 0};
            dirs.push_back(std::move(d));
        }
    }

    std::vector<Change> fl_changes, fl_deletes;
    for (const FilterSpec &f : wanted.filters) {
        const FilterSpec *lf = find_filter(live, f.name);
        if (lf == nullptr) {
            Change ch{Kind::add_filter};
            ch.filter = f;
            ch.text = "filters: add filter " + f.name;
            fl_changes.push_back(std::move(ch));
        } else if (!items_equal(*lf, f)) {
            Change ch{Kind::reset_filter};
            ch.filter = f;
            ch.text = "filters: replace the items of filter " + f.name;
            fl_changes.push_back(std::move(ch));
        }
    }
    for (const FilterSpec &f : live.filters) {
        if (find_filter(wanted, f.name) == nullptr) {
            Change ch{Kind::del_filter};
            ch.filter = f;
            ch.text = "filters: delete filter " + f.name;
            fl_deletes.push_back(std::move(ch));
        }
    }

    std::vector<Change> out;
    // A policy without LAN pairs leaves the live ones as they are; it does not remove them.
    // Otherwise the whole wanted list goes into one change, placed before any direction enters
    // config mode.
    if (!wanted.lans.empty() && !lans_equal(live.lans, wanted.lans)) {
        Change ch{Kind::lans};
        ch.lans = wanted.lans;
        std::string names;
        for (const LanSpec &l : wanted.lans) {
            names += (names.empty() ? "" : ", ") + l.router_side + "/" + l.lan_side;
        }
        ch.text = "lan: pair " + names;
        out.push_back(std::move(ch));
    }
    // The same test decides on enter and leave, so the two always come in pairs, and a direction
    // with nothing to change is never put into config mode. A new kind of change in DirPlan has to
    // be tested here as well.
    auto touched = [](const DirPlan &d) {
        return !d.why_rebuilt.empty() || !d.classes.empty() || !d.unbinds.empty() || !d.binds.empty() ||
               d.status.has_value() || d.sharing.has_value();
    };
    // All directions enter config mode before the first hierarchy is cleared. run_plan stops at
    // the first failure, so if one of them cannot be entered, no class, filter or binding has been
    // touched yet.
    for (const DirPlan &d : dirs) {
        if (touched(d)) {
            out.push_back(Change{Kind::enter,
                                 d.iface,
                                 d.dir,
                                 {},
                                 {},
                                 0,
                                 {},
                                 {},
                                 0,
                                 dir_text(d.iface, d.dir) + ": enter config mode"});
        }
    }
    for (const DirPlan &d : dirs) {
        if (!d.why_rebuilt.empty()) {
            out.push_back(Change{Kind::clear,
                                 d.iface,
                                 d.dir,
                                 {},
                                 {},
                                 0,
                                 {},
                                 {},
                                 0,
                                 dir_text(d.iface, d.dir) + ": clear the hierarchy (" + d.why_rebuilt + ")"});
        }
    }
    for (const DirPlan &d : dirs) {
        out.insert(out.end(), d.classes.begin(), d.classes.end());
    }
    // Unbinds come before the filter section and binds after it: a filter is released by the
    // classes that stay before it is deleted, and a new filter exists, with its handle known,
    // before a class is bound to it.
    for (const DirPlan &d : dirs) {
        out.insert(out.end(), d.unbinds.begin(), d.unbinds.end());
    }
    if (!fl_changes.empty() || !fl_deletes.empty()) {
        out.push_back(
            Change{Kind::fl_enter, {}, {}, {}, {}, 0, {}, {}, 0, "filters: enter filter configuration"});
        out.insert(out.end(), fl_changes.begin(), fl_changes.end());
        out.insert(out.end(), fl_deletes.begin(), fl_deletes.end());
        out.push_back(
            Change{Kind::fl_leave, {}, {}, {}, {}, 0, {}, {}, 0, "filters: leave filter configuration"});
    }
    for (const DirPlan &d : dirs) {
        out.insert(out.end(), d.binds.begin(), d.binds.end());
    }
    for (const DirPlan &d : dirs) {
        if (d.sharing) {
            Change ch{Kind::sharing, d.iface, d.dir};
            ch.sharing = *d.sharing;
            ch.text = dir_text(d.iface, d.dir) + ": set sharing " + sharing_name(*d.sharing);
            out.push_back(std::move(ch));
        }
    }
    // The status is set once classes, bindings and sharing mode are in place, and still inside the
    // config bracket that the last loop closes.
    for (const DirPlan &d : dirs) {
        if (d.status) {
            out.push_back(Change{Kind::status,
                                 d.iface,
                                 d.dir,
                                 {},
                                 {},
                                 0,
                                 {},
                                 {},
                                 *d.status,
                                 dir_text(d.iface, d.dir) + ": set status " + status_name(*d.status)});
        }
    }
    for (const DirPlan &d : dirs) {
        if (touched(d)) {
            out.push_back(Change{Kind::leave,
                                 d.iface,
                                 d.dir,
                                 {},
                                 {},
                                 0,
                                 {},
                                 {},
                                 0,
                                 dir_text(d.iface, d.dir) + ": leave config mode"});
        }
    }
    return out;
}

namespace {

// Handles the plan needs, looked up once and learnt from replies.
class Runner {
public:
    Runner(kr::Client &c, const IfhandleMap &map) : c_(c), map_(map) {}

    bool run(const Change &ch, std::string *err);
    // Looks up, before any direction enters config mode (where the class
    // queries refuse), the handles of the live classes the plan names.
    void learn_handles(const std::vector<Change> &plan);
    // Ends every bracket that was entered (after a failure).
    void close_brackets();

private:
    // Common path for requests that must succeed. *out is written only on success and *err only on
    // failure, so callers can return false at once and the message with the change's text stays as
    // it is.
    bool ioctl(int cmd, const std::vector<uint8_t> &rec, const std::string &what, kr::CtlReply *out,
               std::string *err) {
        kr::CtlReply r = c_.ioctl(cmd, rec);
        if (!r.ok()) {
            *err = kr::describe_failure(what, r);
            return false;
        }
        if (out != nullptr) {
            *out = std::move(r);
        }
        return true;
    }
    // Only handles that were found are cached. A failed lookup is tried again on the next call,
    // which lets run report an error that learn_handles ignored.
    std::optional<uint32_t> ifh(const std::string &iface, const std::string &dir, std::string *err) {
        auto key = iface + "_" + dir;
        auto it = ifh_.find(key);
        if (it != ifh_.end()) {
            return it->second;
        }
        auto h = resolve_ifhandle(c_, iface, dir, map_, err);
        if (h) {
            ifh_[key] = *h;
        }
        return h;
    }
    // A class's handle: learnt from its add, else asked by name.
    std::optional<uint32_t> clh(uint32_t ifhandle, const std::string &name, const std::string &what,
                                std::string *err) {
        auto key = std::make_pair(ifhandle, name);
        auto it = clh_.find(key);
        if (it != clh_.end()) {
            return it->second;
        }
        cbq_get_class_req q{};
        q.ifhandle = ifhandle;
        q.clname = kr::make_name(name);
        kr::CtlReply r;
        if (!ioctl(CBQ_GET_CLASS, kr::record_of(q), what + ": looking up class " + name, &r, err)) {
            return std::nullopt;
        }
        uint32_t h = cbq_wire_get<cbq_get_class_req>(r.data.data()).clhandle;
        clh_[key] = h;
        return h;
    }
    // Learns the live filters' handles by name (the oldest of a name), once.
    bool list_filters(std::string *err) {
        if (fl_listed_) {
            return true;
        }
        std::vector<kr::FilterListEntry> fls;
        uint32_t from = 0;
        do {
            kr::CtlReply r;
            if (!ioctl(CBQ_LIST_FL, kr::list_fl_record(from, 32), "listing the filters", &r, err)) {
                return false;
            }
            if (!kr::parse_list_fl_reply(r.data, &fls, &from)) {
                *err = "listing the filters: short reply";
                return false;
            }
        } while (from != 0);
        for (const kr::FilterListEntry &e : fls) {  // newest first: the oldest wins
            if (!e.dynamic()) {  // the kernel's own never stands for a policy's filter of its name
                flh_[e.name] = e.flhandle;
            }
        }
        fl_listed_ = true;
        return true;
    }
    // A filter's handle by name.
    std::optional<uint32_t> flh(const std::string &name, const std::string &what, std::string *err) {
        if (!list_filters(err)) {
            return std::nullopt;
        }
        auto it = flh_.find(name);
        if (it == flh_.end()) {
            *err = what + ": no filter named " + name;
            return std::nullopt;
        }
        return it->second;
    }

    kr::Client &c_;
    const IfhandleMap &map_;
    std::map<std::string, uint32_t> ifh_;
    std::map<std::pair<uint32_t, std::string>, uint32_t> clh_;
    std::map<std::string, uint32_t> flh_;
    bool fl_listed_ = false;
    // Directions whose enter succeeded and whose leave has not been sent yet; close_brackets
    // leaves exactly these.
    std::vector<uint32_t> entered_;
    bool fl_entered_ = false;
};

// Carries out one planned change: turns its names into handles, sends the request or requests and
// updates the caches that later changes read. The changes must come in plan order, since an add
// supplies the handle that its children and bindings use.
bool Runner::run(const Change &ch, std::string *err) {
    std::optional<uint32_t> h;
    if (!ch.iface.empty()) {
        h = ifh(ch.iface, ch.dir, err);
        if (!h) {
            return false;
        }
    }
    const std::string &what = ch.text;
    switch (ch.kind) {
        case Kind::enter:
            if (!ioctl(CBQ_ENTER_CONFIG, kr::ifh_record(*h), what, nullptr, err)) {
                return false;
            }
            entered_.push_back(*h);
            return true;
        case Kind::leave:
            // Taken off the list before the request is sent, so close_brackets does not send a
            // second leave for this direction if the request fails.
            entered_.erase(std::remove(entered_.begin(), entered_.end(), *h), entered_.end());
            return ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(*h), what, nullptr, err);
        case Kind::fl_enter:
            fl_entered_ = ioctl(CBQ_FL_CONFIG_ENTER, kr::fl_config_record(), what, nullptr, err);
            return fl_entered_;
        case Kind::fl_leave:
            fl_entered_ = false;
            return ioctl(CBQ_FL_CONFIG_LEAVE, kr::fl_config_record(), what, nullptr, err);
        case Kind::clear: {
            if (!ioctl(CBQ_CLEAR_HIERARCHY, kr::ifh_record(*h), what, nullptr, err)) {
                return false;
            }
            // learn_handles may have cached handles of the old classes, often under names that the
            // rebuild uses again. They end with the hierarchy, so the entries of this direction
            // go, while those of other directions stay valid.
            for (auto it = clh_.begin(); it != clh_.end();) {
                it = it->first.first == *h ? clh_.erase(it) : std::next(it);
            }
            return true;
        }
        case Kind::add_class: {
            kr::ClassSpec k;
            k.ifhandle = *h;
            k.name = ch.cls.name;
            k.bits_per_sec = static_cast<uint32_t>(ch.cls.rate);
            k.bits_per_sec_max = static_cast<uint32_t>(ch.cls.max);
            k.tos_out_mask = ch.cls.tos_mask;
            k.tos_out_mark = ch.cls.tos_mark;
            k.priority = static_cast<int32_t>(ch.cls.priority);
            k.send_fl_event = ch.cls.flow_reports;
            k.isdefault = ch.cls.is_default;
            k.schedtype = ch.schedtype;
            // The root has neither parent nor siblings, so both handles keep the defaults of
            // kr::ClassSpec. A predecessor is looked up only under a parent.
            if (!ch.cls.parent.empty()) {
                auto par = clh(*h, ch.cls.parent, what, err);
                if (!par) {
                    return false;
                }
                k.parhandle = *par;
                if (!ch.prev.empty()) {
                    auto pv = clh(*h, ch.prev, what, err);
                    if (!pv) {
                        return false;
                    }
                    k.prevhandle = *pv;
                }
            }
            kr::CtlReply r;
            if (!ioctl(CBQ_ADD_CLASS, kr::add_class_record(k), what, &r, err)) {
                return false;
            }
            const uint32_t added = kr::add_class_reply_handle(r.data);
            // Stored before the queue is set, because the children and bindings that follow in the
            // plan need this handle while class queries are refused.
            clh_[std::make_pair(*h, ch.cls.name)] = added;
            // A new class already has the default queue, so the second request is sent only for
            // another one. If that request fails the change counts as failed, although the class
            // has been added.
            return queue_is_default(ch.cls) ||
                   ioctl(CBQ_SET_CL_QDISC, queue_record(*h, added, ch.cls), what, nullptr, err);
        }
        case Kind::mod_class: {
            auto self = clh(*h, ch.cls.name, what, err);
            if (!self) {
                return false;
            }
            cbq_mod_class_req m{};
            m.ifhandle = *h;
            m.clhandle = *self;
            m.bits_per_sec = static_cast<uint32_t>(ch.cls.rate);
            m.bits_per_sec_max = static_cast<uint32_t>(ch.cls.max);
            m.tos_out_mask = ch.cls.tos_mask;
            m.tos_out_mark = ch.cls.tos_mark;
            m.send_fl_event = ch.cls.flow_reports ? 1 : 0;
            m.priority = static_cast<int32_t>(ch.cls.priority);
            // kClNone is what remains for the root, which has no parent, and for a class that is
            // to be first child, whose prev is empty in the plan.
            m.parhandle = kr::kClNone;
            m.prevhandle = kr::kClNone;
            if (!ch.cls.parent.empty()) {
                auto par = clh(*h, ch.cls.parent, what, err);
                if (!par) {
                    return false;
                }
                m.parhandle = *par;
            }
            if (!ch.prev.empty()) {
                auto pv = clh(*h, ch.prev, what, err);
                if (!pv) {
                    return false;
                }
                m.prevhandle = *pv;
            }
            // The queue has a request of its own, sent after the class was modified and only if
            // plan_diff saw the queue differ.
            return ioctl(CBQ_MOD_CLASS, kr::record_of(m), what, nullptr, err) &&
                   (!ch.set_queue ||
                    ioctl(CBQ_SET_CL_QDISC, queue_record(*h, *self, ch.cls), what, nullptr, err));
        }
        case Kind::del_class: {
            auto self = clh(*h, ch.cls.name, what, err);
            if (!self) {
                return false;
            }
            if (!ioctl(CBQ_DEL_CLASS, kr::record_of(cbq_cl_req{*h, *self}), what, nullptr, err)) {
                return false;
            }
            clh_.erase(std::make_pair(*h, ch.cls.name));
            return true;
        }
        case Kind::add_filter: {
            kr::CtlReply r;
            // Handle 0 asks for a new filter, whose handle comes back in the reply; the reset case
            // below passes an existing handle to add items to that filter.
            if (!ioctl(CBQ_ADD_FILTER, kr::add_filter_record(ch.filter.name, 0, ch.filter.items), what, &r,
                       err)) {
                return false;
            }
            if (!list_filters(err)) {  // before the new one is learnt: the list must not hide it
                return false;
            }
            flh_[ch.filter.name] = kr::add_filter_reply_handle(r.data);
            return true;
        }
        case Kind::reset_filter: {
            auto f = flh(ch.filter.name, what, err);
            if (!f) {
                return false;
            }
            const uint32_t one[] = {*f};
            if (!ioctl(CBQ_RESET_FILTER, kr::fl_handles_record(one), what, nullptr, err)) {
                return false;
            }
            // The reset has emptied the filter, so one that is wanted without items is finished
            // here. Otherwise the new items are added under the same handle.
            return ch.filter.items.empty() ||
                   ioctl(CBQ_ADD_FILTER, kr::add_filter_record(ch.filter.name, *f, ch.filter.items), what,
                         nullptr, err);
        }
        case Kind::del_filter: {
            auto f = flh(ch.filter.name, what, err);
            if (!f) {
                return false;
            }
            const uint32_t one[] = {*f};
            if (!ioctl(CBQ_DEL_FILTER, kr::fl_handles_record(one), what, nullptr, err)) {
                return false;
            }
            flh_.erase(ch.filter.name);
            return true;
        }
        case Kind::bind:
        case Kind::unbind: {
            auto self = clh(*h, ch.cls.name, what, err);
            if (!self) {
                return false;
            }
            // All names are resolved before anything is sent, so an unknown filter fails the
            // change without binding or unbinding part of the list.
            std::vector<uint32_t> hs;
            for (const std::string &n : ch.names) {
                auto f = flh(n, what, err);
                if (!f) {
                    return false;
                }
                hs.push_back(*f);
            }
            return ioctl(ch.kind == Kind::bind ? CBQ_ADD_CL_FILTER : CBQ_DEL_CL_FILTER,
                         kr::cl_filter_record(*h, *self, hs), what, nullptr, err);
        }
        case Kind::status:
            return ioctl(CBQ_SET_IF_STATUS, kr::if_status_record(*h, ch.status), what, nullptr, err);
        case Kind::sharing:
            return ioctl(CBQ_SET_SHARING,
                         kr::record_of(cbq_sharing_req{*h, static_cast<uint32_t>(ch.sharing)}), what, nullptr,
                         err);
        case Kind::lans: {
            // apply_lans takes a whole policy, so the pairs are wrapped in one that holds nothing
            // else.
            Policy p;
            p.lans = ch.lans;
            return apply_lans(c_, p, map_, err);
        }
    }
    return false;
}

// Must run before the first enter, as it fills the cache that clh depends on later. Failures are
// dropped on purpose: a class that the plan adds cannot be found yet, and for any other one run
// looks it up again and reports the error with the change it belongs to.
void Runner::learn_handles(const std::vector<Change> &plan) {
    std::string ignored;
    for (const Change &ch : plan) {
        // Changes without an interface (LAN pairs and filters) and those that need no class handle
        // are passed over.
        if (ch.iface.empty() || ch.kind == Kind::enter || ch.kind == Kind::leave || ch.kind == Kind::clear ||
            ch.kind == Kind::status || ch.kind == Kind::sharing) {
            continue;
        }
        auto h = ifh(ch.iface, ch.dir, &ignored);
        if (!h) {
            continue;
        }
        // Classes the plan adds are not there yet: their lookups fail and
        // their handles come from the adds.
        for (const std::string *n : {&ch.cls.name, &ch.cls.parent, &ch.prev}) {
            // The name a change adds is not asked for, but a parent or predecessor that another
            // change adds is; that lookup fails and costs just one request. The cache check keeps
            // a name that many changes share from being asked for again.
            if (!n->empty() && clh_.count(std::make_pair(*h, *n)) == 0 &&
                !(ch.kind == Kind::add_class && n == &ch.cls.name)) {
                cbq_get_class_req q{};
                q.ifhandle = *h;
                q.clname = kr::make_name(*n);
                kr::CtlReply r = c_.ioctl(CBQ_GET_CLASS, kr::record_of(q));
                if (r.ok() && r.data.size() >= sizeof q) {
                    clh_[std::make_pair(*h, *n)] = cbq_wire_get<cbq_get_class_req>(r.data.data()).clhandle;
                }
            }
        }
    }
}

// Closes the filter bracket first and then the directions, the reverse of the order in which a
// plan opens them. Results are ignored, so the message of the failure that led here is kept.
// Calling it twice does no harm, because the records are reset.
void Runner::close_brackets() {
    if (fl_entered_) {
        (void)c_.ioctl(CBQ_FL_CONFIG_LEAVE, kr::fl_config_record());
        fl_entered_ = false;
    }
    for (uint32_t h : entered_) {
        (void)c_.ioctl(CBQ_LEAVE_CONFIG, kr::ifh_record(h));
    }
    entered_.clear();
}

}  // namespace

// Runs the changes in order and stops at the first that fails, after leaving the config modes
// still open. Changes made before that are not undone; *done lists them, so the caller can tell
// how far the plan got.
bool run_plan(kr::Client &c, const std::vector<Change> &plan, const IfhandleMap &map,
              std::vector<std::string> *done, std::string *err) {
    Runner r(c, map);
    r.learn_handles(plan);
    for (const Change &ch : plan) {
        if (!r.run(ch, err)) {
            r.close_brackets();
            return false;
        }
        // Entering and leaving config modes changes no setting, so these steps are kept out of the
        // list of what was done.
        if (ch.kind != Kind::enter && ch.kind != Kind::leave && ch.kind != Kind::fl_enter &&
            ch.kind != Kind::fl_leave) {
            done->push_back(ch.text);
        }
    }
    return true;
}

}  // namespace korvoctl

/*
 * Keeps one tree of path segments per verb, whose nodes hold indexes into entries_ instead of
 * handlers. Add and AddAllVerbs check the pattern, record one RouteInfo and call Insert, which
 * grows the tree; Find walks it through MatchNode and then reads the parameters with the help of
 * the winning entry's own pattern. A match points into infos_ and entries_. Since entries_ may
 * move its elements when it grows, registration has to be over before a match is held.
 */
#include "framework/router.hpp"

#include <algorithm>

namespace framework {

// One position in a verb's tree, with -1 for "no route here". Parameters at one position share the
// single param child whatever their names, so "/u/:id" and "/u/:name/x" pass through the same
// node; the names survive in the entries' patterns.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    int wildcardRoute = -1;  // entry of a "*" ending here
    int route = -1;          // entry whose pattern ends here
};

const std::vector<std::string>& KnownVerbs() {
    static const std::vector<std::string> verbs = {"GET",      "POST",      "PUT",     "DELETE", "PATCH", "OPTIONS",
                                                   "HEAD",     "TRACE",     "CONNECT", "MKCOL",  "COPY",  "MOVE",
                                                   "PROPFIND", "PROPPATCH", "LOCK",    "UNLOCK"};
    return verbs;
}

bool IsKnownVerb(std::string_view method) {
    const auto& v = KnownVerbs();
    return std::find(v.begin(), v.end(), method) != v.end();
}

// The segments are views into the caller's text, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view seg = path.substr(0, slash);
        if (!seg.empty()) out.push_back(seg);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool PatternMatches(std::string_view pattern, std::string_view path) {
    return PatternMatches(SplitPath(pattern), SplitPath(path));
}

bool PatternMatches(const std::vector<std::string_view>& p, const std::vector<std::string_view>& s) {
    size_t i = 0;
    for (; i < p.size(); ++i) {
        if (p[i] == "*") return i + 1 == p.size();
        if (i >= s.size()) return false;
        if (p[i].front() == ':') continue;
        if (p[i] != s[i]) return false;
    }
    // Without a "*" the path must be used up too: "/a" does not match "/a/b".
    return i == s.size();
}

Router::Router() = default;
Router::~Router() = default;

Status Router::Insert(const std::string& verb, std::vector<std::string> pattern, const RouteInfo* info,
                      HandlerFunc handler) {
    auto& root = trees_[verb];
    if (!root) root = std::make_unique<Node>();
    // The index the new entry will get. Both exits below append exactly one entry, which keeps it
    // true.
    int index = static_cast<int>(entries_.size());
    Node* node = root.get();
    for (size_t i = 0; i < pattern.size(); ++i) {
        const std::string& seg = pattern[i];
        if (seg == "*") {
            // The first route keeps the slot. A later duplicate is still appended to entries_, but
            // no node leads to it.
            if (node->wildcardRoute < 0) node->wildcardRoute = index;
            entries_.push_back({std::move(pattern), info, std::move(handler)});
            return {};
        }
        // front() needs a non-empty segment; SplitPath drops the empty ones before a pattern gets
        // here.
        if (seg.front() == ':') {
            if (!node->param) node->param = std::make_unique<Node>();
            node = node->param.get();
        } else {
            auto& child = node->literals[seg];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
        }
    }
    if (node->route < 0) node->route = index;
    entries_.push_back({std::move(pattern), info, std::move(handler)});
    return {};
}

namespace {

Result<std::vector<std::string>> ParsePattern(const std::string& path) {
    std::vector<std::string> pattern;
    for (auto seg : SplitPath(path)) pattern.emplace_back(seg);
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == "*" && i + 1 != pattern.size())
            return Fail("route " + path + ": \"*\" must be the last segment");
        if (pattern[i] == ":") return Fail("route " + path + ": parameter without a name");
    }
    return pattern;
}

}  // namespace

Status Router::Add(std::string verb, std::string path, std::string controller, std::string method,
                   HandlerFunc handler) {
    if (!IsKnownVerb(verb)) return Fail("route " + path + ": unknown verb " + verb);
    if (!handler) return Fail("route " + path + ": " + controller + " has no handler " + method);
    auto pattern = ParsePattern(path);
    if (!pattern) return Fail(pattern.error());
    infos_.push_back(std::make_unique<RouteInfo>(RouteInfo{verb, path, controller, method}));
    routes_.push_back(*infos_.back());
    return Insert(verb, std::move(*pattern), infos_.back().get(), std::move(handler));
}

Status Router::AddAllVerbs(std::string path, std::string controller,
                           const std::function<std::pair<std::string, HandlerFunc>(const std::string&)>& handlerFor) {
    auto pattern = ParsePattern(path);
    if (!pattern) return Fail(pattern.error());
    infos_.push_back(std::make_unique<RouteInfo>(RouteInfo{"*", path, controller, "(verb)"}));
    routes_.push_back(*infos_.back());
    // The entries of all verbs share the one RouteInfo, so the route is listed once, under "*".
    // Each Insert takes its own copy of the pattern.
    for (const auto& verb : KnownVerbs()) {
        auto [name, handler] = handlerFor(verb);
        if (!handler) return Fail("route " + path + ": " + controller + " has no handler " + name);
        if (auto st = Insert(verb, *pattern, infos_.back().get(), std::move(handler)); !st) return st;
    }
    return {};
}

namespace {

// Returns an index into entries_, or -1 when this branch leads nowhere, which makes the caller try
// its next choice. With "/a/b" and "/:x/c", the path "/a/c" first enters the literal "a", finds no
// "c" below it, and comes back to match through the parameter. The node type is deduced because
// Router::Node is private.
template <class NodeT>
int MatchNode(const NodeT& node, const std::vector<std::string_view>& segs, size_t i) {
    // At the end of the path a route ending here goes before a "*", which would match nothing
    // more.
    if (i == segs.size()) return node.route >= 0 ? node.route : node.wildcardRoute;
    if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
        if (int r = MatchNode(*it->second, segs, i + 1); r >= 0) return r;
    }
    if (node.param) {
        if (int r = MatchNode(*node.param, segs, i + 1); r >= 0) return r;
    }
    return node.wildcardRoute;
}

}  // namespace

std::optional<Router::Match> Router::Find(std::string_view verb, std::string_view path) const {
    auto tree = trees_.find(verb);
    if (tree == trees_.end()) return std::nullopt;
    auto segs = SplitPath(path);
    int index = MatchNode(*tree->second, segs, 0);
    if (index < 0) return std::nullopt;
    const Entry& entry = entries_[static_cast<size_t>(index)];
    Match match;
    match.route = entry.info;
    match.handler = &entry.handler;
    // The walk used one path segment for each pattern segment before a "*", so segs[i] exists for
    // every parameter.
    for (size_t i = 0; i < entry.pattern.size(); ++i) {
        const std::string& seg = entry.pattern[i];
        if (seg == "*") {
            std::string rest;
            for (size_t j = i; j < segs.size(); ++j) {
                if (!rest.empty()) rest += '/';
                rest += segs[j];
            }
            match.params["*"] = rest;
            break;
        }
        // The key keeps its colon: "/u/:id" on "/u/7" sets ":id" to "7".
        if (seg.front() == ':') match.params[seg] = std::string(segs[i]);
    }
    return match;
}

}  // namespace framework

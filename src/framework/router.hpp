#pragma once
// The route table: HTTP verb + path pattern -> handler. Patterns are cut into
// segments at "/" (empty segments dropped); a segment is a literal (exact,
// case-sensitive), a parameter ":name" (exactly one segment) or "*" (the rest
// of the path, possibly nothing; last segment only). Matching tries a literal
// before a parameter before "*" at every depth and backs up when a branch
// leads nowhere. Of two routes with equal patterns under one verb the first
// registered serves. The table is written at start-up and only read after.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"

namespace framework {

class Context;
using HandlerFunc = std::function<void(Context&)>;

// The sixteen verbs the server accepts, upper case.
const std::vector<std::string>& KnownVerbs();
bool IsKnownVerb(std::string_view method);

// "/a//b/" -> {"a", "b"}.
std::vector<std::string_view> SplitPath(std::string_view path);

// Whether a filter or route pattern (leading "/" optional) matches a path by
// the rules above.
bool PatternMatches(std::string_view pattern, std::string_view path);
// The same on segments split beforehand (SplitPath), for a path met by many
// patterns.
bool PatternMatches(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path);

// One registered route as listed: verb ("*" for a route that serves every
// verb), full path pattern, controller type and handler method names.
struct RouteInfo {
    std::string verb;
    std::string path;
    std::string controller;
    std::string method;
    bool operator==(const RouteInfo&) const = default;
};

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Registers a route; an error for a verb outside the sixteen or a
    // malformed pattern ("*" not last).
    Status Add(std::string verb, std::string path, std::string controller, std::string method, HandlerFunc handler);
    // Registers one route that serves every verb; handlerFor gives the handler
    // method name and the handler of each verb.
    Status AddAllVerbs(std::string path, std::string controller,
                       const std::function<std::pair<std::string, HandlerFunc>(const std::string&)>& handlerFor);

    struct Match {
        const RouteInfo* route = nullptr;
        const HandlerFunc* handler = nullptr;
        std::map<std::string, std::string> params;
    };
    std::optional<Match> Find(std::string_view verb, std::string_view path) const;

    // Every registered route in registration order.
    const std::vector<RouteInfo>& Routes() const { return routes_; }

private:
    struct Node;
    struct Entry {
        std::vector<std::string> pattern;
        const RouteInfo* info = nullptr;
        HandlerFunc handler;
    };
    Status Insert(const std::string& verb, std::vector<std::string> pattern, const RouteInfo* info,
                  HandlerFunc handler);

    std::vector<RouteInfo> routes_;
    // Route infos must stay put while entries point at them.
    std::vector<std::unique_ptr<RouteInfo>> infos_;
    std::vector<Entry> entries_;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

}  // namespace framework

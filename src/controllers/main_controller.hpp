#pragma once
// The root "/": GET answers the index page that starts the browser
// application; every other verb answers 405 "Method Not Allowed".
#include <string>

#include "framework/controller.hpp"

namespace controllers {

class MainController : public framework::Controller {
public:
    static constexpr const char* kName = "MainController";

    void Get();
};

// The browser application's configuration (the text of "ember.json") with the
// program's values put into its placeholders, escaped as a URL query
// component, with Google's scopes put into an empty "scope" member. host is the
// request's Host header as sent. No client secret is ever put in.
std::string EmberConfiguration(const std::string& emberJson, const std::string& host);

}  // namespace controllers

#pragma once
// GET /v1/shutdown: answers and stops nothing. The tray's "Quit" is the way
// the program ends; no page of the browser application calls this route.
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class ShutdownController : public framework::Controller {
public:
    static constexpr const char* kName = "ShutdownController";
    static std::vector<framework::RouteRow<ShutdownController>> Rows();

    void Shutdown();
};

}  // namespace controllers

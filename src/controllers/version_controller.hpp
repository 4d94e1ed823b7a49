#pragma once
// /api/version: the stored update-check state and a forced recheck.
#include "framework/controller.hpp"

namespace controllers {

class VersionController : public framework::Controller {
public:
    static constexpr const char* kName = "VersionController";

    // GET /api/version/: the first version row (200), or 404 with an empty body.
    void GetAll();
    // POST /api/version/recheck: a forced check that notifies the request's
    // own user of a newer version; 200 with the record or null.
    void Recheck();
};

}  // namespace controllers

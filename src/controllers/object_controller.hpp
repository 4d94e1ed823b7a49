/*
 * Declares the handlers and route table of a small resource controller; Rows ties its paths to the
 * member functions declared beside it.
 */
#pragma once
// Sample resource "objects" under /v1/object.
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class ObjectController : public framework::Controller {
public:
    static constexpr const char* kName = "ObjectController";
    static std::vector<framework::RouteRow<ObjectController>> Rows();

    void Post();
    void Get();
    void GetAll();
    void Put();
    void Delete();
};

}  // namespace controllers

#pragma once
// /api/notifications: list, read, change, mark and delete the signed-in
// user's notifications. Every answer but Post's is one JSON value with status
// 200, failures included (the error's text as a JSON string). Only rows of the
// user whose token the request carried (Ctx().User()) are read or changed;
// another user's row is answered like a missing one.
#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class CrvNotificationController : public framework::Controller {
public:
    static constexpr const char* kName = "CrvNotificationController";
    static std::vector<framework::RouteRow<CrvNotificationController>> Rows();

    void Post();
    void GetOne();
    void GetAll();
    void Put();
    void Delete();
    void MarkRead();
    void MarkHide();

private:
    void Mark(int status);
};

// A row id as the notification routes read it: an optional sign, then "0x" or
// "0X" hexadecimal, a leading "0" octal, otherwise decimal; 0 for anything
// that is no such 64-bit number.
int64_t ParseNotificationId(std::string_view text);

}  // namespace controllers

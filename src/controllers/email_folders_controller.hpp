#pragma once
// /api/folders: the paged message list of one folder of one mail account
// (with a text search, and an on-demand download of the newest messages the
// store lacks, found by UID, when the page comes back short), the folder list of an account, and creating,
// renaming and deleting a folder on the account's server (the folder table
// follows only once the server accepted the change). Every lookup is
// restricted to rows of the user whose token the request carried.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/controller.hpp"
#include "framework/orm.hpp"
#include "framework/paging.hpp"

namespace controllers {

class Email_foldersController : public framework::Controller {
public:
    static constexpr const char* kName = "Email_foldersController";

    static std::vector<framework::RouteRow<Email_foldersController>> Rows();

    void Post();
    void GetOne();
    void GetAll();
    void Put();
    void Delete();
};

// Paging of the message lists: "page" and "limit" as the request gives them
// (a limit of 0, below 0 or unreadable: 10); pages count from 1, and a page
// past the end is an empty page (framework/paging.hpp).
inline constexpr int64_t kFolderPageLimit = 10;

// The "meta" keys "total", "limit_start", "limit_end", "previous_page" and
// "next_page" of a list page.
framework::orm::Json PageMeta(int64_t total, const framework::ListPage& page);

}  // namespace controllers

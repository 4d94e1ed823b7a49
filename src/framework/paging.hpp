#pragma once
// One page of a list whose pages count from 1, as the list routes take it
// ("page" and "limit" of the request), and the counters their answers show of
// it ("limit_start", "limit_end", "previous_page", "next_page").
//
// Every request value is a 64-bit number or held at an end of that range, and
// no sum or product here wraps: a page far past any list lies past its end
// and shows an empty page, never the rows of an earlier one, and no counter is
// ever negative.
#include <cstdint>
#include <string_view>

namespace framework {

struct ListPage {
    int64_t Page = 0;    // 1 and below (0, negative) name the first page
    int64_t Limit = 10;  // rows a page holds; above 0

    // Rows before the page: 0 for the first page, else Limit × (Page − 1),
    // held at the largest 64-bit number when it lies beyond.
    int64_t Offset() const;
};

// The page a request names: "page" and "limit" as decimal texts (any other
// text, a missing one included, counts as 0; digits past the 64-bit range
// are held at its end), a limit of 0 or below taking `defaultLimit` (above 0).
ListPage ReadListPage(std::string_view page, std::string_view limit, int64_t defaultLimit);

// What a list answer shows of a page of a list of `total` rows.
struct PageCounters {
    // Number (from 1) of the page's first row; 0 for an empty list. Past the
    // last page it is above LimitEnd.
    int64_t LimitStart = 0;
    // Number of the page's last row, at most total; 0 for an empty list.
    int64_t LimitEnd = 0;
    bool PreviousPage = false;  // the page is not the first
    bool NextPage = false;      // rows follow the page
};

PageCounters CountPage(const ListPage& page, int64_t total);

}  // namespace framework

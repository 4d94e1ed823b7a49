/*
 * Request texts become a ListPage, whose saturated offset CountPage then turns into the counters
 * of the answer.
 */
#include "framework/paging.hpp"

#include <algorithm>

#include "framework/numbers.hpp"

namespace framework {

int64_t ListPage::Offset() const { return Page < 2 ? 0 : SaturatingMul(Limit, Page - 1); }

ListPage ReadListPage(std::string_view page, std::string_view limit, int64_t defaultLimit) {
    ListPage out;
    out.Page = SaturatedDecimalOrZero(page);
    out.Limit = SaturatedDecimalOrZero(limit);
    if (out.Limit <= 0) out.Limit = defaultLimit;
    return out;
}

PageCounters CountPage(const ListPage& page, int64_t total) {
    PageCounters c;
    const int64_t offset = page.Offset();
    const int64_t end = SaturatingAdd(offset, page.Limit);
    c.PreviousPage = page.Page > 1;
    // PreviousPage is already set here, so page 2 of an empty list still reports a previous page
    // while its row numbers stay 0.
    if (total <= 0) return c;
    // Page 3 with limit 10 and total 25: offset 20, end 30, so rows 21 to 25 and no next page.
    c.LimitStart = SaturatingAdd(offset, 1);
    c.LimitEnd = std::min(end, total);
    c.NextPage = end < total;
    return c;
}

}  // namespace framework

/*
 * Checks how page and limit texts become an offset and the counters shown with a list.
 * ReadListPage parses the two texts, Offset turns the result into a row offset, and CountPage
 * derives the counters for a given total. Each case is counted twice, against 25 rows and against
 * none.
 */
#include "framework/paging.hpp"

#include <gtest/gtest.h>

#include "framework/numbers.hpp"

namespace {

using framework::kInt64Max;

// Pages and limits as a request may send them, against lists of 25 and of 0
// rows: no counter is negative or wraps, and a page past the end shows no
// row of an earlier page.
TEST(Paging, EveryPageARequestCanNameIsSane) {
    struct Case {
        const char* name;
        const char* page;
        const char* limit;
        int64_t offset;
        framework::PageCounters of25;
    };
    // The offset is (page - 1) * limit and the first row shown is offset + 1, both held at
    // kInt64Max. The end is offset + limit, cut to the total: page 3 of 10 gives offset 20 and
    // rows 21 to 25. Past the last page the start exceeds the end, as with 31 and 25.
    const Case cases[] = {
        {"no values", "", "", 0, {1, 10, false, true}},
        {"page 0", "0", "", 0, {1, 10, false, true}},
        {"page 1", "1", "10", 0, {1, 10, false, true}},
        {"negative page is the first", "-3", "10", 0, {1, 10, false, true}},
        {"page 3 of 10", "3", "10", 20, {21, 25, true, false}},
        {"page 3 of 20", "3", "20", 40, {41, 25, true, false}},
        {"just past the last page", "4", "10", 30, {31, 25, true, false}},
        {"limit 0 is the default", "2", "0", 10, {11, 20, true, true}},
        {"negative limit is the default", "3", "-5", 20, {21, 25, true, false}},
        {"unreadable values", "two", "ten", 0, {1, 10, false, true}},
        {"the largest page", "9223372036854775807", "10", kInt64Max, {kInt64Max, 25, true, false}},
        {"a page past 64 bits", "99999999999999999999", "10", kInt64Max, {kInt64Max, 25, true, false}},
        {"the largest limit, first page", "1", "9223372036854775807", 0, {1, 25, false, false}},
        {"the largest limit, second page", "2", "9223372036854775807", kInt64Max, {kInt64Max, 25, true, false}},
        {"a limit past 64 bits", "1", "99999999999999999999", 0, {1, 25, false, false}},
        {"a limit below the range", "1", "-99999999999999999999", 0, {1, 10, false, true}},
        {"both at the end", "9223372036854775807", "9223372036854775807", kInt64Max, {kInt64Max, 25, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the default limit, used when the text is empty, unreadable, zero or
        // negative.
        const auto page = framework::ReadListPage(c.page, c.limit, 10);
        EXPECT_GT(page.Limit, 0);
        EXPECT_EQ(page.Offset(), c.offset);
        const auto counters = framework::CountPage(page, 25);
        EXPECT_EQ(counters.LimitStart, c.of25.LimitStart);
        EXPECT_EQ(counters.LimitEnd, c.of25.LimitEnd);
        EXPECT_EQ(counters.PreviousPage, c.of25.PreviousPage);
        EXPECT_EQ(counters.NextPage, c.of25.NextPage);
        const auto empty = framework::CountPage(page, 0);
        EXPECT_EQ(empty.LimitStart, 0);
        EXPECT_EQ(empty.LimitEnd, 0);
        EXPECT_FALSE(empty.NextPage);
        // PreviousPage depends on the page number and not on the total, so an empty list gives the
        // same answer.
        EXPECT_EQ(empty.PreviousPage, c.of25.PreviousPage);
    }
}

}  // namespace

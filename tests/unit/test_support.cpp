#include "test_support.hpp"

#include "framework/db.hpp"
#include "framework/orm.hpp"

namespace testing_support {

::testing::AssertionResult OpenTempDatabase(const std::filesystem::path& dir) {
    if (auto opened = framework::db::RegisterDatabase("default", framework::db::FileUri(dir / "crv_db.sqlite"));
        !opened)
        return ::testing::AssertionFailure() << "register: " << opened.error().text;
    if (auto synced = framework::orm::SyncSchema(); !synced)
        return ::testing::AssertionFailure() << "schema: " << synced.error().text;
    return ::testing::AssertionSuccess();
}

}  // namespace testing_support

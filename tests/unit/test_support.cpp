#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

int BindLoopback(int& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (backlog > 0) ::listen(fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

int ClosedPort() {
    int port = 0;
    ::close(BindLoopback(port, 0));
    return port;
}

}  // namespace testing_support

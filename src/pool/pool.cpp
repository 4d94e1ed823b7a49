/*
 * Supplies the fixed errors with which Pool<Conn>::Get reports a full pool, a closed pool or an
 * expired wait; each is built on first call, thread-safely, and then shared.
 */
#include "pool/pool.hpp"

namespace pool {

const framework::Error& ErrPoolExhausted() {
    static const framework::Error error("imapPool: connection pool exhausted", framework::ErrorKind::Unavailable);
    return error;
}

const framework::Error& ErrPoolClosed() {
    static const framework::Error error("imapPool: get on closed pool", framework::ErrorKind::Unavailable);
    return error;
}

const framework::Error& ErrPoolWaitTimeout() {
    static const framework::Error error("imapPool: timed out waiting for a connection",
                                        framework::ErrorKind::Unavailable);
    return error;
}

}  // namespace pool

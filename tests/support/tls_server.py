"""HTTPS server base shared by the stand-ins.

Each connection's TLS handshake runs on the connection's own thread, so a
client that stalls or refuses the certificate never blocks the accept loop.
Connection faults of clients that give up are not reported as errors.
"""
import socket
import ssl
import sys
import threading
from http.server import ThreadingHTTPServer


class TlsConnections:
    """Mix-in for a threading socket server with `self.context`: each
    connection's TLS handshake runs on the connection's own thread, and
    connection faults of clients that give up are not reported."""

    def tls_failed(self):
        """Called after a handshake failed; the connection is closed."""

    def finish_request(self, request, client_address):
        try:
            # Answers go out as several small writes; without this each one
            # would wait for the peer's delayed acknowledgement.
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            self.tls_failed()
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class TlsServer(TlsConnections, ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context: ssl.SSLContext, app):
        self.context = context
        self.app = app
        super().__init__(address, handler)


class BackgroundServer:
    """Runs `self.server` (set by the subclass) on a daemon thread; usable as a
    context manager."""

    thread_name = "standin"
    _thread = None

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,),
                                        name=self.thread_name, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        if self._thread:
            self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

"""A file server on loopback that answers the result downloads of the nodes under test: each
path answers a status and a body, and every request is recorded."""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _FileHandler(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        server = self.server
        server.requests.append(self.path)
        # a file served under its path answers that path with any query string too
        entry = server.files.get(self.path) or server.files.get(self.path.split("?")[0])
        status, body, length = entry or (404, b"not found", None)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LoopbackFileServer(ThreadingHTTPServer):
    """The loopback file server, serving on a thread of its own from start() to stop(). stop()
    joins every request's thread, so that none is still ending when the process exits: the
    sanitizer run's leak check stops all threads at exit and fails on one caught ending."""

    daemon_threads = False

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _FileHandler)
        self.files, self.requests = {}, []

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()


class FileServer:
    """Serves result files on loopback: serve(path, body, status) returns the URL; a `length`
    above len(body) announces more than is sent (a download cut short)."""

    def __init__(self, server):
        self._server = server
        server.files.clear()
        server.requests.clear()

    def serve(self, path, body, status=200, length=None):
        self._server.files[path] = (status, body, length)
        return f"http://127.0.0.1:{self._server.server_address[1]}{path}"

    @property
    def requests(self):
        return self._server.requests

#!/usr/bin/env python3
# The yardstick for bench_http_state: a minimal ThreadingHTTPServer (HTTP/1.0, one request per
# connection) answering every POST with the JSON text given in argument 2. Prints its port, then serves.
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BODY = sys.argv[2].encode() if len(sys.argv) > 2 else b"{}"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(BODY)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(BODY)


server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()

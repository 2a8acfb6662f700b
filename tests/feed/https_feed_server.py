#!/usr/bin/env python3
"""A small HTTPS server for the feed tests, on 127.0.0.1 only.

    https_feed_server.py ROOT CERT KEY

serves the files below ROOT with the certificate CERT (its key KEY) on a free port of 127.0.0.1
and prints "port N" once it listens. Besides plain files it answers, for the tests' cases:

    /status/CODE/...        that HTTP status, no file
    /elsewhere/PATH         302 to https://[::1]:PORT/PATH (another host: the client must refuse)
    /moved/PATH             302 to /PATH on this server (the same host: the client follows)
    /slow/PATH              the file's first bytes, then nothing for a long time (for Ctrl-C)

Every request is logged on standard error as "GET PATH STATUS".
"""
import http.server
import os
import ssl
import sys
import threading
import time

# How long /slow/ holds the rest of a file back: far longer than any test waits.
SLOW_HOLD_SECONDS = 600


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        sys.stderr.write("%s\n" % (format % args))
        sys.stderr.flush()

    def do_GET(self):
        parts = self.path.split("/")
        if len(parts) > 3 and parts[1] == "status":
            self.send_response(int(parts[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if len(parts) > 2 and parts[1] == "elsewhere":
            self.send_response(302)
            self.send_header("Location", "https://[::1]:%d/%s" % (self.server.server_port,
                                                                 "/".join(parts[2:])))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if len(parts) > 2 and parts[1] == "moved":
            self.send_response(302)
            self.send_header("Location", "/" + "/".join(parts[2:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if len(parts) > 2 and parts[1] == "slow":
            path = self.translate_path("/" + "/".join(parts[2:]))
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:16])
            self.wfile.flush()
            time.sleep(SLOW_HOLD_SECONDS)
            return
        super().do_GET()


def main():
    root, cert, key = sys.argv[1:4]
    os.chdir(root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

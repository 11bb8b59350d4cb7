#!/usr/bin/env python3
"""The WebDAV listing half of the benchmarks' nginx, whose dav module moves the bytes (PUT, GET,
MKCOL, DELETE) but answers no PROPFIND: nginx hands each PROPFIND to this on a Unix socket, and
it answers from the same root folder (names, sizes, modification times; depth 0 or 1).

    webdav_meta.py ROOT SOCKET      (prints "ready" once it listens)
"""
import email.utils
import http.server
import os
import socketserver
import sys
from urllib.parse import quote, unquote, urlsplit
from xml.sax.saxutils import escape


def entry(href, path):
    st = os.stat(path)
    if os.path.isdir(path):
        href = href.rstrip("/") + "/"
        props = "<D:resourcetype><D:collection/></D:resourcetype>"
    else:
        props = "<D:resourcetype/><D:getcontentlength>%d</D:getcontentlength>" % st.st_size
    props += "<D:getlastmodified>%s</D:getlastmodified>" % email.utils.formatdate(
        st.st_mtime, usegmt=True
    )
    return (
        "<D:response><D:href>%s</D:href><D:propstat><D:prop>%s</D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
        % (escape(quote(href)), props)
    )


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        if body:
            self.send_header("Content-Type", 'application/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PROPFIND(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        href = unquote(urlsplit(self.path).path) or "/"
        path = os.path.normpath(os.path.join(ROOT, href.lstrip("/")))
        if (path != ROOT and not path.startswith(ROOT + os.sep)) or not os.path.exists(path):
            self.answer(404)
            return
        parts = [entry(href, path)]
        if os.path.isdir(path) and self.headers.get("Depth", "1") != "0":
            for name in sorted(os.listdir(path)):
                parts.append(entry(href.rstrip("/") + "/" + name, os.path.join(path, name)))
        body = '<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">'
        body += "".join(parts) + "</D:multistatus>"
        self.answer(207, body.encode())


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        conn, _ = super().get_request()
        return conn, ("local", 0)


if __name__ == "__main__":
    ROOT = os.path.realpath(sys.argv[1])
    if os.path.exists(sys.argv[2]):
        os.unlink(sys.argv[2])
    server = Server(sys.argv[2], Handler)
    os.chmod(sys.argv[2], 0o777)  # nginx's workers may run as nobody
    print("ready", flush=True)
    server.serve_forever()

"""A fake Mastodon-API instance on loopback: HTTPS (NodeInfo, public timeline) and WSS streaming
on one port, driven from a test or from scripts/demo. Runs its own asyncio loop in a thread."""

import asyncio
import json
import os
import struct
import subprocess
import tempfile
import threading
import urllib.parse
from http import HTTPStatus

import websockets
import websockets.legacy.server


def make_ca(directory):
    """A throw-away CA in `directory` (ca.pem, ca.key); returns (pem, key) paths."""
    pem, key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    if not (os.path.exists(pem) and os.path.exists(key)):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
             "-subj", "/CN=vellumtide fake CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", key, "-out", pem],
            check=True, capture_output=True)
    return pem, key


def make_server_cert(ca_pem, ca_key, directory, names=("localhost",), ips=("127.0.0.1",)):
    """A server certificate for `names` and `ips` signed by the CA; returns (cert, key) paths."""
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    ext = os.path.join(directory, "server.ext")
    san = ",".join([f"DNS:{n}" for n in names] + [f"IP:{i}" for i in ips])
    with open(ext, "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-keyout", key, "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


class FakeInstance:
    """One fake instance. `statuses` is the public timeline, newest first (dicts with string ids
    that compare as integers). `software` is the NodeInfo software name; None answers 404 and
    "hang" never answers the discovery request."""

    def __init__(self, cert, key, software="mastodon", statuses=None, upgrade_status=None,
                 nodeinfo_delay=0.0):
        import ssl
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.software = software
        self.statuses = list(statuses or [])
        self.upgrade_status = upgrade_status
        self.nodeinfo_delay = nodeinfo_delay
        self.requests = []          # request paths in arrival order
        self.connections = 0        # WebSocket connections accepted so far
        self._clients = set()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)
        self.host = f"127.0.0.1:{self.port}"

    # --- control, from any thread -------------------------------------------------------------
    def send(self, envelope):
        """Sends a text message (a dict is JSON-encoded) to every connected stream client."""
        text = envelope if isinstance(envelope, str) else json.dumps(envelope)
        self._call(self._broadcast(text))

    def flood(self, count, first_id=10**9, content_bytes=0):
        """Starts streaming `count` distinct "update" messages (ids from `first_id` up, content
        padded to `content_bytes`) to every connected client, as fast as the connections take
        them: the frames are encoded here and written straight to the transport. Returns a
        future that completes once every frame is written."""
        return asyncio.run_coroutine_threadsafe(
            self._flood(count, first_id, content_bytes), self._loop)

    def drop_connections(self):
        """Ends every stream connection without a close handshake."""
        self._call(self._drop())

    def close_connections(self, code=1000):
        self._call(self._close(code))

    def connected_count(self):
        return len(self._clients)

    def stop(self):
        if not self._thread.is_alive() or self._loop.is_closed():
            return
        self._call(self._stop())
        self._thread.join(5)

    # --- internals ------------------------------------------------------------------------------
    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(websockets.serve(
            self._handler, "127.0.0.1", 0, ssl=self.ctx, process_request=self._process_request,
            ping_interval=None, max_size=None))
        self.port = self._server.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()

    async def _stop(self):
        self._server.close()
        await self._drop()
        try:
            await asyncio.wait_for(self._server.wait_closed(), 2)
        except asyncio.TimeoutError:
            pass
        for task in asyncio.all_tasks(self._loop):
            if task is not asyncio.current_task():
                task.cancel()
        self._loop.call_soon(self._loop.stop)

    async def _broadcast(self, text):
        for ws in list(self._clients):
            try:
                await ws.send(text)
            except websockets.ConnectionClosed:
                pass

    async def _flood(self, count, first_id, content_bytes):
        content = "<p>" + "x" * content_bytes + "</p>"
        template = json.dumps(envelope("update", status(self.host, "SIDSLOT", content=content)))
        batch = 256
        for start in range(0, count, batch):
            frames = []
            for sid in range(first_id + start, first_id + min(start + batch, count)):
                payload = template.replace("SIDSLOT", str(sid)).encode()
                n = len(payload)
                if n < 126:
                    head = struct.pack("!BB", 0x81, n)
                elif n < 65536:
                    head = struct.pack("!BBH", 0x81, 126, n)
                else:
                    head = struct.pack("!BBQ", 0x81, 127, n)
                frames.append(head + payload)
            chunk = b"".join(frames)
            for ws in list(self._clients):
                ws.transport.write(chunk)
            for ws in list(self._clients):
                try:
                    await ws.drain()
                except (ConnectionError, websockets.ConnectionClosed):
                    pass

    async def _drop(self):
        for ws in list(self._clients):
            try:
                ws.transport.abort()
            except AttributeError:
                # asyncio's TLS transport of a peer that already left can be half torn down.
                pass
        self._clients.clear()

    async def _close(self, code):
        for ws in list(self._clients):
            await ws.close(code)

    async def _handler(self, ws, path):
        self.connections += 1
        self._clients.add(ws)
        try:
            await ws.wait_closed()
        finally:
            self._clients.discard(ws)

    def _json(self, value, status=HTTPStatus.OK):
        body = json.dumps(value).encode()
        return status, [("Content-Type", "application/json"), ("Connection", "close")], body

    async def _process_request(self, path, headers):
        self.requests.append(path)
        url = urllib.parse.urlsplit(path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/api/v1/streaming":
            if self.upgrade_status:
                return self.upgrade_status, [("Connection", "close")], b""
            return None  # go on with the WebSocket handshake
        if url.path == "/.well-known/nodeinfo":
            if self.software == "hang":
                await asyncio.sleep(3600)
            await asyncio.sleep(self.nodeinfo_delay)
            if self.software is None:
                return HTTPStatus.NOT_FOUND, [("Connection", "close")], b""
            href = f"https://{self.host}/nodeinfo/2.0"
            return self._json({"links": [
                {"rel": "http://nodeinfo.diaspora.software/ns/schema/2.0", "href": href}]})
        if url.path == "/nodeinfo/2.0":
            return self._json({"version": "2.0",
                               "software": {"name": self.software, "version": "4.3.0"},
                               "protocols": ["activitypub"], "openRegistrations": False})
        if url.path == "/api/v1/timelines/public":
            min_id = int(query.get("min_id", ["0"])[0])
            limit = int(query.get("limit", ["40"])[0])
            newer = [s for s in self.statuses if int(s["id"]) > min_id]
            page = sorted(newer, key=lambda s: int(s["id"]))[:limit]
            return self._json(list(reversed(page)))
        return HTTPStatus.NOT_FOUND, [("Connection", "close")], b""


def status(host, sid, acct="alice", content="<p>hello</p>", url=None, **extra):
    """A status shaped like the ones public servers send."""
    value = {
        "id": str(sid), "created_at": "2026-12-01T10:00:00.000Z", "in_reply_to_id": None,
        "in_reply_to_account_id": None, "sensitive": False, "spoiler_text": "",
        "visibility": "public", "language": "en",
        "uri": f"https://{host}/users/{acct}/statuses/{sid}",
        "url": url or f"https://{host}/@{acct}/{sid}", "replies_count": 0, "reblogs_count": 0,
        "favourites_count": 0, "edited_at": None, "content": content, "reblog": None,
        "account": {"id": "1", "username": acct.split("@")[0], "acct": acct,
                    "display_name": acct, "url": f"https://{host}/@{acct}"},
        "media_attachments": [], "mentions": [], "tags": [], "emojis": [], "card": None,
        "poll": None,
    }
    value.update(extra)
    return value


def envelope(event, payload, stream=("public",)):
    """A streaming message: the payload (a dict or a bare id) JSON-encoded inside a string."""
    text = payload if isinstance(payload, str) else json.dumps(payload)
    return {"stream": list(stream), "event": event, "payload": text}

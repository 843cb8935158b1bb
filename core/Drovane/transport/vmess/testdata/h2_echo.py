# An HTTP/2 echo server over TLS (ALPN h2): each request's body comes back
# as its response's body. Received data is acknowledged only as it is echoed,
# so a client that stops reading stops its own upload. A path starting with
# /info first answers one line: method, path, authority, accept-encoding.
# Prints "end" when a request body ends and "reset" when a stream is reset.
# Usage: h2_echo.py PORT CERT KEY
import asyncio, ssl, sys
import h2.config, h2.connection, h2.events


class Echo(asyncio.Protocol):
    def __init__(self):
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.pending, self.owed, self.ended, self.done = {}, {}, set(), set()

    def connection_made(self, t):
        self.t = t
        self.conn.initiate_connection()
        t.write(self.conn.data_to_send())

    def data_received(self, data):
        try:
            events = self.conn.receive_data(data)
        except Exception as e:
            print("error", e, flush=True)
            self.t.close()
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                h = dict(ev.headers)
                self.conn.send_headers(ev.stream_id, [(":status", "200")])
                buf = bytearray()
                if h[":path"].startswith("/info"):
                    buf += ("%s %s %s %s\n" % (h[":method"], h[":path"], h[":authority"],
                                               h.get("accept-encoding", ""))).encode()
                self.pending[ev.stream_id] = buf
                self.owed[ev.stream_id] = 0
                self.flush(ev.stream_id)
            elif isinstance(ev, h2.events.DataReceived):
                if ev.stream_id in self.pending:
                    self.pending[ev.stream_id] += ev.data
                    self.owed[ev.stream_id] += ev.flow_controlled_length
                    self.flush(ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                print("end", flush=True)
                self.ended.add(ev.stream_id)
                self.flush(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                print("reset", flush=True)
                self.pending.pop(ev.stream_id, None)
            elif isinstance(ev, h2.events.WindowUpdated):
                for sid in list(self.pending):
                    self.flush(sid)
        self.t.write(self.conn.data_to_send())

    def flush(self, sid):
        buf = self.pending.get(sid)
        if buf is None:
            return
        while buf:
            n = min(len(buf), self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if n <= 0:
                break
            self.conn.send_data(sid, bytes(buf[:n]))
            del buf[:n]
            a = min(n, self.owed[sid])
            if a:
                self.conn.acknowledge_received_data(a, sid)
                self.owed[sid] -= a
        if self.owed[sid] and not buf:
            self.conn.acknowledge_received_data(self.owed[sid], sid)
            self.owed[sid] = 0
        if not buf and sid in self.ended and sid not in self.done:
            self.done.add(sid)
            self.conn.end_stream(sid)
        self.t.write(self.conn.data_to_send())

    def connection_lost(self, exc):
        print("lost", flush=True)


async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    ctx.set_alpn_protocols(["h2"])
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Echo, "127.0.0.1", int(sys.argv[1]), ssl=ctx)
    async with server:
        await server.serve_forever()

asyncio.run(main())

"""Independent clients of the servers' HTTP layer, whose routes echo.

grpc PORT      three messages on /svc/Tun through grpcio, echoed
ws PORT        a WebSocket on /ws carrying early data, then one message
upgrade PORT   the keyless HTTP upgrade on /ws, then raw bytes
streams PORT   1,025 open requests on one HTTP/2 connection: the last refused
Prints what came back; exits 1 on a failure.
"""
import asyncio
import base64
import os
import socket
import sys


def hunk(data):
    # The tunnel's message: field 1, bytes.
    n, var = len(data), b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            var += bytes([b | 0x80])
        else:
            var += bytes([b])
            break
    return b"\x0a" + var + data


def unhunk(msg):
    i, n, shift = 1, 0, 0
    while True:
        b = msg[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return msg[i:i + n]


def grpc_echo(port):
    # gRPC's own log lines go to the output the test reads: on a loaded
    # machine its thread pool logs an error-level line as the channel shuts.
    os.environ["GRPC_VERBOSITY"] = "NONE"
    import grpc
    import threading
    parts = [b"one ", b"two ", b"three"]
    done = threading.Event()

    def requests():
        yield from parts
        # The upload stays open until everything came back: a tunnel ends
        # its answer without gRPC trailers, which would fail the call early.
        done.wait(10)

    with grpc.insecure_channel("127.0.0.1:%d" % port) as ch:
        stub = ch.stream_stream("/svc/Tun", request_serializer=hunk, response_deserializer=unhunk)
        call = stub(requests(), timeout=10)
        got = b""
        for r in call:
            got += r
            if len(got) >= 13:
                break
        done.set()
        call.cancel()
        print(got.decode())


async def ws_echo(port):
    import websockets
    early = base64.urlsafe_b64encode(b"early ").rstrip(b"=").decode()
    async with websockets.connect("ws://127.0.0.1:%d/ws" % port, subprotocols=[early], open_timeout=10) as ws:
        await ws.send(b"later")
        got = b""
        while len(got) < len(b"early later"):
            got += await asyncio.wait_for(ws.recv(), 10)
        print(got.decode())


def upgrade(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    status, rest = head.split(b"\r\n", 1)[0], head.split(b"\r\n\r\n", 1)[1]
    s.sendall(b"plain bytes")
    while len(rest) < len(b"plain bytes"):
        rest += s.recv(4096)
    print(status.decode(), rest.decode())


def streams(port):
    import hpack
    from hyperframe.frame import Frame, HeadersFrame, RstStreamFrame, GoAwayFrame, SettingsFrame
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + SettingsFrame(0).serialize())
    enc = hpack.Encoder()
    out = b""
    for i in range(1025):
        f = HeadersFrame(2 * i + 1)
        f.data = enc.encode([(":method", "POST"), (":scheme", "http"), (":path", "/svc/Tun"),
                             (":authority", "a"), ("content-type", "application/grpc")])
        f.flags.add("END_HEADERS")
        out += f.serialize()
    s.sendall(out)
    buf = b""
    while True:
        while len(buf) < 9:
            chunk = s.recv(65536)
            if not chunk:
                print("closed")
                return
            buf += chunk
        frame, length = Frame.parse_frame_header(memoryview(buf[:9]))
        while len(buf) < 9 + length:
            buf += s.recv(65536)
        frame.parse_body(memoryview(buf[9:9 + length]))
        buf = buf[9 + length:]
        if isinstance(frame, RstStreamFrame):
            print("rst", frame.stream_id, frame.error_code)
            return
        if isinstance(frame, GoAwayFrame):
            print("goaway", frame.last_stream_id, frame.error_code)
            return


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "grpc":
        grpc_echo(port)
    elif what == "ws":
        asyncio.run(ws_echo(port))
    elif what == "upgrade":
        upgrade(port)
    elif what == "streams":
        streams(port)


if __name__ == "__main__":
    main()

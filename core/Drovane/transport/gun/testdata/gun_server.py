# The tunnel service of the gRPC-shaped tunnel on grpcio: every message's
# bytes field comes back reversed, so both directions' framing is checked.
# Usage: gun_server.py PORT SERVICE
import sys
from concurrent import futures

import grpc


def varint(b, i):
    n = shift = 0
    while True:
        c = b[i]
        i += 1
        n |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return n, i


def encode(payload):
    out = bytearray([0x0A])
    n = len(payload)
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out) + payload


def tun(messages, context):
    for m in messages:
        assert m[0] == 0x0A, m[:4]
        n, i = varint(m, 1)
        payload = m[i:i + n]
        assert len(payload) == n
        yield encode(payload[::-1])


handler = grpc.method_handlers_generic_handler(
    sys.argv[2], {"Tun": grpc.stream_stream_rpc_method_handler(tun)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
server.add_generic_rpc_handlers((handler,))
server.add_insecure_port("127.0.0.1:" + sys.argv[1])
server.start()
server.wait_for_termination()

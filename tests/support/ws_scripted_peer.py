#!/usr/bin/python3
"""A scripted WebSocket server on 127.0.0.1 for the client's tests.

A second peer, independent of the suite's own one: the handshake, control
frames, fragmentation and the closing handshake are the websockets
library's (Debian's python3-websockets, 10.x). Frames the library would
never send (broken ones, halves, reserved bits, invalid UTF-8) are written
to the transport as raw bytes.

    ws_scripted_peer.py [--cert PEM --key PEM] [--lifetime SECONDS]

Listens on an ephemeral port (TLS with --cert and --key) and prints one
JSON object per line on standard output, flushed at once:

    {"event": "listening", "port": 40123}
    {"case": "ping-mid-stream", "event": "pong", "payload": "..."}
    {"case": "ping-mid-stream", "event": "closed", "code": 1000, "reason": ""}

The request path names the case, the query its parameters.
"close-received" tells the CLOSE the client sent, when it arrives; "closed"
tells the end of the connection as the library saw it ("code" null when no
CLOSE came). The process ends itself after --lifetime seconds in
case the test that started it could not.
"""

import argparse
import asyncio
import json
import socket
import ssl
import struct
import sys
import urllib.parse

import websockets
from websockets.frames import Close, Opcode
from websockets.legacy.server import WebSocketServerProtocol

OP_TEXT = 0x1
OP_BINARY = 0x2
FIN = 0x80
RSV1 = 0x40


class RecordingProtocol(WebSocketServerProtocol):
    """Reports the client's CLOSE the moment it arrives. Behind a frame that
    is still being written the library would tell of it only once the
    connection has ended, and only if the connection ended cleanly."""

    case = ""

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == Opcode.CLOSE:
            close = Close.parse(frame.data)
            report(self.case, "close-received", code=close.code, reason=close.reason)
        return frame


def report(case, event, **fields):
    line = {"case": case, "event": event}
    line.update(fields)
    print(json.dumps(line), flush=True)


def frame_header(first_byte, size):
    """The header of an unmasked frame as a server writes it."""
    if size < 126:
        return struct.pack("!BB", first_byte, size)
    if size < 65536:
        return struct.pack("!BBH", first_byte, 126, size)
    return struct.pack("!BBQ", first_byte, 127, size)


def raw_frame(first_byte, payload):
    return frame_header(first_byte, len(payload)) + payload


async def until_closed(ws, case, echo=False):
    """Reports every message the client sends (and echoes it when asked),
    then the client's CLOSE."""
    try:
        while True:
            message = await ws.recv()
            text = message if isinstance(message, str) and len(message) <= 1000 else None
            report(case, "message", size=len(message), binary=isinstance(message, bytes), text=text)
            if echo:
                await ws.send(message)
    except websockets.ConnectionClosed as closed:
        rcvd = closed.rcvd
        report(case, "closed", code=rcvd.code if rcvd else None, reason=rcvd.reason if rcvd else None)


async def ping_mid_stream(ws, case, params):
    await ws.send("first")
    pong = await ws.ping(b"mid-stream ping")
    await ws.send("second")
    await asyncio.wait_for(pong, 10)
    report(case, "pong", payload="mid-stream ping")
    await until_closed(ws, case)


async def fragmented_ping(ws, case, params):
    pongs = []

    async def fragments():
        yield "Gr\u00fc\u00dfe, "
        pongs.append(await ws.ping(b"between fragments"))
        yield "in Teilen"

    await ws.send(fragments())
    await asyncio.wait_for(pongs[0], 10)
    report(case, "pong", payload="between fragments")
    await until_closed(ws, case)


async def close_1001(ws, case, params):
    await ws.close(1001, "going away")
    report(case, "closed", code=ws.close_code, reason=ws.close_reason)


async def oversize(ws, case, params):
    size = int(params.get("size", str(40 * 1024 * 1024)))
    ws.transport.write(frame_header(FIN | OP_BINARY, size))
    report(case, "sent", size=size)

    async def stream():
        # The payload goes out as fast as the client takes it, as a real
        # sender's would, until the connection ends.
        chunk = b"\x5a" * 65536
        left = size
        try:
            while left > 0 and ws.close_rcvd is None and not ws.transport.is_closing():
                ws.transport.write(chunk[: min(left, len(chunk))])
                left -= min(left, len(chunk))
                await ws.drain()
        except Exception:
            pass

    streaming = asyncio.ensure_future(stream())
    await until_closed(ws, case)
    streaming.cancel()


async def reset(ws, case, params):
    # Only once the client asks: a reset during the handshake is another case.
    await ws.recv()
    sock = ws.transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ws.transport.abort()
    report(case, "reset")


# A 20-byte binary frame whose second half looks like a text frame of its own.
SPLIT_FRAME = raw_frame(FIN | OP_BINARY, b"0123456789" + b"\x81\x08INJECTED")
SPLIT_AT = 12


async def half_frame(ws, case, params):
    ws.transport.write(SPLIT_FRAME[:SPLIT_AT])
    report(case, "sent-half")
    await until_closed(ws, case)


async def half_then_rest(ws, case, params):
    ws.transport.write(SPLIT_FRAME[:SPLIT_AT])
    report(case, "sent-half")
    if "delay_ms" in params:
        # The rest comes late but the connection goes on.
        await asyncio.sleep(int(params["delay_ms"]) / 1000.0)
        ws.transport.write(SPLIT_FRAME[SPLIT_AT:])
        await ws.send("after")
        report(case, "rest", written=True)
        await until_closed(ws, case)
    else:
        # The rest comes once the client has given up on the frame.
        await until_closed(ws, case)
        written = not ws.transport.is_closing()
        if written:
            ws.transport.write(SPLIT_FRAME[SPLIT_AT:])
        report(case, "rest", written=written)


async def invalid_utf8(ws, case, params):
    ws.transport.write(raw_frame(FIN | OP_TEXT, b"caf\xc3\x28 au lait"))
    report(case, "sent")
    await until_closed(ws, case)


async def reserved_bit(ws, case, params):
    ws.transport.write(raw_frame(FIN | RSV1 | OP_TEXT, b"compressed?"))
    report(case, "sent")
    await until_closed(ws, case)


async def echo(ws, case, params):
    await until_closed(ws, case, echo=True)


async def stall(ws, case, params):
    """Stops reading, so that the client's sends back up; after
    resume_after_ms reads again and tells how the connection ended."""
    ws.transport.pause_reading()
    report(case, "paused")
    await asyncio.sleep(int(params.get("resume_after_ms", "2000")) / 1000.0)
    ws.transport.resume_reading()
    report(case, "resumed")
    await until_closed(ws, case)


CASES = {
    "echo": echo,
    "ping-mid-stream": ping_mid_stream,
    "fragmented-ping": fragmented_ping,
    "close-1001": close_1001,
    "oversize": oversize,
    "reset": reset,
    "half-frame": half_frame,
    "half-then-rest": half_then_rest,
    "invalid-utf8": invalid_utf8,
    "reserved-bit": reserved_bit,
    "stall": stall,
}


async def handler(ws):
    target = urllib.parse.urlsplit(ws.path)
    case = target.path.strip("/")
    params = dict(urllib.parse.parse_qsl(target.query))
    script = CASES.get(case)
    if script is None:
        report(case, "unknown-case")
        await ws.close(1008, "unknown case")
        return
    ws.case = case
    report(case, "connected")
    try:
        await script(ws, case, params)
    except Exception as error:  # reported, so that the test sees why
        report(case, "error", text=repr(error))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = await websockets.serve(
        handler,
        "127.0.0.1",
        0,
        ssl=context,
        create_protocol=RecordingProtocol,
        ping_interval=None,
        close_timeout=2,
        max_size=None,
    )
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"event": "listening", "port": port}), flush=True)
    try:
        await asyncio.sleep(args.lifetime)
    finally:
        server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)

"""A TLS listener on 127.0.0.1:PORT for the served check's cases: each
connection gets the next step of PLAN (the last step repeats), so a test
can make it change what it serves after the first handshake it sees.

Steps, as JSON lists:
  ["serve", CHAIN, KEY]          an honest server of that pair
  ["swap", SHOWN, CHAIN, KEY]    sends SHOWN's leaf in its Certificate message
                                 but signs the handshake with KEY: CHAIN's own
                                 TLS 1.2 server, that message rewritten in
                                 flight, as a listener without SHOWN's key
                                 would try it
  ["silent"]                     accepts, reads, never answers

It prints "listening", then a line "STEP SERVER_NAME" for each connection
(the server name as the client sent it, - without one), flushed at once.

Usage: tls_peer.py PORT PLAN_JSON
"""

import json
import socket
import ssl
import struct
import sys
import threading
import time

HANDSHAKE, CERTIFICATE, SERVER_HELLO_DONE = 22, 11, 14
ERRORS = (OSError, EOFError, ssl.SSLError, IndexError, ValueError)


def server_context(chain, key, tls12=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(chain, key)
    return context


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_record(sock):
    head = read_exactly(sock, 5)
    return head + read_exactly(sock, struct.unpack(">H", head[3:])[0])


def peek_record(sock):
    """The client's first record, left unread for the TLS server."""
    while True:
        data = sock.recv(65536, socket.MSG_PEEK)
        if not data:
            raise EOFError
        if len(data) >= 5 and len(data) >= 5 + struct.unpack(">H", data[3:5])[0]:
            return data
        time.sleep(0.01)   # the rest of the record is on its way


def server_name(record):
    """The host name of the server_name extension of a ClientHello record."""
    p = 5 + 4 + 2 + 32
    p += 1 + record[p]
    p += 2 + int.from_bytes(record[p:p + 2], "big")
    p += 1 + record[p]
    end = p + 2 + int.from_bytes(record[p:p + 2], "big")
    p += 2
    while p + 4 <= end:
        kind, size = struct.unpack(">HH", record[p:p + 4])
        if kind == 0:
            return record[p + 9:p + 4 + size].decode("ascii", "replace")
        p += 4 + size
    return "-"


def messages(flight):
    """The complete handshake messages at the start of FLIGHT."""
    found, p = [], 0
    while p + 4 <= len(flight):
        size = int.from_bytes(flight[p + 1:p + 4], "big")
        if p + 4 + size > len(flight):
            break
        found.append(flight[p:p + 4 + size])
        p += 4 + size
    return found


def swap(client, shown, chain, key):
    """Relays CHAIN's TLS 1.2 handshake, SHOWN's leaf in its Certificate."""
    with open(shown) as file:
        leaf = ssl.PEM_cert_to_DER_cert(file.read())
    ours, theirs = socket.socketpair()
    backend = server_context(chain, key, tls12=True)

    def serve():
        try:
            with backend.wrap_socket(theirs, server_side=True) as tls:
                tls.recv(1)
        except ERRORS:
            pass

    threading.Thread(target=serve, daemon=True).start()
    ours.sendall(read_record(client))
    flight = b""
    while not any(m[0] == SERVER_HELLO_DONE for m in messages(flight)):
        record = read_record(ours)
        if record[0] != HANDSHAKE:
            return
        flight += record[5:]
    out = b""
    for message in messages(flight):
        if message[0] == CERTIFICATE:
            entry = len(leaf).to_bytes(3, "big") + leaf
            body = len(entry).to_bytes(3, "big") + entry
            message = bytes([CERTIFICATE]) + len(body).to_bytes(3, "big") + body
        out += message
    for start in range(0, len(out), 16384):
        part = out[start:start + 16384]
        client.sendall(bytes([HANDSHAKE, 3, 3]) + struct.pack(">H", len(part)) + part)
    while data := client.recv(65536):
        ours.sendall(data)


def answer(client, step):
    try:
        with client:
            client.settimeout(30)
            print(step[0], server_name(peek_record(client)), flush=True)
            if step[0] == "serve":
                with server_context(step[1], step[2]).wrap_socket(client, server_side=True) as tls:
                    while tls.recv(65536):
                        pass
            elif step[0] == "swap":
                swap(client, *step[1:])
            else:
                client.settimeout(None)
                while client.recv(65536):
                    pass
    except ERRORS:
        pass


def main():
    port, plan = int(sys.argv[1]), json.loads(sys.argv[2])
    listener = socket.create_server(("127.0.0.1", port))
    print("listening", flush=True)
    turn = 0
    while True:
        client, _ = listener.accept()
        threading.Thread(target=answer, args=(client, plan[min(turn, len(plan) - 1)]),
                         daemon=True).start()
        turn += 1


if __name__ == "__main__":
    main()

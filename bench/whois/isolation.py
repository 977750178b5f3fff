#!/usr/bin/env python3
"""whois clients for bench/whois/isolation.sh.

  isolation.py registry DIR SETS PER_SET   adds AS-HEAVY (SETS as-sets of PER_SET AS numbers
                                            each) to the registry in DIR/data
  isolation.py heavy PORT SECONDS           "!iAS-HEAVY,1" over and over on one kept-open
                                            connection, reading every answer
  isolation.py silent PORT SECONDS          the same queries pipelined, never reading
  isolation.py fresh PORT COUNT             COUNT one-object look-ups, one connection each;
                                            prints the median and the largest time in ms
"""
import socket
import statistics
import sys
import time


def registry(d, sets, per_set):
    names = [f"AS-H{i}" for i in range(sets)]
    with open(f"{d}/data/as-set/AS-HEAVY", "w") as f:
        f.write("as-set:             AS-HEAVY\n")
        f.write("members:            " + ", ".join(names) + "\n")
        f.write("mnt-by:             KYVO-MNT\nsource:             KYVO\n")
    for i, name in enumerate(names):
        first = 4200000000 + i * per_set
        with open(f"{d}/data/as-set/{name}", "w") as f:
            f.write(f"as-set:             {name}\n")
            # A thousand to a line: the loader takes lines of at most 64 KB.
            for j in range(0, per_set, 1000):
                members = ", ".join(f"AS{first + k}" for k in range(j, min(per_set, j + 1000)))
                f.write(f"members:            {members}\n")
            f.write("mnt-by:             KYVO-MNT\nsource:             KYVO\n")


def read_answer(s, buf):
    """Reads one A<length> answer; returns what follows it."""
    while b"\n" not in buf:
        buf += s.recv(1 << 20)
    head, _, buf = buf.partition(b"\n")
    if not head.startswith(b"A"):
        return buf
    need = int(head[1:]) + 2  # the data, its line end, "C\n"
    while len(buf) < need:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    return buf[need:]


def heavy(port, seconds):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"!!\n")
    end = time.monotonic() + seconds
    buf = b""
    while time.monotonic() < end:
        s.sendall(b"!iAS-HEAVY,1\n")
        buf = read_answer(s, buf)


def silent(port, seconds):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"!!\n" + b"!iAS-HEAVY,1\n" * 100)
    time.sleep(seconds)


def fresh(port, count):
    times = []
    for _ in range(count):
        t = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"AS4242420003\r\n")
        while s.recv(65536):
            pass
        s.close()
        times.append((time.monotonic() - t) * 1000)
        time.sleep(0.05)
    print(f"median {statistics.median(times):.1f} ms, max {max(times):.1f} ms")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "registry":
        registry(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "heavy":
        heavy(int(sys.argv[2]), float(sys.argv[3]))
    elif mode == "silent":
        silent(int(sys.argv[2]), float(sys.argv[3]))
    else:
        fresh(int(sys.argv[2]), int(sys.argv[3]))

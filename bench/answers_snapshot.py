#!/usr/bin/env python3
# Writes a fixed list of morvane's answers into a directory, so that two builds can be compared
# with `diff -r`: a refactoring that changes no answer leaves the two directories equal.
#
#   bench/answers_snapshot.py BINARY REGISTRY OUTDIR
#
# BINARY is a built morvane, REGISTRY a git registry (for example one made by
# ../shared/tools/gen-registry with --objects 10000 --git). The server is started with its HTTP,
# whois and RTR listeners on free loopback ports; the script asks the registry API (type counts,
# .meta, objects raw and decorated, keys, wildcards), the ROA document (its `generated` and
# `valid` members set to 0, since they follow the clock), the BIRD tables and filters, the DNS
# root zone as JSON and BIND text, the look-up endpoints (addresses, origins, members, sets,
# references, validity, excluded), /api/whois and the whois listener (RIPE-style flags, `-i`,
# `!i`, `!g`, `!6`, `!a`), and takes an RTR dump at protocol versions 0, 1 and 2. Each answer is
# one file: the status line, the headers (Date left out, names in lower case, sorted) and the
# body, with the time an answer names of its making removed; the log is kept too, sorted,
# without times, durations, sizes, ports and the RTR session id. The objects asked for are
# chosen from the registry's own lists, always the same ones for the same registry. OUTDIR is
# emptied first. Exit status 0 when every answer was fetched, 1 otherwise.
import gzip
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Snapshot:
    def __init__(self, out, http_port, whois_port, rtr_port):
        self.out, self.http_port = out, http_port
        self.whois_port, self.rtr_port = whois_port, rtr_port
        self.count = 0

    def write(self, name, data):
        path = os.path.join(self.out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.count += 1

    def request(self, target, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=60)
        c.request("GET", target, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        hs = sorted((k.lower(), v) for k, v in r.getheaders() if k.lower() != "date")
        c.close()
        return r.status, hs, body

    # One HTTP answer into `name`: status, normalised headers, body (gunzipped when gzip).
    def http(self, name, target, headers=None, normalise=None):
        status, hs, body = self.request(target, headers)
        if dict(hs).get("content-encoding") == "gzip":
            # The compressed length follows the body, which may hold a time normalised below.
            body = gzip.decompress(body)
            hs = [(k, "N" if k == "content-length" else v) for k, v in hs]
        if normalise:
            made = normalise(body)
            if len(made) != len(body):  # a time text of varying length was taken out
                hs = [(k, "N" if k == "content-length" else v) for k, v in hs]
            body = made
        head = "%d %s\n" % (status, target) + "".join("%s: %s\n" % h for h in hs)
        self.write(name, head.encode() + b"\n" + body)
        return status, dict(hs), body

    def whois(self, name, line):
        with socket.create_connection(("127.0.0.1", self.whois_port), timeout=30) as s:
            s.sendall(line.encode() + b"\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.write(name, line.encode() + b"\n\n" + data)

    def rtr(self, name, version):
        with socket.create_connection(("127.0.0.1", self.rtr_port), timeout=30) as s:
            s.sendall(bytes([version, 2, 0, 0, 0, 0, 0, 8]))
            lines, buf = [], b""
            while True:
                while len(buf) < 8 or len(buf) < struct.unpack(">I", buf[4:8])[0]:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise RuntimeError("RTR connection closed before End of Data")
                    buf += chunk
                length = struct.unpack(">I", buf[4:8])[0]
                pdu, buf = buf[:length], buf[length:]
                lines.append(rtr_line(pdu))
                if pdu[1] in (7, 10):  # End of Data, Error Report
                    break
        self.write(name, ("\n".join(lines) + "\n").encode())


# One RTR PDU as a text line; the session id is random per start, so it is left out.
def rtr_line(pdu):
    version, kind = pdu[0], pdu[1]
    if kind == 4:
        flags, plen, maxlen, addr, asn = pdu[8], pdu[9], pdu[10], pdu[12:16], pdu[16:20]
        return "v%d ipv4 %d %s/%d-%d AS%d" % (version, flags, socket.inet_ntop(socket.AF_INET, addr),
                                             plen, maxlen, struct.unpack(">I", asn)[0])
    if kind == 6:
        flags, plen, maxlen, addr, asn = pdu[8], pdu[9], pdu[10], pdu[12:28], pdu[28:32]
        return "v%d ipv6 %d %s/%d-%d AS%d" % (version, flags, socket.inet_ntop(socket.AF_INET6, addr),
                                             plen, maxlen, struct.unpack(">I", asn)[0])
    if kind == 7:
        return "v%d end-of-data %s" % (version, pdu[8:].hex())
    return "v%d type %d length %d %s" % (version, kind, len(pdu), pdu[8:].hex() if kind != 3 else "")


# The log without what follows the clock or the machine: times, durations, sizes, ports.
def normalise_log(line):
    line = re.sub(r'^time="[^"]*" ', "", line)
    line = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", line)
    line = re.sub(r'(msg="morvane version" commit)=\S+', r"\1=N", line)  # the binary's own
    timings = r"\w*bytes|\w*_ms|\w*_us|ms|us|took|pid|seconds|rss|duration|elapsed|session|port"
    line = re.sub(r"\b(" + timings + r")=\S+", r"\1=N", line)
    return re.sub(r"=[0-9.]+(ns|us|µs|ms|s)\b", r"=N\1", line)


def zero_valid(body):
    # Digit for digit, so that the document's length (and Content-Length) stays comparable.
    return re.sub(rb'"(generated|valid)":(\d+)', lambda m: b'"%s":%s' % (m[1], b"0" * len(m[2])),
                  body)


# The root zone and the BIRD tables name the time they were made (a JSON member, a comment).
def zero_generated(body):
    body = re.sub(rb'"Generated":"[^"]*"', b'"Generated":""', body)
    return re.sub(rb"(?m)^(;; Generated:|# Last Updated:) .*$", rb"\1", body)


def pick(names, k):
    if len(names) <= k:
        return list(names)
    step = len(names) // k
    return [names[i * step] for i in range(k)]


def first_value(obj, key):
    for k, v in obj:
        if k == key:
            return v
    return None


def registry_part(s):
    _, _, body = s.http("registry/types", "/api/registry/")
    s.http("registry/meta", "/api/registry/.meta")
    s.http("registry/types-gzip", "/api/registry/", {"Accept-Encoding": "gzip"})
    types = sorted(json.loads(body))
    picked = {}
    for t in types:
        _, _, names = s.http("registry/list/" + t, "/api/registry/" + urllib.parse.quote(t))
        names = sorted(json.loads(names).get(t, []))
        picked[t] = pick(names, 3)
        for n in picked[t]:
            q = urllib.parse.quote(t) + "/" + urllib.parse.quote(n, safe="")
            s.http("registry/obj/%s/%s" % (t, n.replace("/", "_")), "/api/registry/" + q)
            s.http("registry/raw/%s/%s" % (t, n.replace("/", "_")), "/api/registry/" + q + "?raw")
    for i, target in enumerate([
        "/api/registry/*/*AS42424200*", "/api/registry/aut-num/*", "/api/registry/*/*MNT",
        "/api/registry/route/*/origin", "/api/registry/*/*/mnt-by/*", "/api/registry/nonexistent",
        "/api/registry/aut-num/AS0", "/api/registry/inetnum/*/netname?raw",
        "/api/registry/*/*", "/api/registry/*/*/*?raw", "/api/registry/*/*/*/*",
        "/api/registry/*/*/*/*4242420001", "/api/registry/*route/*/origin/*", "/api/registry/*/*/*/*zzzz",
    ]):
        s.http("registry/wild/%02d" % i, target)
    s.http("registry/wild-gzip", "/api/registry/*/*/*/*", {"Accept-Encoding": "gzip"})
    return picked


def roa_part(s):
    status, hs, _ = s.http("roa/json", "/api/roa/json", normalise=zero_valid)
    s.http("roa/json-gzip", "/api/roa/json", {"Accept-Encoding": "gzip"}, normalise=zero_valid)
    if "etag" in hs:
        s.http("roa/json-304", "/api/roa/json", {"If-None-Match": hs["etag"]})
    for v in ("1", "2"):
        for af in ("4", "6", "46"):
            s.http("roa/bird-%s-%s" % (v, af), "/api/roa/bird/%s/%s" % (v, af),
                   normalise=zero_generated)
    for af in ("4", "6", "46"):
        s.http("roa/filter-" + af, "/api/roa/filter/" + af)
    s.http("roa/excluded", "/api/roa/excluded")
    s.http("roa/bird-3-4", "/api/roa/bird/3/4", normalise=zero_generated)


def dns_part(s):
    s.http("dns/json", "/api/dns/root-zone", normalise=zero_generated)
    s.http("dns/bind", "/api/dns/root-zone?format=bind", normalise=zero_generated)
    s.http("dns/bind-gzip", "/api/dns/root-zone?format=bind", {"Accept-Encoding": "gzip"},
           normalise=zero_generated)


def raw_object(s, t, n):
    q = "/api/registry/%s/%s?raw" % (urllib.parse.quote(t), urllib.parse.quote(n, safe=""))
    status, _, body = s.request(q)
    if status != 200:
        return []
    doc = json.loads(body)
    return next(iter(doc.values()), [])


def lookup_part(s, picked):
    targets = []
    for t in ("route", "route6", "inetnum", "inet6num"):
        for n in picked.get(t, []):
            prefix = n.replace("_", "/")
            addr, _, length = prefix.partition("/")
            targets += ["/api/lookup/address/" + addr, "/api/lookup/address/%s/%s" % (addr, length)]
    origins = []
    for t in ("route", "route6"):
        for n in picked.get(t, []):
            o = first_value(raw_object(s, t, n), "origin")
            if o:
                origins.append((o, n.replace("_", "/")))
    for o, prefix in origins:
        targets.append("/api/lookup/origin/" + o)
        addr, _, length = prefix.partition("/")
        targets.append("/api/roa/validity/%s/%s/%s" % (o, addr, length))
        targets.append("/api/roa/validity/AS1/%s/%s" % (addr, length))
    for t in ("as-set", "route-set"):
        for n in picked.get(t, []):
            targets += ["/api/lookup/members/" + n, "/api/lookup/members/%s?recursive" % n]
    for n in picked.get("aut-num", []) + picked.get("mntner", []):
        targets.append("/api/lookup/sets/" + n)
    for t in ("mntner", "person", "aut-num", "organisation"):
        for n in picked.get(t, []):
            targets.append("/api/lookup/references/%s/%s" % (t, n))
    targets += ["/api/lookup/address/not-an-address", "/api/lookup/origin/ASX",
                "/api/lookup/members/AS-NONE", "/api/roa/validity/AS1/10.0.0.0/8"]
    for i, target in enumerate(targets):
        s.http("lookup/%03d" % i, target)
    return origins


def whois_part(s, picked, origins):
    lines = []
    for t in ("aut-num", "mntner", "person", "route", "inetnum", "as-set", "dns"):
        lines += picked.get(t, [])[:2]
    for t in ("route", "inet6num"):
        for n in picked.get(t, [])[:1]:
            prefix = n.replace("_", "/")
            lines += [prefix.split("/")[0], "-T %s -M %s" % (t, prefix), "-l " + prefix, "-x " + prefix]
    for n in picked.get("mntner", [])[:2]:
        lines.append("-i mnt-by " + n)
    for n in picked.get("person", [])[:1]:
        lines += ["-i admin-c,tech-c " + n, "-T aut-num -i admin-c " + n]
    for n in picked.get("as-set", [])[:2] + picked.get("route-set", [])[:1]:
        lines += ["!i" + n, "!i%s,1" % n, "!a" + n, "!a4" + n]
    for o, _ in origins[:3]:
        lines += ["!g" + o, "!6" + o, "-i origin " + o]
    for n in picked.get("mntner", [])[:1]:
        lines += ["!o" + n, "!maut-num," + picked.get("aut-num", ["AS0"])[0]]
    lines += ["-q version", "-q sources", "-q types", "!v", "!s-lc", "NO-SUCH-OBJECT", "-T nosuch x",
              "-i nosuch x", "-x", "!gAS0", "!iAS-NONE", "-Z x"]
    for i, line in enumerate(lines):
        s.whois("whois/tcp-%03d" % i, line)
        s.http("whois/api-%03d" % i, "/api/whois?q=" + urllib.parse.quote(line, safe=""))


def rtr_part(s):
    for v in (0, 1, 2):
        s.rtr("rtr/reset-v%d" % v, v)


def wait_ready(s, proc, deadline):
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            if all(s.request(t)[0] == 200 for t in ("/api/status", "/api/roa/json", "/api/lookup/origin/AS0")):
                return True
        except OSError:
            pass
        except http.client.HTTPException:
            pass
        time.sleep(0.2)
    return False


def main():
    if len(sys.argv) != 4:
        print("usage: %s BINARY REGISTRY OUTDIR" % sys.argv[0], file=sys.stderr)
        return 2
    binary, registry, out = sys.argv[1:]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    ports = free_port(), free_port(), free_port()
    s = Snapshot(out, *ports)
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([binary, "--RegDir", registry, "--BindAddress", "127.0.0.1:%d" % ports[0],
                             "--WhoisAddress", "127.0.0.1:%d" % ports[1], "--RTRAddress",
                             "127.0.0.1:%d" % ports[2], "--StaticRoot=", "--AutoPull=false"],
                            stdout=subprocess.DEVNULL, stderr=log)
    try:
        if not wait_ready(s, proc, time.time() + 120):
            log.seek(0)
            sys.stderr.write(log.read().decode(errors="replace"))
            print("morvane did not become ready", file=sys.stderr)
            return 1
        picked = registry_part(s)
        roa_part(s)
        dns_part(s)
        origins = lookup_part(s, picked)
        whois_part(s, picked, origins)
        rtr_part(s)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    log.seek(0)
    s.write("log", "".join(sorted(normalise_log(line) for line in
                                  log.read().decode(errors="replace").splitlines(True))).encode())
    print("%d answers in %s" % (s.count, out))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# A three-view texture-plus-depth run of the sample scene with per-frame camera
# data writes one depth parameter set per frame after the first: ids 1..31 and
# then 1 again, each predicted from the set of the frame before (frame 1 from the
# sequence values, id 0), and an independent reader gets the configured near and
# far depths of every view and frame back from them.
set -euo pipefail
work=${QUILL_WORK:?}
rm -rf "$work" && mkdir -p "$work"
cd "$work"
frames=34
"$QUILLSCENE" --width 32 --height 32 --views 3 --frames $frames --out .
sed -i 's/^AcquisitionIdc .*/AcquisitionIdc 2/' views_depth.cfg
# Near depths move by half a unit per frame in view 1 only; far depths change
# every eighth frame in all views. All values are exact in 25 mantissa bits.
for v in 0 1 2; do
  python3 - "$v" "$frames" > "znear_v$v.txt" <<'EOF'
import sys
v, n = int(sys.argv[1]), int(sys.argv[2])
for f in range(n):
    print("%.6f" % (40.0 + v + (f * 0.5 if v == 1 else 0.0)))
EOF
  python3 - "$v" "$frames" > "zfar_v$v.txt" <<'EOF'
import sys
v, n = int(sys.argv[1]), int(sys.argv[2])
for f in range(n):
    print("%.6f" % (400.0 + 16.0 * (f // 8)))
EOF
done
"$QUILLPACK" -d encoder_texture.cfg > encode.log 2>&1 || { cat encode.log; exit 1; }

python3 - "$frames" stream.264 <<'EOF'
import math, sys

frames, path = int(sys.argv[1]), sys.argv[2]
data = open(path, "rb").read()
LEN = 25  # MantissaLenDepthRange default


def units(d):
    starts = []
    i = 0
    while True:
        i = d.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(d)
        u = d[s:e]
        while u.endswith(b"\x00"):
            u = u[:-1]
        yield u


def unescape(p):
    out, zeros = bytearray(), 0
    for b in p:
        if zeros == 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


class Bits:
    def __init__(self, b):
        self.b, self.p = b, 0

    def u(self, n):
        v = 0
        for _ in range(n):
            v = (v << 1) | ((self.b[self.p // 8] >> (7 - self.p % 8)) & 1)
            self.p += 1
        return v

    def ue(self):
        z = 0
        while self.u(1) == 0:
            z += 1
        return (1 << z) - 1 + self.u(z)

    def se(self):
        k = self.ue()
        return (k + 1) // 2 if k & 1 else -(k // 2)


def coded(x):
    # fixed-length form: exponent with bias 31, mantissa rounded to LEN bits
    n = math.floor(math.log2(abs(x)))
    m = math.floor((abs(x) / 2.0 ** n - 1.0) * 2 ** LEN + 0.5)
    if m == 2 ** LEN:
        m, n = 0, n + 1
    return (1 if x < 0 else 0, n + 31, m)


def value(c):
    s, e, m = c
    return (-1.0 if s else 1.0) * (1.0 + m / 2.0 ** LEN) * 2.0 ** (e - 31)


def config(kind, v, f):
    return 40.0 + v + (f * 0.5 if v == 1 else 0.0) if kind == 0 else 400.0 + 16.0 * (f // 8)


nal = [u for u in units(data) if u]
views = 3
sets = {0: [[coded(config(k, v, 0)) for v in range(views)] for k in range(2)]}
dps = [unescape(u[1:]) for u in nal if u[0] & 31 == 16]
assert len(dps) == frames - 1, "expected %d depth parameter sets, got %d" % (frames - 1, len(dps))
prev = 0
for f, rbsp in enumerate(dps, start=1):
    r = Bits(rbsp)
    ident = r.ue()
    assert ident == (f - 1) % 31 + 1, (f, ident)
    direction = r.u(2)
    assert direction == 1, (f, direction)
    ref = r.ue()
    assert ref == prev, (f, ref, prev)
    assert r.ue() + 1 == views
    flags = [r.u(1), r.u(1)]
    got = [list(sets[0][0]), list(sets[0][1])]
    for k in range(2):
        if not flags[k]:
            continue
        equal = r.u(1)
        coded_views = 1 if equal else views
        for v in range(coded_views):
            refc = sets[ref][k][v]
            if r.u(1):  # element_skip_flag
                got[k][v] = refc
                continue
            sign = r.u(1)
            exponent = refc[1] if r.u(1) else r.u(7)
            got[k][v] = (sign, exponent, r.se() + refc[2])
        for v in range(coded_views, views):
            got[k][v] = got[k][0]
    for k in range(2):
        for v in range(views):
            want = config(k, v, f)
            assert value(got[k][v]) == want, ("frame", f, "kind", k, "view", v, value(got[k][v]), want)
    sets[ident] = got
    prev = ident
print("depth parameter sets ok: %d sets, ids %s" % (len(dps), sorted(set(sets))))
EOF

#!/usr/bin/env python3
# Bjontegaard rate difference in percent of TEST against REFERENCE: a cubic fit of log rate over PSNR,
# integrated over the PSNR range both cover. Each file has one point a line: "qp bytes psnr [...]".
#   bench/bd_rate.py REFERENCE TEST
import math, sys
def load(p):
    pts = sorted((float(l.split()[2]), math.log(float(l.split()[1]))) for l in open(p) if l.strip())
    return pts
def fit(pts):  # cubic through the points by least squares (normal equations)
    m = [[sum(x ** (i + j) for x, _ in pts) for j in range(4)] + [sum(y * x ** i for x, y in pts)] for i in range(4)]
    for c in range(4):
        p = max(range(c, 4), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(4):
            if r != c:
                f = m[r][c] / m[c][c]
                m[r] = [a - f * b for a, b in zip(m[r], m[c])]
    return [m[i][4] / m[i][i] for i in range(4)]
def integral(k, a, b):
    return sum(k[i] * (b ** (i + 1) - a ** (i + 1)) / (i + 1) for i in range(4))
r, t = load(sys.argv[1]), load(sys.argv[2])
lo, hi = max(r[0][0], t[0][0]), min(r[-1][0], t[-1][0])
if hi <= lo:
    print("n/a"); sys.exit()
d = (integral(fit(t), lo, hi) - integral(fit(r), lo, hi)) / (hi - lo)
print(f"{(math.exp(d) - 1) * 100:+.1f}%")

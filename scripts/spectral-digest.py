"""Prints one digest of the spectral flow (the functions that call the C
library's exp and log) over many inputs, for comparing two builds of the
module bit for bit on one machine: scripts/wheel-check runs it against the
release wheel and against the developer build.

Usage: python -P scripts/spectral-digest.py [N]   (N starts, default 20000)
       python scripts/spectral-digest.py --help    (this text)
"""

import hashlib
import math
import random
import struct
import sys

if {"-h", "--help"} & set(sys.argv[1:]):
    print(__doc__.strip())
    sys.exit(0)
if len(sys.argv) > 2:
    sys.exit("spectral-digest: at most one argument, N (see --help)")

import qor_spectral_core as q  # noqa: E402  (the help needs no module)

try:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
except ValueError:
    sys.exit(f"spectral-digest: N must be a whole number, not {sys.argv[1]!r} (see --help)")
rng = random.Random(20281)
specials = [0.0, -0.0, 1e-300, -1e-300, 5e-324, 709.78, 709.79, 1e308, -1e308, math.inf, -math.inf]
starts = [(a, b) for a in specials for b in specials]
while len(starts) < n:
    # Magnitudes from tiny to huge, and the ordinary range, so that exp and
    # log meet every kind of argument.
    if rng.random() < 0.5:
        starts.append((rng.uniform(-5, 5), rng.uniform(-5, 5)))
    else:
        starts.append(
            tuple(rng.choice((-1, 1)) * 10.0 ** rng.uniform(-320, 308) for _ in range(2))
        )
digest = hashlib.sha256()
for trajectory in q.spectral_flow_batch(starts, 20):
    for point in trajectory:
        digest.update(struct.pack("<2d", *point))
for x, y in starts[:2000]:
    digest.update(struct.pack("<2d", *q.spectral_flow_step(x, y)))
print(f"{len(starts)} starts: {digest.hexdigest()}")

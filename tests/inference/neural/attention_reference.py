# Reference for the attention over cached keys and values, in float64. Arguments: folder, then
# "groups rows keys s heads" per case; reads q_<i>, k_<i>, v_<i> (.f32), writes out_<i> and scores_<i> (.f64).
import sys

import numpy as np

folder = sys.argv[1]
for index, shape in enumerate(sys.argv[2:]):
    g, n, m, s, heads = (int(x) for x in shape.split())
    d = s // heads
    q = np.fromfile(f"{folder}/q_{index}.f32", dtype="<f4").reshape(g, n, heads, d).astype(np.float64)
    k = np.fromfile(f"{folder}/k_{index}.f32", dtype="<f4").reshape(g, m, heads, d).astype(np.float64)
    v = np.fromfile(f"{folder}/v_{index}.f32", dtype="<f4").reshape(g, m, heads, d).astype(np.float64)
    scores = np.einsum("gnhd,gmhd->ghnm", q, k)
    p = np.exp(scores - scores.max(axis=-1, keepdims=True))
    p /= p.sum(axis=-1, keepdims=True)
    out = np.einsum("ghnm,gmhd->gnhd", p, v)
    out.astype("<f8").tofile(f"{folder}/out_{index}.f64")
    scores.astype("<f8").tofile(f"{folder}/scores_{index}.f64")

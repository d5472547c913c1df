# Reference for the half-weight products: a (float32) and w (IEEE half) widened and summed in
# float64. Arguments: folder, then "m n k" per case; reads a_<i>.f32 / w_<i>.f16, writes c_<i>.f64.
import sys

import numpy as np

folder = sys.argv[1]
for index, shape in enumerate(sys.argv[2:]):
    m, n, k = (int(v) for v in shape.split())
    a = np.fromfile(f"{folder}/a_{index}.f32", dtype="<f4").reshape(m, k).astype(np.float64)
    w = np.fromfile(f"{folder}/w_{index}.f16", dtype="<f2").reshape(n, k).astype(np.float64)
    (a @ w.T).astype("<f8").tofile(f"{folder}/c_{index}.f64")

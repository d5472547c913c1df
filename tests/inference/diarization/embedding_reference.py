# NumPy reference of the voice-embedding network, straight from the model folder's safetensors:
#   embedding_reference.py <model folder> <window.f32> <masks.u8> <mask count> <out.f32>
# masks.u8 holds one byte per segmentation frame and mask; out.f32 gets [masks x dimension].
import glob
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fbank_reference import fbank  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from safetensors_numpy import read_safetensors  # noqa: E402


def read_folder(folder):
    tensors = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.safetensors"))):
        tensors.update(read_safetensors(path))
    return tensors


def conv(x, weight, bias, stride):
    # As PyTorch's Conv2d on (batch, channels, bands, frames), channels last here:
    # x [bands, frames, in]; weight [out, k_bands, k_frames, in] (the converter's (0, 2, 3, 1) of
    # PyTorch's [out, in, k_bands, k_frames]).
    out_ch, kb, kt, _ = weight.shape
    pb, pt = kb // 2, kt // 2
    padded = np.pad(x, ((pb, pb), (pt, pt), (0, 0)))
    hb = (x.shape[0] + 2 * pb - kb) // stride + 1
    ht = (x.shape[1] + 2 * pt - kt) // stride + 1
    y = np.zeros((hb, ht, out_ch)) + bias
    for a in range(kb):
        for b in range(kt):
            patch = padded[a:a + stride * (hb - 1) + 1:stride, b:b + stride * (ht - 1) + 1:stride, :]
            y += patch @ weight[:, a, b, :].T
    return y


def relu(x):
    return np.maximum(x, 0.0)


def network(t, features):
    # The model runs on (bands, frames): features [frames, bands] transposed.
    x = relu(conv(features.T[:, :, None], t["conv1.weight"], t["conv1.bias"], 1))
    stage = 1
    while "layer%d.0.conv1.weight" % stage in t:
        block = 0
        while "layer%d.%d.conv1.weight" % (stage, block) in t:
            p = "layer%d.%d." % (stage, block)
            stride = 2 if stage > 1 and block == 0 else 1
            y = relu(conv(x, t[p + "conv1.weight"], t[p + "conv1.bias"], stride))
            y = conv(y, t[p + "conv2.weight"], t[p + "conv2.bias"], 1)
            if p + "shortcut.weight" in t:
                w = t[p + "shortcut.weight"]
                if w.ndim == 2:
                    w = w[:, None, None, :]
                x = conv(x, w, t[p + "shortcut.bias"], stride)
            x = relu(y + x)
            block += 1
        stage += 1
    # [bands, frames, channels] -> per frame the channel-major values (channel * bands + band), as
    # the statistics pooling flattens (batch, channels, bands, frames)
    return x.transpose(1, 2, 0).reshape(x.shape[1], -1)


def nearest(j, s, frames):
    # torch.nn.functional.interpolate(mode="nearest") on CPU (ATen's nearest_idx): the same size or
    # twice it are special, else floor(j * scale) with scale = s / frames, both in float32.
    if frames == s:
        return j
    if frames == 2 * s:
        return j >> 1
    scale = np.float32(s) / np.float32(frames)
    return min(int(np.floor(np.float32(j) * scale)), s - 1)


def pooled(mask, frames):
    # pyannote's StatsPool resizes the weights onto the embedding frames with
    # F.interpolate(weights, size=num_frames, mode="nearest").
    s = len(mask)
    chosen = np.array([mask[nearest(j, s, frames)] for j in range(frames)], dtype=bool)
    if chosen.sum() < 2:
        chosen = np.array([mask[j * s // frames:min(s, -(-(j + 1) * s // frames))].any() for j in range(frames)],
                          dtype=bool)
    if not chosen.any():
        chosen[:] = True
    return chosen


def main():
    folder, window_path, masks_path, count, out_path = sys.argv[1:6]
    t = read_folder(folder)
    window = np.fromfile(window_path, dtype=np.float32)
    masks = np.fromfile(masks_path, dtype=np.uint8).reshape(int(count), -1).astype(bool)
    frames = network(t, fbank(window))
    out = []
    for mask in masks:
        x = frames[pooled(mask, frames.shape[0])]
        std = np.sqrt((x.var(axis=0, ddof=1) if len(x) > 1 else np.zeros(x.shape[1])) + 1e-7)
        e = t["embedding.weight"] @ np.concatenate([x.mean(axis=0), std]) + t["embedding.bias"]
        out.append(e / np.linalg.norm(e))
    np.array(out, dtype=np.float32).tofile(out_path)


if __name__ == "__main__":
    main()

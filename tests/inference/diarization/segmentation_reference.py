# NumPy reference of the speaker-segmentation network, in float64: reads a model folder
# (config.json, model.safetensors) and float32 samples, writes [frames x classes] float32
# log-probabilities.
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from safetensors_numpy import read_safetensors  # noqa: E402

folder, samples_path, out_path = sys.argv[1:4]

tensors = read_safetensors(folder + "/model.safetensors")
with open(folder + "/config.json") as f:
    config = json.load(f)
sincnet = config.get("sincnet", {})


def leaky(x):
    return np.where(x < 0, 0.01 * x, x)


def instance_norm(x, gain, shift):
    # x: [time, channels]; statistics over time per channel
    mean = x.mean(axis=0, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=0, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * gain + shift


x = np.fromfile(samples_path, dtype=np.float32).astype(np.float64)
x = instance_norm(x[:, None], tensors.get("sincnet.wav_norm.weight", np.ones(1)),
                  tensors.get("sincnet.wav_norm.bias", np.zeros(1)))

i = 0
while "sincnet.conv.%d.weight" % i in tensors:
    w = tensors["sincnet.conv.%d.weight" % i]  # [out, kernel, in]
    out, kernel, inputs = w.shape
    stride = sincnet.get("strides", [10] + [1] * 10)[i]
    pool = sincnet.get("pool_sizes", [3] * 10)[i]
    frames = (x.shape[0] - kernel) // stride + 1
    cols = np.stack([x[k:k + (frames - 1) * stride + 1:stride] for k in range(kernel)], axis=1)
    y = cols.reshape(frames, kernel * inputs) @ w.reshape(out, kernel * inputs).T
    y = y + tensors.get("sincnet.conv.%d.bias" % i, np.zeros(out))
    if i == 0:
        y = np.abs(y)
    pooled = frames // pool
    y = y[:pooled * pool].reshape(pooled, pool, out).max(axis=1)
    x = leaky(instance_norm(y, tensors["sincnet.norm.%d.weight" % i], tensors["sincnet.norm.%d.bias" % i]))
    i += 1


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def lstm(x, prefix, backward):
    wx, wh = tensors[prefix + "Wx"], tensors[prefix + "Wh"]
    hidden = wh.shape[1]
    bias = tensors.get(prefix + "bias", np.zeros(4 * hidden))
    h, c = np.zeros(hidden), np.zeros(hidden)
    out = np.zeros((x.shape[0], hidden))
    order = range(x.shape[0] - 1, -1, -1) if backward else range(x.shape[0])
    for t in order:
        g = wx @ x[t] + wh @ h + bias
        i_, f_, g_, o_ = np.split(g, 4)
        c = sigmoid(f_) * c + sigmoid(i_) * np.tanh(g_)
        h = sigmoid(o_) * np.tanh(c)
        out[t] = h
    return out


layer = 0
while "lstm_fwd.layers.%d.Wx" % layer in tensors:
    x = np.concatenate([lstm(x, "lstm_fwd.layers.%d." % layer, False),
                        lstm(x, "lstm_bwd.layers.%d." % layer, True)], axis=1)
    layer += 1

i = 0
while "linear.%d.weight" % i in tensors:
    x = leaky(x @ tensors["linear.%d.weight" % i].T + tensors.get("linear.%d.bias" % i, 0.0))
    i += 1

logits = x @ tensors["classifier.weight"].T + tensors.get("classifier.bias", 0.0)
top = logits.max(axis=1, keepdims=True)
logits = logits - top - np.log(np.exp(logits - top).sum(axis=1, keepdims=True))
logits.astype(np.float32).tofile(out_path)

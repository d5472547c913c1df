"""NumPy reference for the Parakeet runtime: writes tiny models in the real file layout and computes
mel features, encoder output, joint logits and greedy token-and-duration decoding from them."""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from safetensors_numpy import read_safetensors, write_safetensors  # noqa: E402


def write_model(folder, seed, d=16, heads=2, layers=2, ch=4, ff=64, kernel=9, vocab=12, pred=8, joint=12,
                bands=128):
    rng = np.random.default_rng(seed)
    r = lambda *shape, s=0.3: (rng.standard_normal(shape) * s).astype(np.float32)
    t = {}
    p = "encoder.pre_encode."
    t[p + "conv.0.weight"], t[p + "conv.0.bias"] = r(ch, 3, 3, 1, s=0.5), r(ch, s=0.1)
    for n in ("conv.2", "conv.5"):
        t[p + n + ".weight"], t[p + n + ".bias"] = r(ch, 3, 3, 1, s=0.5), r(ch, s=0.1)
    for n in ("conv.3", "conv.6"):
        t[p + n + ".weight"], t[p + n + ".bias"] = r(ch, 1, 1, ch, s=0.5), r(ch, s=0.1)
    f3 = bands
    for _ in range(3):
        f3 = (f3 - 1) // 2 + 1
    t[p + "out.weight"], t[p + "out.bias"] = r(d, ch * f3, s=0.1), r(d, s=0.1)
    for l in range(layers):
        n = f"encoder.layers.{l}."
        for norm in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            t[n + norm + ".weight"] = (1 + r(d, s=0.1)).astype(np.float32)
            t[n + norm + ".bias"] = r(d, s=0.1)
        for f in ("feed_forward1", "feed_forward2"):
            t[n + f + ".linear1.weight"], t[n + f + ".linear1.bias"] = r(ff, d), r(ff, s=0.1)
            t[n + f + ".linear2.weight"], t[n + f + ".linear2.bias"] = r(d, ff, s=0.1), r(d, s=0.1)
        for proj in ("linear_q", "linear_k", "linear_v", "linear_out"):
            t[n + "self_attn." + proj + ".weight"] = r(d, d)
            t[n + "self_attn." + proj + ".bias"] = r(d, s=0.1)
        t[n + "self_attn.linear_pos.weight"] = r(d, d)  # no bias, as in the real files
        t[n + "self_attn.pos_bias_u"] = r(heads, d // heads)
        t[n + "self_attn.pos_bias_v"] = r(heads, d // heads)
        t[n + "conv.pointwise_conv1.weight"], t[n + "conv.pointwise_conv1.bias"] = r(2 * d, 1, d), r(2 * d, s=0.1)
        t[n + "conv.depthwise_conv.weight"], t[n + "conv.depthwise_conv.bias"] = r(d, kernel, 1), r(d, s=0.1)
        t[n + "conv.batch_norm.weight"] = (1 + r(d, s=0.1)).astype(np.float32)
        t[n + "conv.batch_norm.bias"] = r(d, s=0.1)
        t[n + "conv.batch_norm.running_mean"] = r(d, s=0.1)
        t[n + "conv.batch_norm.running_var"] = (0.5 + rng.random(d)).astype(np.float32)
        t[n + "conv.pointwise_conv2.weight"], t[n + "conv.pointwise_conv2.bias"] = r(d, 1, d), r(d, s=0.1)
    embed = r(vocab + 1, pred, s=1.0)
    embed[vocab] = 0
    t["decoder.prediction.embed.weight"] = embed
    for l in range(2):
        n = f"decoder.prediction.dec_rnn.lstm.{l}."
        t[n + "Wx"], t[n + "Wh"], t[n + "bias"] = r(4 * pred, pred, s=0.5), r(4 * pred, pred, s=0.5), r(4 * pred)
    t["joint.enc.weight"], t["joint.enc.bias"] = r(joint, d, s=0.5), r(joint, s=0.1)
    t["joint.pred.weight"], t["joint.pred.bias"] = r(joint, pred, s=0.5), r(joint, s=0.1)
    t["joint.joint_net.2.weight"], t["joint.joint_net.2.bias"] = r(vocab + 1 + 5, joint, s=0.4), r(vocab + 6, s=0.1)
    write_safetensors(folder + "/model.safetensors", t)
    pieces = ["\u2581Hal", "lo", "\u2581Welt", ".", "\u2581ja", "\u2581", "ab", "\u2581cd", "e", "\u2581f", "?",
              "<pad>"][:vocab]
    pieces += [f"p{i}" for i in range(len(pieces), vocab)]
    config = {
        "preprocessor": {"sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025,
                         "window_stride": 0.01, "window": "hann", "features": bands, "n_fft": 512,
                         "dither": 1e-05, "pad_to": 0},
        "encoder": {"feat_in": bands, "n_layers": layers, "d_model": d, "subsampling": "dw_striding",
                    "subsampling_factor": 8, "subsampling_conv_channels": ch, "ff_expansion_factor": ff // d,
                    "self_attention_model": "rel_pos", "n_heads": heads, "xscaling": True,
                    "conv_kernel_size": kernel},
        "decoder": {"blank_as_pad": True, "vocab_size": vocab, "prednet": {"pred_hidden": pred, "pred_rnn_layers": 2}},
        "joint": {"num_classes": vocab, "vocabulary": pieces, "num_extra_outputs": 5,
                  "jointnet": {"joint_hidden": joint, "activation": "relu", "encoder_hidden": d, "pred_hidden": pred}},
        "decoding": {"model_type": "tdt", "durations": [0, 1, 2, 3, 4], "greedy": {"max_symbols": 3}},
    }
    with open(folder + "/config.json", "w") as f:
        json.dump(config, f, ensure_ascii=False)


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f >= 1000, 15 + np.log(np.maximum(f, 1e-10) / 1000) / (np.log(6.4) / 27), f * 3 / 200)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= 15, 1000 * np.exp(np.log(6.4) / 27 * (m - 15)), m * 200 / 3)


def mel(signal, bands=128):
    x = np.concatenate([signal[:1], signal[1:] - 0.97 * signal[:-1]]).astype(np.float64)
    n_fft, hop, win = 512, 160, 400
    window = np.zeros(n_fft)
    window[(n_fft - win) // 2:(n_fft - win) // 2 + win] = np.hanning(win)
    padded = np.pad(x, (n_fft // 2, n_fft // 2))
    frames = len(x) // hop + 1
    stack = np.stack([padded[i * hop:i * hop + n_fft] for i in range(frames)]) * window
    power = np.abs(np.fft.rfft(stack, axis=1)) ** 2
    freqs = np.linspace(0, 8000, n_fft // 2 + 1)
    pts = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(8000), bands + 2))
    fb = np.zeros((bands, len(freqs)))
    for m in range(bands):
        lo, c, hi = pts[m], pts[m + 1], pts[m + 2]
        fb[m] = np.maximum(0, np.minimum((freqs - lo) / (c - lo), (hi - freqs) / (hi - c))) * 2 / (hi - lo)
    feats = np.log(power @ fb.T + 2.0 ** -24)
    mean = feats.mean(axis=0)
    std = feats.std(axis=0, ddof=1)
    return (feats - mean) / (std + 1e-5)


def layer_norm(x, w, b):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w + b


def silu(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def conv2d(x, w, b, groups):
    """x [C_in, T, F]; w [out, 3, 3, in/groups]; stride 2, padding 1."""
    cin, T, F = x.shape
    out = w.shape[0]
    xp = np.pad(x, ((0, 0), (1, 1), (1, 1)))
    T1, F1 = (T - 1) // 2 + 1, (F - 1) // 2 + 1
    y = np.zeros((out, T1, F1))
    for o in range(out):
        for kt in range(3):
            for kf in range(3):
                patch = xp[:, kt:kt + 2 * T1:2, kf:kf + 2 * F1:2]
                if groups == 1:
                    y[o] += np.tensordot(w[o, kt, kf, :], patch, axes=(0, 0))
                else:
                    y[o] += w[o, kt, kf, 0] * patch[o]
        y[o] += b[o]
    return y


def encode(t, feats, cfg):
    enc = cfg["encoder"]
    d, heads, layers, kernel = enc["d_model"], enc["n_heads"], enc["n_layers"], enc["conv_kernel_size"]
    p = "encoder.pre_encode."
    x = feats[None]  # [1, T, F]
    x = np.maximum(conv2d(x, t[p + "conv.0.weight"], t[p + "conv.0.bias"], 1), 0)
    for dw, pw in (("conv.2", "conv.3"), ("conv.5", "conv.6")):
        x = conv2d(x, t[p + dw + ".weight"], t[p + dw + ".bias"], x.shape[0])
        x = np.einsum("oc,ctf->otf", t[p + pw + ".weight"][:, 0, 0, :], x) + t[p + pw + ".bias"][:, None, None]
        x = np.maximum(x, 0)
    C, T, F = x.shape
    x = x.transpose(1, 0, 2).reshape(T, C * F)
    h = x @ t[p + "out.weight"].T + t[p + "out.bias"]
    if enc.get("xscaling", False):
        h = h * np.sqrt(d)
    pos = np.arange(T - 1, -T, -1, dtype=np.float64)[:, None]
    div = np.exp(np.arange(0, d, 2) * -(np.log(10000.0) / d))
    pe = np.zeros((2 * T - 1, d))
    pe[:, 0::2] = np.sin(pos * div)
    pe[:, 1::2] = np.cos(pos * div)
    dk = d // heads

    def lin(name, v):
        y = v @ t[name + ".weight"].T
        return y + t[name + ".bias"] if name + ".bias" in t else y

    for l in range(layers):
        n = f"encoder.layers.{l}."
        ln = lambda name, v: layer_norm(v, t[n + name + ".weight"], t[n + name + ".bias"])
        ffn = lambda name, v: lin(n + name + ".linear2", silu(lin(n + name + ".linear1", v)))
        h = h + 0.5 * ffn("feed_forward1", ln("norm_feed_forward1", h))
        a = ln("norm_self_att", h)
        q = lin(n + "self_attn.linear_q", a).reshape(T, heads, dk)
        k = lin(n + "self_attn.linear_k", a).reshape(T, heads, dk)
        v = lin(n + "self_attn.linear_v", a).reshape(T, heads, dk)
        pp = lin(n + "self_attn.linear_pos", pe).reshape(2 * T - 1, heads, dk)
        qu = q + t[n + "self_attn.pos_bias_u"]
        qv = q + t[n + "self_attn.pos_bias_v"]
        ac = np.einsum("ihd,jhd->hij", qu, k)
        bd = np.einsum("ihd,phd->hip", qv, pp)
        # Relative shift by padding and reshaping.
        bd = np.pad(bd, ((0, 0), (0, 0), (1, 0))).reshape(heads, 2 * T, T)[:, 1:].reshape(heads, T, 2 * T - 1)[:, :, :T]
        s = (ac + bd) / np.sqrt(dk)
        s = np.exp(s - s.max(-1, keepdims=True))
        s = s / s.sum(-1, keepdims=True)
        o = np.einsum("hij,jhd->ihd", s, v).reshape(T, d)
        h = h + lin(n + "self_attn.linear_out", o)
        c = ln("norm_conv", h)
        c = c @ t[n + "conv.pointwise_conv1.weight"][:, 0, :].T + t[n + "conv.pointwise_conv1.bias"]
        c = c[:, :d] * sigmoid(c[:, d:])
        cp = np.pad(c, ((kernel // 2, kernel // 2), (0, 0)))
        w = t[n + "conv.depthwise_conv.weight"][:, :, 0]
        c = sum(cp[i:i + T] * w[:, i] for i in range(kernel)) + t[n + "conv.depthwise_conv.bias"]
        c = (c - t[n + "conv.batch_norm.running_mean"]) / np.sqrt(t[n + "conv.batch_norm.running_var"] + 1e-5)
        c = silu(c * t[n + "conv.batch_norm.weight"] + t[n + "conv.batch_norm.bias"])
        h = h + c @ t[n + "conv.pointwise_conv2.weight"][:, 0, :].T + t[n + "conv.pointwise_conv2.bias"]
        h = h + 0.5 * ffn("feed_forward2", ln("norm_feed_forward2", h))
        h = ln("norm_out", h)
    return h


class Predictor:
    """The prediction network, opened by a step on the blank. NeMo (RNNTDecoder.predict with y=None,
    an Embedding with padding_idx=blank) and parakeet-mlx (PredictNetwork with y None) feed zeros
    there; transformers' ParakeetForTDT opens generation with the blank as decoder start token
    through an nn.Embedding without padding_idx, that is with the blank's stored row
    (`blank_row`)."""

    def __init__(self, t, vocab, layers=2, blank_row=False):
        self.t, self.vocab, self.layers = t, vocab, layers
        H = t["decoder.prediction.embed.weight"].shape[1]
        self.h = [np.zeros(H) for _ in range(layers)]
        self.c = [np.zeros(H) for _ in range(layers)]
        self.step(vocab, blank_row)

    def step(self, token, blank_row=False):
        H = len(self.h[0])
        stored = token < self.vocab or (blank_row and token == self.vocab)
        x = self.t["decoder.prediction.embed.weight"][token] if stored else np.zeros(H)
        for l in range(self.layers):
            n = f"decoder.prediction.dec_rnn.lstm.{l}."
            g = self.t[n + "Wx"] @ x + self.t[n + "Wh"] @ self.h[l] + self.t[n + "bias"]
            i, f, gg, o = sigmoid(g[:H]), sigmoid(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sigmoid(g[3 * H:])
            self.c[l] = f * self.c[l] + i * gg
            self.h[l] = o * np.tanh(self.c[l])
            x = self.h[l]
        self.out = x


def joint(t, enc_frame, pred_out):
    z = np.maximum(enc_frame @ t["joint.enc.weight"].T + t["joint.enc.bias"]
                   + pred_out @ t["joint.pred.weight"].T + t["joint.pred.bias"], 0)
    return z @ t["joint.joint_net.2.weight"].T + t["joint.joint_net.2.bias"]


def decode(t, enc, cfg, predictor):
    vocab = cfg["decoder"]["vocab_size"]
    durations = cfg["decoding"]["durations"]
    max_symbols = cfg["decoding"]["greedy"]["max_symbols"]
    out, time, steps = [], 0, 0
    while time < len(enc):
        logits = joint(t, enc[time], predictor.out)
        tok = int(np.argmax(logits[:vocab + 1]))
        dur = durations[int(np.argmax(logits[vocab + 1:]))]
        if tok != vocab:
            e = np.exp(logits[:vocab + 1] - logits[tok])
            out.append((tok, time, dur, 1 / e.sum()))
            predictor.step(tok)
        if dur > 0:
            time, steps = time + dur, 0
        else:
            steps += 1
            if steps >= max_symbols:
                time, steps = time + 1, 0
    return out


def write_transformers(source, folder, f16_names=()):
    """The same weights as a transformers ParakeetForTDT checkpoint.

    Tensor names: the NeMo-to-transformers mapping of transformers' convert_nemo_to_hf.py
    (pre_encode.conv -> subsampling.layers, pre_encode.out -> subsampling.linear, linear_q/k/v/out ->
    q/k/v/o_proj, linear_pos -> relative_k_proj, pos_bias_u/v -> bias_u/v, batch_norm -> norm) and
    the ParakeetForTDT module tree (decoder.embedding, decoder.lstm as torch.nn.LSTM,
    decoder.decoder_projector, encoder_projector, joint.head). Axes: PyTorch's, channels first
    ([O, I, kh, kw], [O, I, k]), which the MLX conversion turns channels last.
    config.json keys: those of ParakeetForTDT's configuration (vocab_size counts the blank, which is
    blank_token_id, the last id); the vocabulary goes to tokenizer.json, the front end to
    processor_config.json's feature_extractor (feature_size, sampling_rate, hop_length, n_fft,
    win_length, preemphasis)."""
    with open(source + "/config.json") as f:
        nemo = json.load(f)
    t = read_safetensors(source + "/model.safetensors")
    out, kinds = {}, {}
    renames = [("encoder.pre_encode.conv.", "encoder.subsampling.layers."),
               ("encoder.pre_encode.out.", "encoder.subsampling.linear."),
               ("decoder.prediction.embed.", "decoder.embedding."),
               ("joint.pred.", "decoder.decoder_projector."), ("joint.enc.", "encoder_projector."),
               ("joint.joint_net.2.", "joint.head.")]
    inner = [("self_attn.linear_q.", "self_attn.q_proj."), ("self_attn.linear_k.", "self_attn.k_proj."),
             ("self_attn.linear_v.", "self_attn.v_proj."), ("self_attn.linear_out.", "self_attn.o_proj."),
             ("self_attn.linear_pos.", "self_attn.relative_k_proj."), ("self_attn.pos_bias_u", "self_attn.bias_u"),
             ("self_attn.pos_bias_v", "self_attn.bias_v"), ("conv.batch_norm.", "conv.norm.")]
    rng = np.random.default_rng(5)
    for name, w in t.items():
        if name.startswith("decoder.prediction.dec_rnn.lstm."):
            layer, kind = name.split(".")[-2:]
            if kind == "Wx":
                out["decoder.lstm.weight_ih_l" + layer] = w
            elif kind == "Wh":
                out["decoder.lstm.weight_hh_l" + layer] = w
            else:
                # PyTorch keeps two biases; the MLX conversion adds them up.
                part = rng.standard_normal(w.shape).astype(np.float32) * 0.1
                out["decoder.lstm.bias_ih_l" + layer] = (w - part).astype(np.float32)
                out["decoder.lstm.bias_hh_l" + layer] = part
            continue
        new = name
        for a, b in renames:
            if new.startswith(a):
                new = b + new[len(a):]
        for a, b in inner:
            new = new.replace(a, b)
        if new.startswith("encoder.subsampling.layers.") and new.endswith(".weight"):
            w = w.transpose(0, 3, 1, 2)
        elif ".conv." in new and new.endswith(".weight") and w.ndim == 3:
            w = w.transpose(0, 2, 1)
        out[new] = np.ascontiguousarray(w)
    for l in range(nemo["encoder"]["n_layers"]):
        out[f"encoder.layers.{l}.conv.norm.num_batches_tracked"] = np.zeros((), dtype=np.int64)
    # The voice-activity head of the published checkpoint, which the transducer does not use.
    d = nemo["encoder"]["d_model"]
    out["vad_head.0.weight"], out["vad_head.0.bias"] = np.ones((8, d), np.float32), np.ones(8, np.float32)
    for name in f16_names:
        kinds[name] = "F16"
    write_safetensors(folder + "/model.safetensors", out, kinds)
    enc = nemo["encoder"]
    vocab = nemo["joint"]["vocabulary"]
    config = {
        "architectures": ["ParakeetForTDT"],
        "model_type": "parakeet_tdt",
        "encoder_config": {"hidden_size": d, "num_hidden_layers": enc["n_layers"],
                           "num_attention_heads": enc["n_heads"],
                           "intermediate_size": int(t["encoder.layers.0.feed_forward1.linear1.weight"].shape[0]),
                           "conv_kernel_size": enc["conv_kernel_size"],
                           "subsampling_conv_channels": enc["subsampling_conv_channels"],
                           "subsampling_factor": 8, "max_position_embeddings": 5000,
                           "scale_input": enc["xscaling"], "attention_bias": True},
        "decoder_hidden_size": nemo["decoder"]["prednet"]["pred_hidden"],
        "num_decoder_layers": nemo["decoder"]["prednet"]["pred_rnn_layers"],
        "durations": nemo["decoding"]["durations"],
        "vocab_size": len(vocab) + 1,
        "blank_token_id": len(vocab),
        "hidden_act": "relu",
        "max_symbols_per_step": nemo["decoding"]["greedy"]["max_symbols"],
    }
    with open(folder + "/config.json", "w") as f:
        json.dump(config, f, ensure_ascii=False)
    tokenizer = {"version": "1.0", "added_tokens": [{"id": len(vocab), "content": "<blank>", "special": True}],
                 "model": {"type": "Unigram", "unk_id": 0, "vocab": [[piece, -float(i)] for i, piece in enumerate(vocab)]}}
    with open(folder + "/tokenizer.json", "w") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    pre = nemo["preprocessor"]
    processor = {"feature_extractor": {"feature_extractor_type": "ParakeetFeatureExtractor",
                                       "feature_size": pre["features"], "sampling_rate": 16000, "hop_length": 160,
                                       "n_fft": pre["n_fft"], "win_length": 400, "preemphasis": 0.97,
                                       "padding_value": 0.0}}
    with open(folder + "/processor_config.json", "w") as f:
        json.dump(processor, f)


def main():
    command = sys.argv[1]
    if command == "write":
        write_model(sys.argv[2], int(sys.argv[3]))
        return
    if command == "write-transformers":
        write_transformers(sys.argv[2], sys.argv[3])
        return
    if command == "blank-row":
        # A trained blank row, as a checkpoint whose embedding has no padding index may bring.
        folder = sys.argv[2]
        t = read_safetensors(folder + "/model.safetensors")
        embed = t["decoder.prediction.embed.weight"].copy()
        embed[-1] = np.random.default_rng(int(sys.argv[3])).standard_normal(embed.shape[1]).astype(np.float32) * 2
        t["decoder.prediction.embed.weight"] = embed
        write_safetensors(folder + "/model.safetensors", t)
        return
    folder = sys.argv[2]
    cfg = json.load(open(folder + "/config.json"))
    t = read_safetensors(folder + "/model.safetensors")
    signal = np.fromfile(sys.argv[3], dtype=np.float32).astype(np.float64)
    feats = mel(signal, cfg["preprocessor"]["features"])
    feats.astype(np.float32).tofile(sys.argv[4] + ".mel")
    # The encoder runs on the stored float32 features, as the runtime's encoder is given them.
    enc = encode(t, feats.astype(np.float32).astype(np.float64), cfg)
    enc.astype(np.float32).tofile(sys.argv[4] + ".enc")
    predictor = Predictor(t, cfg["decoder"]["vocab_size"], blank_row="--blank-row" in sys.argv[5:])
    np.stack([joint(t, e, predictor.out) for e in enc.astype(np.float32).astype(np.float64)]).astype(
        np.float32).tofile(sys.argv[4] + ".joint")
    tokens = decode(t, enc.astype(np.float32).astype(np.float64), cfg, predictor)
    with open(sys.argv[4] + ".tokens", "w") as f:
        for tok, time, dur, conf in tokens:
            f.write(f"{tok} {time} {dur} {conf:.9g}\n")


if __name__ == "__main__":
    main()

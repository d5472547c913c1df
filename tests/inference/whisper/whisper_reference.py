"""NumPy reference of a Whisper model read straight from a GGML file, for the runtime's tests.

usage: whisper_reference.py mel MODEL SIGNAL OUT
       whisper_reference.py encode MODEL MEL OUT
       whisper_reference.py decode MODEL ENCODED TOKENS OUT   (TOKENS: comma separated)
       whisper_reference.py language MODEL SIGNAL             (prints the most probable code)
       whisper_reference.py rules N_VOCAB LOGITS SAMPLED OUT  (SAMPLED: cases split by ";", tokens by ",")
Arrays are raw little-endian float32 files.
"""
import math
import struct
import sys

import numpy as np

LANGUAGES = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th "
             "ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr "
             "pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt "
             "haw ln ha ba jw su yue").split()


def read_model(path):
    data = open(path, "rb").read()
    pos = 0

    def ints(n):
        nonlocal pos
        v = struct.unpack_from("<%di" % n, data, pos)
        pos += 4 * n
        return v

    assert struct.unpack_from("<I", data, 0)[0] == 0x67676D6C
    pos = 4
    keys = "n_vocab n_audio_ctx n_audio_state n_audio_head n_audio_layer n_text_ctx n_text_state n_text_head n_text_layer n_mels ftype".split()
    hp = dict(zip(keys, ints(11)))
    n_mel, n_fft = ints(2)
    filters = np.frombuffer(data, "<f4", n_mel * n_fft, pos).reshape(n_mel, n_fft).astype(np.float64)
    pos += 4 * n_mel * n_fft
    (count,) = ints(1)
    for _ in range(count):
        (length,) = ints(1)
        pos += length
    tensors = {}
    while pos < len(data):
        dims, name_len, ttype = ints(3)
        ne = ints(dims)
        name = data[pos:pos + name_len].decode()
        pos += name_len
        n = int(np.prod(ne))
        dt = "<f4" if ttype == 0 else "<f2"
        arr = np.frombuffer(data, dt, n, pos).astype(np.float64).reshape(tuple(reversed(ne)))
        pos += n * (4 if ttype == 0 else 2)
        tensors[name] = arr
    return hp, filters, tensors


def log_mel(samples, filters, frames):
    length = frames * 160
    x = np.zeros(length)
    x[: min(len(samples), length)] = samples[:length]
    x = np.pad(x, 200, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    idx = np.arange(frames)[:, None] * 160 + np.arange(400)[None, :]
    spec = np.fft.rfft(x[idx] * window, axis=1)
    power = np.abs(spec) ** 2
    mel = filters @ power.T
    log = np.log10(np.maximum(mel, 1e-10))
    log = np.maximum(log, log.max() - 8.0)
    return (log + 4.0) / 4.0


def log_mel_stretch(samples, filters, frames, first):
    """The window of `frames` frames from frame `first` of a whole stretch's log-mel, as OpenAI's
    transcribe() and whisper.cpp compute it: the stretch with a window's length of zeros after it,
    reflect-padded by 200 for the centred STFT, the last frame dropped, clamped at 8 below the peak
    of the whole, then sliced."""
    x = np.concatenate([np.asarray(samples, dtype=np.float64), np.zeros(frames * 160)])
    x = np.pad(x, 200, mode="reflect")
    count = (len(x) - 400) // 160  # 1 + (n + pad) // 160 frames, the last one dropped
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    log = np.empty((filters.shape[0], count))
    for start in range(0, count, 3000):
        idx = np.arange(start, min(count, start + 3000))[:, None] * 160 + np.arange(400)[None, :]
        power = np.abs(np.fft.rfft(x[idx] * window, axis=1)) ** 2
        log[:, start:start + idx.shape[0]] = np.log10(np.maximum(filters @ power.T, 1e-10))
    log = np.maximum(log, log.max() - 8.0)
    return ((log + 4.0) / 4.0)[:, first:first + frames]


_erf = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)).astype(np.float64))


def layer_norm(x, w, b):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w + b


def softmax(x):
    x = x - x.max(-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(-1, keepdims=True)


def conv(x, w, b, stride):
    # x [in, T], w [out, in, 3]
    xp = np.pad(x, ((0, 0), (1, 1)))
    t_out = (x.shape[1] + 2 - 3) // stride + 1
    out = np.zeros((w.shape[0], t_out))
    for k in range(3):
        out += w[:, :, k] @ xp[:, k: k + stride * (t_out - 1) + 1: stride]
    return out + b.reshape(-1, 1)


def attention(t, prefix, x, kv, heads, mask):
    q = x @ t[prefix + ".query.weight"].T + t[prefix + ".query.bias"]
    k = kv @ t[prefix + ".key.weight"].T
    v = kv @ t[prefix + ".value.weight"].T + t[prefix + ".value.bias"]
    n, s = q.shape
    d = s // heads
    out = np.zeros_like(q)
    for h in range(heads):
        sl = slice(h * d, (h + 1) * d)
        w = (q[:, sl] @ k[:, sl].T) / math.sqrt(d)
        if mask:
            w = w + np.triu(np.full((n, n), -np.inf), 1)
        out[:, sl] = softmax(w) @ v[:, sl]
    return out @ t[prefix + ".out.weight"].T + t[prefix + ".out.bias"]


def mlp(t, prefix, x):
    h = gelu(x @ t[prefix + ".mlp.0.weight"].T + t[prefix + ".mlp.0.bias"])
    return h @ t[prefix + ".mlp.2.weight"].T + t[prefix + ".mlp.2.bias"]


def encode(hp, t, mel):
    x = gelu(conv(mel, t["encoder.conv1.weight"], t["encoder.conv1.bias"], 1))
    x = gelu(conv(x, t["encoder.conv2.weight"], t["encoder.conv2.bias"], 2)).T
    x = x + t["encoder.positional_embedding"]
    for i in range(hp["n_audio_layer"]):
        p = "encoder.blocks.%d" % i
        h = layer_norm(x, t[p + ".attn_ln.weight"], t[p + ".attn_ln.bias"])
        x = x + attention(t, p + ".attn", h, h, hp["n_audio_head"], False)
        x = x + mlp(t, p, layer_norm(x, t[p + ".mlp_ln.weight"], t[p + ".mlp_ln.bias"]))
    return layer_norm(x, t["encoder.ln_post.weight"], t["encoder.ln_post.bias"])


def decode(hp, t, enc, tokens):
    x = t["decoder.token_embedding.weight"][tokens] + t["decoder.positional_embedding"][: len(tokens)]
    for i in range(hp["n_text_layer"]):
        p = "decoder.blocks.%d" % i
        h = layer_norm(x, t[p + ".attn_ln.weight"], t[p + ".attn_ln.bias"])
        x = x + attention(t, p + ".attn", h, h, hp["n_text_head"], True)
        h = layer_norm(x, t[p + ".cross_attn_ln.weight"], t[p + ".cross_attn_ln.bias"])
        x = x + attention(t, p + ".cross_attn", h, enc, hp["n_text_head"], False)
        x = x + mlp(t, p, layer_norm(x, t[p + ".mlp_ln.weight"], t[p + ".mlp_ln.bias"]))
    x = layer_norm(x, t["decoder.ln.weight"], t["decoder.ln.bias"])
    return x @ t["decoder.token_embedding.weight"].T


def timestamp_rules(logits, sampled, n_vocab):
    """OpenAI's ApplyTimestampRules (whisper/decoding.py) on one row of logits, after the special
    tokens between end of text and the first time token are suppressed. `sampled`: the tokens
    of this window so far, without the prompt. Time tokens come in pairs, except directly before
    the end of text; a window may end after text."""
    eot = 50257
    begin = n_vocab - 1501
    no_timestamps = begin - 1
    logits = logits.astype(np.float32).copy()
    logits[eot + 1: begin] = -np.inf
    logits[no_timestamps] = -np.inf
    last = len(sampled) >= 1 and sampled[-1] >= begin
    penultimate = len(sampled) < 2 or sampled[-2] >= begin
    if last:
        if penultimate:
            logits[begin:] = -np.inf
        else:
            logits[:eot] = -np.inf
    times = [t for t in sampled if t >= begin]
    if times:
        # never back in time; a segment just opened may not close at once
        limit = times[-1] if last and not penultimate else times[-1] + 1
        logits[begin:limit] = -np.inf
    if not sampled:
        logits[:begin] = -np.inf
    finite = logits[np.isfinite(logits)]
    logprobs = logits - (finite.max() + np.log(np.exp(finite - finite.max()).sum()))
    stamps = logprobs[begin:][np.isfinite(logprobs[begin:])]
    if len(stamps):
        stamp_logprob = stamps.max() + np.log(np.exp(stamps - stamps.max()).sum())
        if stamp_logprob > logprobs[:begin].max():
            logits[:begin] = -np.inf
    return logits


def load(path, shape=None):
    a = np.fromfile(path, "<f4").astype(np.float64)
    return a.reshape(shape) if shape else a


def save(path, a):
    np.asarray(a, "<f4").tofile(path)


def main():
    mode, model = sys.argv[1], sys.argv[2]
    if mode == "rules":
        n_vocab = int(model)
        rows = np.fromfile(sys.argv[3], "<f4").reshape(-1, n_vocab)
        cases = [[int(t) for t in case.split(",") if t] for case in sys.argv[4].split(";")]
        save(sys.argv[5], [timestamp_rules(row, case, n_vocab) for row, case in zip(rows, cases)])
        return
    hp, filters, t = read_model(model)
    frames = 2 * hp["n_audio_ctx"]
    if mode == "mel":
        save(sys.argv[4], log_mel(load(sys.argv[3]), filters, frames))
    elif mode == "melwindow":
        save(sys.argv[5], log_mel_stretch(load(sys.argv[3]), filters, frames, int(sys.argv[4])))
    elif mode == "encode":
        save(sys.argv[4], encode(hp, t, load(sys.argv[3], (hp["n_mels"], frames))))
    elif mode == "decode":
        enc = load(sys.argv[3], (hp["n_audio_ctx"], hp["n_audio_state"]))
        tokens = [int(v) for v in sys.argv[4].split(",")]
        save(sys.argv[5], decode(hp, t, enc, tokens))
    elif mode == "language":
        enc = encode(hp, t, log_mel(load(sys.argv[3]), filters, frames))
        logits = decode(hp, t, enc, [50258])[-1]
        count = min(len(LANGUAGES), hp["n_vocab"] - 51765 - 1)
        print(LANGUAGES[int(np.argmax(logits[50259: 50259 + count]))])


if __name__ == "__main__":
    main()

"""Writes tiny language models in the layout mlx-lm uses (config.json, safetensors with MLX 4-bit
group quantisation) and a NumPy reference of each: the logits of every prompt position and the
greedy continuation.

usage: write_models.py <folder> [names...]
Each model goes to <folder>/<name>/, its reference to <folder>/<name>.reference.json.
"""
import json
import os
import sys

import numpy as np

DTYPES = {np.float32: "F32", np.float16: "F16", np.uint32: "U32", np.uint16: "BF16"}


def bf16_bits(x):
    """float32 → bfloat16 bits, rounded to nearest even."""
    b = np.asarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (b + 0x7FFF + ((b >> 16) & 1)) >> 16
    return rounded.astype(np.uint16)


def bf16_value(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, (kind, array) in tensors.items():
        data = np.ascontiguousarray(array).tobytes()
        header[name] = {"dtype": kind, "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for blob in blobs:
            f.write(blob)


class Writer:
    def __init__(self, rng, scale_type):
        self.rng = rng
        self.scale_type = scale_type  # "BF16" or "F16"
        self.tensors = {}

    def scales(self, x):
        if self.scale_type == "BF16":
            bits = bf16_bits(x)
            return ("BF16", bits), bf16_value(bits).astype(np.float64)
        h = np.asarray(x, dtype=np.float16)
        return ("F16", h), h.astype(np.float64)

    def quantized(self, name, w, bits=4, group=64):
        """Stores w (float, [..., out, in]) quantised; returns the dequantised weights."""
        levels = (1 << bits) - 1
        shape = w.shape
        g = w.reshape(*shape[:-1], shape[-1] // group, group)
        low, high = g.min(axis=-1), g.max(axis=-1)
        scale = np.where(high > low, (high - low) / levels, 1.0)
        (skind, sdata), scale_value = self.scales(scale)
        (bkind, bdata), bias_value = self.scales(low)
        q = np.clip(np.rint((g - bias_value[..., None]) / scale_value[..., None]), 0, levels).astype(np.uint32)
        per_word = 32 // bits
        q = q.reshape(*shape[:-1], shape[-1] // per_word, per_word)
        packed = np.zeros(q.shape[:-1], dtype=np.uint32)
        for j in range(per_word):
            packed |= q[..., j] << np.uint32(bits * j)
        self.tensors[name + ".weight"] = ("U32", packed)
        self.tensors[name + ".scales"] = (skind, sdata)
        self.tensors[name + ".biases"] = (bkind, bdata)
        deq = q.reshape(*shape[:-1], shape[-1] // group, group).astype(np.float64) * scale_value[..., None] \
            + bias_value[..., None]
        return deq.reshape(shape)

    def dense(self, name, w):
        bits = bf16_bits(w)
        self.tensors[name] = ("BF16", bits)
        return bf16_value(bits).astype(np.float64)

    def linear(self, name, out, inp, quant, lead=()):
        w = self.rng.normal(0, 1 / np.sqrt(inp), size=(*lead, out, inp)).astype(np.float32)
        if quant is False:
            return self.dense(name + ".weight", w)
        quant = quant or {}
        return self.quantized(name, w, bits=quant.get("bits", 4), group=quant.get("group_size", 64))

    def norm(self, name, size):
        return self.dense(name + ".weight", (1 + 0.1 * self.rng.normal(size=size)).astype(np.float32))


def make(name, out_dir):
    rng = np.random.default_rng({"qwen3": 1, "llama": 2, "ministral3": 3, "qwen3_moe": 4}[name])
    hidden, layers, heads, kv, hd, inter, vocab = 128, 2, 4, 2, 32, 192, 320
    cfg = {"hidden_size": hidden, "num_hidden_layers": layers, "num_attention_heads": heads,
           "num_key_value_heads": kv, "head_dim": hd, "intermediate_size": inter, "vocab_size": vocab,
           "rms_norm_eps": 1e-6, "max_position_embeddings": 4096}
    quant = {"group_size": 64, "bits": 4}
    prefix, qk_norm, tied, moe, yarn, beta = "", False, False, None, None, None
    module_quant = {}
    scale_type = "BF16"
    if name == "qwen3":
        cfg.update(model_type="qwen3", rope_theta=1000000.0, tie_word_embeddings=True, eos_token_id=7)
        qk_norm, tied = True, True
        config = dict(cfg)
    elif name == "llama":
        cfg.update(model_type="llama", rope_theta=500000.0, tie_word_embeddings=False, eos_token_id=[7, 8])
        scale_type = "F16"
        config = dict(cfg)
    elif name == "ministral3":
        prefix = "language_model."
        yarn = {"rope_type": "yarn", "factor": 16.0, "original_max_position_embeddings": 16, "beta_fast": 32.0,
                "beta_slow": 1.0, "mscale": 1.0, "mscale_all_dim": 1.0, "llama_4_scaling_beta": 0.1,
                "rope_theta": 1000000.0}
        beta = 0.1
        text = dict(cfg, model_type="ministral3", rope_parameters=yarn, tie_word_embeddings=False)
        config = {"model_type": "mistral3", "text_config": text, "vision_config": {"hidden_size": 64},
                  "eos_token_id": 7}
        module_quant["language_model.lm_head"] = False
    elif name == "qwen3_moe":
        cfg.update(model_type="qwen3_moe", rope_theta=1000000.0, tie_word_embeddings=False, num_experts=8,
                   num_experts_per_tok=2, moe_intermediate_size=64, norm_topk_prob=True, decoder_sparse_step=1,
                   mlp_only_layers=[], eos_token_id=7)
        qk_norm = True
        moe = (8, 2, 64, True)
        config = dict(cfg)
        for i in range(layers):
            module_quant["model.layers.%d.mlp.gate" % i] = {"group_size": 64, "bits": 8}
    q_config = dict(quant)
    for k, v in module_quant.items():
        q_config[k] = v
    config["quantization"] = q_config
    config["quantization_config"] = q_config

    w = Writer(rng, scale_type)
    qf = lambda module: module_quant.get(prefix + module, quant)
    P = prefix
    emb = w.linear(P + "model.embed_tokens", vocab, hidden, quant)
    layer_weights = []
    for i in range(layers):
        L = "model.layers.%d." % i
        lw = {"in_norm": w.norm(P + L + "input_layernorm", hidden),
              "post_norm": w.norm(P + L + "post_attention_layernorm", hidden),
              "q": w.linear(P + L + "self_attn.q_proj", heads * hd, hidden, qf(L + "self_attn.q_proj")),
              "k": w.linear(P + L + "self_attn.k_proj", kv * hd, hidden, qf(L + "self_attn.k_proj")),
              "v": w.linear(P + L + "self_attn.v_proj", kv * hd, hidden, qf(L + "self_attn.v_proj")),
              "o": w.linear(P + L + "self_attn.o_proj", hidden, heads * hd, qf(L + "self_attn.o_proj"))}
        if qk_norm:
            lw["q_norm"] = w.norm(P + L + "self_attn.q_norm", hd)
            lw["k_norm"] = w.norm(P + L + "self_attn.k_norm", hd)
        if moe:
            e, _, mi, _ = moe
            lw["router"] = w.linear(P + L + "mlp.gate", e, hidden, qf(L + "mlp.gate"))
            lw["eg"] = w.linear(P + L + "mlp.switch_mlp.gate_proj", mi, hidden, quant, (e,))
            lw["eu"] = w.linear(P + L + "mlp.switch_mlp.up_proj", mi, hidden, quant, (e,))
            lw["ed"] = w.linear(P + L + "mlp.switch_mlp.down_proj", hidden, mi, quant, (e,))
        else:
            lw["gate"] = w.linear(P + L + "mlp.gate_proj", inter, hidden, quant)
            lw["up"] = w.linear(P + L + "mlp.up_proj", inter, hidden, quant)
            # mlx-lm leaves a module in floats, with no entry of its own in "quantization", when its
            # input width is no multiple of the group size; only the missing scales tell.
            plain = name == "llama" and i == 1
            lw["down"] = w.linear(P + L + "mlp.down_proj", hidden, inter, False if plain else quant)
        layer_weights.append(lw)
    final_norm = w.norm(P + "model.norm", hidden)
    head = emb if tied else w.linear(P + "lm_head", vocab, hidden, module_quant.get(P + "lm_head", quant))
    if name == "ministral3":
        # Tensors of the image side that the text runtime leaves alone.
        w.tensors["vision_tower.transformer.layers.0.attention.wq.weight"] = (
            "BF16", bf16_bits(rng.normal(size=(64, 64)).astype(np.float32)))
        w.tensors["multi_modal_projector.linear_1.weight"] = (
            "BF16", bf16_bits(rng.normal(size=(hidden, 64)).astype(np.float32)))

    folder = os.path.join(out_dir, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump({"eos_token_id": config.get("eos_token_id", 7), "do_sample": True}, f)
    names = sorted(w.tensors)
    if name == "llama":
        half = len(names) // 2
        shards = {"model-00001-of-00002.safetensors": names[:half], "model-00002-of-00002.safetensors": names[half:]}
        weight_map = {}
        for shard, members in shards.items():
            write_safetensors(os.path.join(folder, shard), {n: w.tensors[n] for n in members})
            weight_map.update({n: shard for n in members})
        with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {"total_size": 0}, "weight_map": weight_map}, f)
    else:
        write_safetensors(os.path.join(folder, "model.safetensors"), {n: w.tensors[n] for n in names})

    # ---- reference forward pass (float64, keys and values rounded to float16 like the cache) ----
    theta = yarn["rope_theta"] if yarn else config.get("rope_theta", cfg.get("rope_theta"))
    inv = 1.0 / theta ** (np.arange(0, hd, 2) / hd)
    factor = 1.0
    if yarn:
        def ms(s, m):
            return 1.0 if s <= 1 else 0.1 * m * np.log(s) + 1.0
        factor = ms(yarn["factor"], yarn["mscale"]) / ms(yarn["factor"], yarn["mscale_all_dim"])
        corr = lambda r: hd * np.log(yarn["original_max_position_embeddings"] / (r * 2 * np.pi)) / (2 * np.log(theta))
        low = max(0.0, np.floor(corr(yarn["beta_fast"])))
        high = min(hd - 1.0, np.ceil(corr(yarn["beta_slow"])))
        if low == high:
            high += 0.001
        ramp = np.clip((np.arange(hd // 2) - low) / (high - low), 0, 1)
        extra = 1 - ramp
        pos_freqs = theta ** (np.arange(0, hd, 2) / hd)
        inv = (1 / (yarn["factor"] * pos_freqs)) * (1 - extra) + (1 / pos_freqs) * extra

    def rms(x, g):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + 1e-6) * g

    def rope(x, pos):
        ang = pos[:, None] * inv[None, :]
        c, s = np.cos(ang) * factor, np.sin(ang) * factor
        a, b = x[..., : hd // 2], x[..., hd // 2:]
        return np.concatenate([a * c[:, None, :] - b * s[:, None, :], b * c[:, None, :] + a * s[:, None, :]], -1)

    def forward(tokens):
        T = len(tokens)
        pos = np.arange(T, dtype=np.float64)
        x = emb[tokens]
        for lw in layer_weights:
            h = rms(x, lw["in_norm"])
            q = (h @ lw["q"].T).reshape(T, heads, hd)
            k = (h @ lw["k"].T).reshape(T, kv, hd)
            v = (h @ lw["v"].T).reshape(T, kv, hd)
            if qk_norm:
                q, k = rms(q, lw["q_norm"]), rms(k, lw["k_norm"])
            q, k = rope(q, pos), rope(k, pos)
            if beta is not None:
                q = q * (1 + beta * np.log(1 + np.floor(pos / yarn["original_max_position_embeddings"])))[:, None, None]
            k = k.astype(np.float16).astype(np.float64)
            v = v.astype(np.float16).astype(np.float64)
            out = np.zeros((T, heads, hd))
            for hh in range(heads):
                kh = hh // (heads // kv)
                s = q[:, hh, :] @ k[:, kh, :].T / np.sqrt(hd)
                s = s + np.triu(np.full((T, T), -np.inf), 1)
                s = np.exp(s - s.max(-1, keepdims=True))
                s /= s.sum(-1, keepdims=True)
                out[:, hh, :] = s @ v[:, kh, :]
            x = x + out.reshape(T, heads * hd) @ lw["o"].T
            h = rms(x, lw["post_norm"])
            if moe:
                e, topk, mi, norm = moe
                logits = h @ lw["router"].T
                p = np.exp(logits - logits.max(-1, keepdims=True))
                p /= p.sum(-1, keepdims=True)
                y = np.zeros_like(h)
                for t in range(T):
                    order = sorted(range(e), key=lambda j: (-p[t, j], j))[:topk]
                    weights = p[t, order]
                    if norm:
                        weights = weights / weights.sum()
                    for j, wt in zip(order, weights):
                        g = h[t] @ lw["eg"][j].T
                        u = h[t] @ lw["eu"][j].T
                        y[t] += wt * ((g / (1 + np.exp(-g)) * u) @ lw["ed"][j].T)
                x = x + y
            else:
                g, u = h @ lw["gate"].T, h @ lw["up"].T
                x = x + (g / (1 + np.exp(-g)) * u) @ lw["down"].T
        return rms(x, final_norm) @ head.T

    prompt = [int(t) for t in rng.integers(10, vocab, size=24)]
    logits = forward(prompt)
    greedy, seq = [], list(prompt)
    for _ in range(8):
        nxt = int(np.argmax(forward(seq)[-1]))
        greedy.append(nxt)
        seq.append(nxt)
    with open(os.path.join(out_dir, name + ".reference.json"), "w") as f:
        json.dump({"prompt": prompt, "logits": logits.tolist(), "greedy": greedy}, f)


def byte_chars():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    mapping, n = {}, 0
    for b in range(256):
        if b in printable:
            mapping[b] = chr(b)
        else:
            mapping[b] = chr(256 + n)
            n += 1
    return mapping


def add_tokenizer(folder):
    """A byte-level tokenizer (one token per byte, ChatML tokens after) with a template that
    refuses to render unless it is told enable_thinking = false."""
    chars = byte_chars()
    vocab = {chars[b]: b for b in range(256)}
    specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
    added = [{"id": 256 + i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, c in enumerate(specials)]
    tokenizer = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
                 "normalizer": {"type": "NFC"},
                 "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                                   "use_regex": True},
                 "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                                    "use_regex": False},
                 "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                             "use_regex": False},
                 "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                           "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                           "ignore_merges": False, "vocab": vocab, "merges": []}}
    template = ("{%- if enable_thinking is not defined or enable_thinking is not false %}"
                "{{ raise_exception('enable_thinking fehlt') }}{% endif %}"
                "{%- for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
                "{%- if add_generation_prompt %}<|im_start|>assistant\n<think>\n\n</think>\n\n{% endif %}")
    config = {"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|im_end|>", "bos_token": None,
              "pad_token": "<|endoftext|>", "add_bos_token": False, "chat_template": template}
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)


if __name__ == "__main__":
    out = sys.argv[1]
    for n in sys.argv[2:] or ["qwen3", "llama", "ministral3", "qwen3_moe"]:
        make(n, out)
        if n == "qwen3":
            add_tokenizer(os.path.join(out, n))

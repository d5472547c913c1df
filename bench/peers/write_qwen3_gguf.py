#!/usr/bin/python3
"""Writes a GGUF file of random Q4_0 weights with the Qwen3-4B shapes bench_llm measures, for the
llama.cpp peer run beside it (bench/peers/side_by_side.sh). Nothing of llama.cpp is used to write it.

    write_qwen3_gguf.py OUT.gguf [--layers N]

Published layout this follows (checked against ggml's own gguf.h description in the whisper.cpp tree,
ggml/include/gguf.h and ggml/src/ggml-common.h, and llama.cpp's llama-arch.cpp tensor and key names):
  header      "GGUF", version u32 = 3, tensor count u64, key/value count u64
  key/value   key string (u64 length + bytes), value type u32 (0 u8 … 4 u32, 5 i32, 6 f32, 7 bool,
              8 string, 9 array = element type u32 + count u64 + elements, 10 u64 …), value
  tensors     name string, dimension count u32, extents u64 (innermost first: a weight of
              out × in rows is [in, out]), ggml type u32 (0 F32, 2 Q4_0), offset u64 from the data start
  data        starts at the next multiple of general.alignment (32); each tensor aligned to 32
  Q4_0        blocks of 32 weights along a row: f16 scale d, then 16 bytes; byte j holds weight j in
              its low nibble and weight j + 16 in its high nibble; weight = (nibble − 8) · d
  qwen3       general.architecture "qwen3"; qwen3.{context_length, embedding_length, block_count,
              feed_forward_length, attention.head_count, attention.head_count_kv,
              attention.key_length, attention.value_length} u32, attention.layer_norm_rms_epsilon
              and rope.freq_base f32 (key_length matters: without it head dim = hidden / heads = 80)
  tensors     token_embd, output_norm, blk.N.{attn_norm, attn_q, attn_k, attn_v, attn_output,
              attn_q_norm, attn_k_norm, ffn_norm, ffn_gate, ffn_up, ffn_down}.weight; no "output":
              the output layer is tied to token_embd (as Qwen3-4B's own), so every 2-D weight is Q4_0
              and both runtimes read 4.5 bits per weight
  vocabulary  tokenizer.ggml.model "llama" (SentencePiece style): tokens, scores f32, token_type i32
              (1 normal, 2 unknown, 3 control, 6 byte); <unk> <s> </s>, the 256 byte tokens, then
              placeholders up to 151,936

The weights match bench/LanguageModelBenchModel.h: random nibbles, scale 0.01 (ours: scale 0.01 and
bias −0.08, the same values), norms one, so activations stay finite at every depth.
"""
import argparse
import os
import struct
import sys

import numpy as np

HIDDEN, LAYERS, MLP, HEADS, KV_HEADS, HEAD_DIM, VOCAB = 2560, 36, 9728, 32, 8, 128, 151936
ALIGN = 32
F32, Q4_0 = 0, 2
T_U32, T_I32, T_F32, T_BOOL, T_STRING, T_ARRAY = 4, 5, 6, 7, 8, 9


def text(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def kv(key, kind, value):
    out = text(key) + struct.pack("<I", kind)
    if kind == T_U32:
        return out + struct.pack("<I", value)
    if kind == T_I32:
        return out + struct.pack("<i", value)
    if kind == T_F32:
        return out + struct.pack("<f", value)
    if kind == T_BOOL:
        return out + struct.pack("<b", 1 if value else 0)
    if kind == T_STRING:
        return out + text(value)
    raise ValueError(kind)


def kv_array(key, element, values):
    out = [text(key), struct.pack("<IIQ", T_ARRAY, element, len(values))]
    if element == T_STRING:
        out.extend(text(v) for v in values)
    elif element == T_F32:
        out.append(np.asarray(values, dtype="<f4").tobytes())
    elif element == T_I32:
        out.append(np.asarray(values, dtype="<i4").tobytes())
    else:
        raise ValueError(element)
    return b"".join(out)


def tensors(layers):
    """(name, extents innermost first, type) in file order."""
    out = [("token_embd.weight", [HIDDEN, VOCAB], Q4_0)]
    for i in range(layers):
        p = f"blk.{i}."
        out += [
            (p + "attn_norm.weight", [HIDDEN], F32),
            (p + "attn_q.weight", [HIDDEN, HEADS * HEAD_DIM], Q4_0),
            (p + "attn_k.weight", [HIDDEN, KV_HEADS * HEAD_DIM], Q4_0),
            (p + "attn_v.weight", [HIDDEN, KV_HEADS * HEAD_DIM], Q4_0),
            (p + "attn_output.weight", [HEADS * HEAD_DIM, HIDDEN], Q4_0),
            (p + "attn_q_norm.weight", [HEAD_DIM], F32),
            (p + "attn_k_norm.weight", [HEAD_DIM], F32),
            (p + "ffn_norm.weight", [HIDDEN], F32),
            (p + "ffn_gate.weight", [HIDDEN, MLP], Q4_0),
            (p + "ffn_up.weight", [HIDDEN, MLP], Q4_0),
            (p + "ffn_down.weight", [MLP, HIDDEN], Q4_0),
        ]
    out.append(("output_norm.weight", [HIDDEN], F32))
    return out


def nbytes(extents, kind):
    n = int(np.prod(extents))
    if kind == F32:
        return 4 * n
    assert extents[0] % 32 == 0
    return n // 32 * 18


def padded(n):
    return (n + ALIGN - 1) // ALIGN * ALIGN


def vocabulary():
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    types = [2, 3, 3] + [6] * 256
    tokens += [f"\u2581t{i}" for i in range(VOCAB - len(tokens))]
    types += [1] * (VOCAB - len(types))
    scores = [0.0] * 259 + [-float(i) for i in range(VOCAB - 259)]
    return tokens, scores, types


def write(path, layers):
    tokens, scores, types = vocabulary()
    meta = [
        kv("general.architecture", T_STRING, "qwen3"),
        kv("general.name", T_STRING, "qwen3-4b random Q4_0 (benchmark)"),
        kv("general.file_type", T_U32, 2),  # all 2-D weights Q4_0
        kv("general.alignment", T_U32, ALIGN),
        kv("qwen3.context_length", T_U32, 40960),
        kv("qwen3.embedding_length", T_U32, HIDDEN),
        kv("qwen3.block_count", T_U32, layers),
        kv("qwen3.feed_forward_length", T_U32, MLP),
        kv("qwen3.attention.head_count", T_U32, HEADS),
        kv("qwen3.attention.head_count_kv", T_U32, KV_HEADS),
        kv("qwen3.attention.key_length", T_U32, HEAD_DIM),
        kv("qwen3.attention.value_length", T_U32, HEAD_DIM),
        kv("qwen3.attention.layer_norm_rms_epsilon", T_F32, 1e-6),
        kv("qwen3.rope.freq_base", T_F32, 1000000.0),
        kv("tokenizer.ggml.model", T_STRING, "llama"),
        kv_array("tokenizer.ggml.tokens", T_STRING, tokens),
        kv_array("tokenizer.ggml.scores", T_F32, scores),
        kv_array("tokenizer.ggml.token_type", T_I32, types),
        kv("tokenizer.ggml.unknown_token_id", T_U32, 0),
        kv("tokenizer.ggml.bos_token_id", T_U32, 1),
        kv("tokenizer.ggml.eos_token_id", T_U32, 2),
        kv("tokenizer.ggml.add_bos_token", T_BOOL, False),
    ]
    table = tensors(layers)
    infos, offset = [], 0
    for name, extents, kind in table:
        infos.append(text(name) + struct.pack("<I", len(extents)) +
                     struct.pack(f"<{len(extents)}Q", *extents) + struct.pack("<IQ", kind, offset))
        offset = padded(offset + nbytes(extents, kind))
    head = b"GGUF" + struct.pack("<IQQ", 3, len(table), len(meta)) + b"".join(meta) + b"".join(infos)

    rng = np.random.default_rng(1)
    scale = np.frombuffer(np.float16(0.01).tobytes(), dtype=np.uint8)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(head)
        f.write(b"\0" * (padded(len(head)) - len(head)))
        for name, extents, kind in table:
            size = nbytes(extents, kind)
            if kind == F32:
                f.write(np.ones(int(np.prod(extents)), dtype="<f4").tobytes())
            else:
                blocks = size // 18
                step = 1 << 22
                for at in range(0, blocks, step):
                    b = rng.integers(0, 256, size=(min(step, blocks - at), 18), dtype=np.uint8)
                    b[:, 0:2] = scale
                    f.write(b.tobytes())
            f.write(b"\0" * (padded(size) - size))
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out")
    parser.add_argument("--layers", type=int, default=LAYERS)
    args = parser.parse_args()
    write(args.out, args.layers)
    print(f"wrote {args.out} ({os.path.getsize(args.out) / 1e9:.2f} GB)", file=sys.stderr)


if __name__ == "__main__":
    main()

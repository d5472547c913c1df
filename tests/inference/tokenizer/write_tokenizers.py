"""Writes small tokenizers in the real tokenizer.json schema for the tokenizer tests.

sentencepiece/   SentencePiece-style BPE: "▁" prepended and for spaces, byte fallback, <unk>, <s> added
                 by TemplateProcessing, decoder Replace/ByteFallback/Fuse/Strip
nofallback/      the same without byte fallback, so unknown characters become <unk>
tekken/          byte-level BPE with 1000 control tokens before the bytes, ignore_merges
tekken-only/     the same vocabulary as Mistral's own tekken.json and nothing else
mistral-common/  tokenizer.json and tekken.json with the tokenizer class "MistralCommonBackend"
"""
import base64
import collections
import json
import os
import sys

CORPUS = ("Hallo Welt, schöne Grüße aus Köln! Das ist ein Test der Zusammenfassung. "
          "Hallo hallo Welt Welt Test Tests testen, das Wetter ist schön. 12345 Zahlen 2024. ") * 3


def bpe_merges(words, symbols_of, count):
    words = collections.Counter(words)
    split = {w: symbols_of(w) for w in words}
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for w, n in words.items():
            s = split[w]
            for a, b in zip(s, s[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        for w in words:
            s, out, i = split[w], [], 0
            while i < len(s):
                if i + 1 < len(s) and (s[i], s[i + 1]) == best:
                    out.append(s[i] + s[i + 1])
                    i += 2
                else:
                    out.append(s[i])
                    i += 1
            split[w] = out
    return merges


def write(folder, tokenizer, config):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=1)
    with open(os.path.join(folder, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=1)


def added(id_, content):
    return {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": False, "special": True}


def sentencepiece(out, byte_fallback):
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    # "ß" and the emoji are left out on purpose: they take the byte fallback (or <unk>).
    chars = sorted(set(CORPUS.replace(" ", "▁")) - {"ß"}) + ["▁"]
    for c in chars:
        vocab.setdefault(c, len(vocab))
    words = ["▁" + w for w in CORPUS.split()]
    merges = bpe_merges(words, lambda w: [c for c in w if c != "ß"], 60)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(0, "<unk>"), added(1, "<s>"), added(2, "</s>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": "▁"},
            {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
        "pre_tokenizer": None,
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "<s>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "▁"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"},
            {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": byte_fallback,
                  "ignore_merges": False, "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }
    config = {"tokenizer_class": "LlamaTokenizer", "add_bos_token": True, "add_eos_token": False,
              "bos_token": {"content": "<s>", "lstrip": False, "normalized": False, "rstrip": False,
                            "single_word": False},
              "eos_token": "</s>", "unk_token": "<unk>",
              "chat_template": [{"name": "tool_use", "template": "TOOLS"},
                                {"name": "default", "template": "{{ bos_token }}{% for m in messages %}"
                                 "<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
                                 "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"}]}
    write(out, tokenizer, config)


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


def tekken(out):
    controls = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AVAILABLE_TOOLS]", "[/AVAILABLE_TOOLS]",
                "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]", "[IMG]", "<pad>", "[IMG_BREAK]",
                "[IMG_END]", "[PREFIX]", "[MIDDLE]", "[SUFFIX]", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]"]
    controls += ["<SPECIAL_%d>" % i for i in range(len(controls), 1000)]
    vocab = {c: i for i, c in enumerate(controls)}
    chars = byte_chars()
    for b in range(256):
        vocab[chars[b]] = 1000 + b
    to_level = lambda w: [chars[b] for b in w.encode("utf-8")]
    words = [(" " if i else "") + w for i, w in enumerate(CORPUS.split())]
    merges = bpe_merges(words, to_level, 80)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    pattern = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|"
               r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|"
               r"\s*[\r\n]+|\s+(?!\S)|\s+")
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(i, c) for i, c in enumerate(controls)],
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                  "vocab": vocab, "merges": [[a, b] for a, b in merges]},
    }
    config = {"tokenizer_class": "PreTrainedTokenizerFast", "bos_token": "<s>", "eos_token": "</s>",
              "unk_token": "<unk>", "add_bos_token": True}
    write(out, tokenizer, config)


def tekken_json(source, out_only, out_both):
    """tekken.json of the tekken/ vocabulary, in the layout of mistral-common's Tekkenizer.from_file:
    "config" {pattern, num_vocab_tokens, default_vocab_size, default_num_special_tokens, version},
    "vocab" [{rank, token_bytes (base64), token_str}] with ranks counted after the special tokens,
    "special_tokens" [{rank, token_str, is_control}] (the rest up to default_num_special_tokens are
    filled in as <SPECIAL_n>). Ranks from default_vocab_size - specials on are not in use."""
    with open(os.path.join(source, "tokenizer.json"), encoding="utf-8") as f:
        tokenizer = json.load(f)
    to_byte = {c: b for b, c in byte_chars().items()}
    specials = 1000
    vocab = []
    for text, id_ in sorted(tokenizer["model"]["vocab"].items(), key=lambda kv: kv[1]):
        if id_ < specials:
            continue  # the control tokens are tekken.json's special tokens
        raw = bytes(to_byte[c] for c in text)
        vocab.append({"rank": id_ - specials, "token_bytes": base64.b64encode(raw).decode(),
                      "token_str": raw.decode("utf-8", errors="replace")})
    used = len(vocab)
    # Tokens past the size in use: "Grüße" and " Welt," whole would change the encoding if read.
    for extra in ("Grüße", " Welt,"):
        raw = extra.encode("utf-8")
        vocab.append({"rank": len(vocab), "token_bytes": base64.b64encode(raw).decode(), "token_str": extra})
    named = [t["content"] for t in tokenizer["added_tokens"] if not t["content"].startswith("<SPECIAL_")]
    pattern = tokenizer["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"]
    tekken = {"config": {"pattern": pattern, "num_vocab_tokens": len(vocab), "default_vocab_size": specials + used,
                         "default_num_special_tokens": specials, "version": "v13"},
              "vocab": vocab,
              "special_tokens": [{"rank": i, "token_str": t, "is_control": True} for i, t in enumerate(named)],
              "image": {"image_patch_size": 14, "max_image_size": 1540, "spatial_merge_size": 2}}
    os.makedirs(out_only, exist_ok=True)
    with open(os.path.join(out_only, "tekken.json"), "w", encoding="utf-8") as f:
        json.dump(tekken, f, ensure_ascii=False)
    with open(os.path.join(source, "tokenizer_config.json"), encoding="utf-8") as f:
        config = json.load(f)
    config["tokenizer_class"] = "MistralCommonBackend"
    write(out_both, tokenizer, config)
    with open(os.path.join(out_both, "tekken.json"), "w", encoding="utf-8") as f:
        json.dump(tekken, f, ensure_ascii=False)


if __name__ == "__main__":
    root = sys.argv[1]
    sentencepiece(os.path.join(root, "sentencepiece"), True)
    sentencepiece(os.path.join(root, "nofallback"), False)
    tekken(os.path.join(root, "tekken"))
    tekken_json(os.path.join(root, "tekken"), os.path.join(root, "tekken-only"), os.path.join(root, "mistral-common"))

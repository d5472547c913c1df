// Reference encoding of a tekken.json, read directly as Mistral's tokenizer uses it (tiktoken's
// byte-pair merge: the pattern splits the text, a piece that is a token is that token, otherwise
// the adjacent pair whose union has the lowest rank merges first; ids are rank + the number of
// special tokens, "<s>" first).
// argv: <tekken.json> <texts.json>; prints {"ids": [[...], ...]}
import { readFileSync } from "node:fs";

const [tekkenPath, textsPath] = process.argv.slice(2);
const tekken = JSON.parse(readFileSync(tekkenPath, "utf8"));
const texts = JSON.parse(readFileSync(textsPath, "utf8"));
const specials = tekken.config.default_num_special_tokens;
const inner = tekken.config.default_vocab_size - specials;
const ranks = new Map();
for (const token of tekken.vocab)
    if (token.rank < inner) ranks.set(Buffer.from(token.token_bytes, "base64").toString("latin1"), token.rank);
const bos = tekken.special_tokens.find((t) => t.token_str === "<s>").rank;
const pattern = new RegExp(tekken.config.pattern, "gu");

function merge(piece) {
    if (ranks.has(piece)) return [ranks.get(piece)];
    const parts = [...piece];
    for (;;) {
        let best = -1, lowest = Infinity;
        for (let i = 0; i + 1 < parts.length; ++i) {
            const rank = ranks.get(parts[i] + parts[i + 1]);
            if (rank !== undefined && rank < lowest) {
                lowest = rank;
                best = i;
            }
        }
        if (best < 0) break;
        parts.splice(best, 2, parts[best] + parts[best + 1]);
    }
    return parts.map((p) => ranks.get(p));
}

const ids = texts.map((text) => {
    const out = [bos];
    for (const match of text.matchAll(pattern))
        for (const rank of merge(Buffer.from(match[0], "utf8").toString("latin1"))) out.push(rank + specials);
    return out;
});
process.stdout.write(JSON.stringify({ ids }));

// The llama.cpp peer beside bench_llm: the prebuilt llama.cpp of the npm package node-llama-cpp
// (its per-CPU ggml builds; the one matching this processor is loaded) driven through that package's
// public API, on a GGUF of bench/peers/write_qwen3_gguf.py. Measures what llama-bench measures with
// its defaults (f16 cache, 512-token micro-batches, flash attention auto, which on the CPU is on,
// random token ids):
//   node llama_peer.mjs --model F.gguf --threads 8 prefill 512 4096
//       prefill of P tokens into an empty cache, logits of the last one: tokens/s
//   node llama_peer.mjs --model F.gguf --threads 8 [--steps 32] depth 64 512 4096
//       fill D tokens (not timed), then one first step and --steps single-token steps with logits
//       and a greedy pick: tokens/s and ms per token, as llama-bench -n S -d D
// Each line ends with the peak resident memory so far (VmHWM), as bench_llm prints it. --mmap off
// reads the weights into memory of its own instead of mapping the file (llama-bench's -mmp 0): the
// mapped pages touched count as resident though the page cache holds them; the line says which.
// The package folder is $SESVIRA_PEER_NPM (side_by_side.sh installs it there).
import { readFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

function parse(argv) {
    const o = { threads: 8, steps: 32, fa: "auto", batch: 512, reps: 1, mmap: true, mode: null, sizes: [] };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        const next = () => {
            if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
            return argv[++i];
        };
        if (a === "--model") o.model = next();
        else if (a === "--threads") o.threads = Number(next());
        else if (a === "--steps") o.steps = Number(next());
        else if (a === "--fa") o.fa = next();
        else if (a === "--batch") o.batch = Number(next());
        else if (a === "--reps") o.reps = Number(next());
        else if (a === "--mmap") o.mmap = next() !== "off";
        else if (a === "prefill" || a === "depth") o.mode = a;
        else if (/^\d+$/.test(a)) o.sizes.push(Number(a));
        else throw new Error(`unknown argument ${a}`);
    }
    if (!o.model || !o.mode || o.sizes.length === 0)
        throw new Error("usage: llama_peer.mjs --model F.gguf [--threads N] [--steps S] [--fa auto|on|off] [--mmap on|off] prefill|depth N…");
    return o;
}

function peakResidentGB() {
    const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync("/proc/self/status", "utf8"));
    return m ? Number(m[1]) / (1024 * 1024) : 0;
}

// The ggml CPU build the loader picked for this processor, from the mapped libraries.
function cpuVariant() {
    const m = /libggml-cpu-?([a-z0-9_]*)\.so/.exec(readFileSync("/proc/self/maps", "utf8"));
    return m ? m[1] || "generic" : "unknown";
}

const now = () => Number(process.hrtime.bigint()) / 1e9;

async function main() {
    const o = parse(process.argv.slice(2));
    const root = process.env.SESVIRA_PEER_NPM;
    if (!root) throw new Error("SESVIRA_PEER_NPM must name the folder node-llama-cpp is installed in");
    const { getLlama, LlamaLogLevel } = await import(
        pathToFileURL(path.join(root, "node_modules/node-llama-cpp/dist/index.js")).href);
    const llama = await getLlama({
        gpu: false, build: "never", usePrebuiltBinaries: true, skipDownload: true, progressLogs: false,
        maxThreads: 0, logLevel: LlamaLogLevel.error,
    });
    const fa = o.fa === "auto" ? "auto" : o.fa === "on";
    const model = await llama.loadModel({ modelPath: o.model, gpuLayers: 0, useMmap: o.mmap,
                                          defaultContextFlashAttention: fa });
    const embedding = (model.fileInfo.fullTensorInfo ?? model.fileInfo.tensorInfo ?? [])
        .find((t) => t.name === "token_embd.weight");
    const vocab = embedding ? Number(embedding.dimensions[1]) : 151936;
    // Token ids past the control and byte tokens, as llama-bench draws random ones.
    let seed = 1;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    const tokens = (n) => Array.from({ length: n }, () => 259 + (random() % (vocab - 259)));
    const greedy = { generateNext: { token: true, options: { temperature: 0 } } };
    const last = (list) => list.map((t, i) => (i === list.length - 1 ? [t, greedy] : t));

    const context = async (size) =>
        model.createContext({ contextSize: size, batchSize: o.batch, threads: o.threads, flashAttention: fa,
                              sequences: 1, failedCreationRemedy: false, ignoreMemorySafetyChecks: true });
    {
        // A first pass brings the mapped weights into memory, so the figures do not measure the disk.
        const warm = await context(512);
        await warm.getSequence().controlledEvaluate(last(tokens(8)));
        await warm.dispose();
    }
    const head = `llama.cpp (node-llama-cpp ${o.threads} threads, ggml-cpu ${cpuVariant()}, fa ${o.fa}, ubatch ${o.batch})`;
    for (const size of o.sizes) {
        for (let rep = 0; rep < o.reps; ++rep) {
            if (o.mode === "prefill") {
                const ctx = await context(size + 16);
                const seq = ctx.getSequence();
                await seq.controlledEvaluate(last(tokens(Math.min(size, o.batch))));
                await seq.clearHistory();
                const start = now();
                await seq.controlledEvaluate(last(tokens(size)));
                const t = now() - start;
                console.log(`${head} prefill ${size}: ${(size / t).toFixed(1)} tokens/s (${t.toFixed(2)} s); ` +
                            `peak resident ${peakResidentGB().toFixed(2)} GB (${o.mmap ? "mmap" : "-mmp 0"})`);
                await ctx.dispose();
            } else {
                const ctx = await context(size + o.steps + 16);
                const seq = ctx.getSequence();
                let start = now();
                let out = await seq.controlledEvaluate(last(tokens(size)));
                const fill = now() - start;
                let next = out[out.length - 1].next.token;
                start = now();
                out = await seq.controlledEvaluate([[next, greedy]]);
                const first = now() - start;
                next = out[0].next.token;
                start = now();
                for (let i = 0; i < o.steps; ++i) {
                    out = await seq.controlledEvaluate([[next, greedy]]);
                    next = out[0].next.token;
                }
                const t = now() - start;
                console.log(`${head} depth ${size}: fill ${(size / fill).toFixed(1)} tokens/s (${fill.toFixed(2)} s); ` +
                            `first step ${(1000 * first).toFixed(1)} ms; decode ${(o.steps / t).toFixed(2)} tokens/s = ` +
                            `${(1000 * t / o.steps).toFixed(1)} ms per token (${o.steps} steps); ` +
                            `peak resident ${peakResidentGB().toFixed(2)} GB (${o.mmap ? "mmap" : "-mmp 0"})`);
                await ctx.dispose();
            }
        }
    }
    await model.dispose();
    await llama.dispose();
}

main().catch((e) => {
    console.error(`llama_peer: ${e.message}`);
    process.exit(1);
});

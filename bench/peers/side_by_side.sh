#!/usr/bin/env bash
# Our language-model runtime beside llama.cpp on the same Qwen3-4B shapes (4.5 bits per weight on both
# sides), alternating runs: ours, peer, ours, peer … for each depth. Each run takes the measuring locks
# on its own (not the whole series) and prints the load and the read bandwidth of that moment first
# and the load after it; a table of the figures and ratios ends the output.
#
#   bench/peers/side_by_side.sh [--threads N] [--pairs K] [--steps S] [--peer node|bench] [--fa auto|on|off]
#                               [--busy B] [--ours PATH] [--kernels native|avx2|avxvnni] depth D…
#
# depth D: ours is `bench_llm depth D` (prefill of D tokens in batches of 512, first step, S steps of
# decode at depth D); the peer does the same: prefill of D tokens, then S single-token steps.
#   --peer node   (default) llama.cpp prebuilt for this processor, from the npm package node-llama-cpp,
#                 driven by llama_peer.mjs; installed on first use into $CACHE/npm
#   --peer bench  a llama-bench binary named by $LLAMA_BENCH (built by hand, not by this script):
#                 `-p D -n 0` for the prefill and `-p 0 -n S -d D` for the decode; the default when
#                 $LLAMA_BENCH is set. llama-bench keeps one thread pool for all steps; the npm build
#                 starts its threads again for every step, which costs it much at 4 threads and more
#                 on a loaded machine, so llama-bench is the peer the figures are taken against.
#                 Without $LLAMA_BENCH, build_llama_bench.sh builds it (once, into $CACHE) from the
#                 llama.cpp release that node-llama-cpp carries.
# --kernels avx2 (or avxvnni): a laptop's figures on a larger machine, as with --threads 4: ours
#                 runs with SESVIRA_KERNELS set so, the peer is llama-bench built with AVX-512 off
#                 (and AVX-VNNI off for avx2) by build_llama_bench.sh; native (the default) leaves
#                 both to the processor.
# Flash attention: auto (llama-bench's default; on the CPU it means on).
# Memory: the peak resident size of each process (VmHWM). llama.cpp maps its GGUF by default, and
# the mapped pages it touched count as resident though they are the page cache's, to be dropped and
# read again; the peer's decode run at depth D is therefore the same run with `-mmp 0` (the weights
# read into memory of its own, which is what the peer really needs), and both peaks are reported:
# "peer mmap" (the prefill run, mapped) and "peer -mmp 0". The npm peer runs once more with useMmap
# off (llama_peer.mjs --mmap off, one step at each depth) for its second figure.
# --busy B: B busy loops run beside every run, ours and the peer's alike (a shared machine; see
# measuring.sh).
# $CACHE is ${XDG_CACHE_HOME:-~/.cache}/sesvira-bench; the GGUF is written there once
# (write_qwen3_gguf.py, 2.3 GB), and so is our model (bench_llm, SESVIRA_BENCH_LLM_DIR). Nothing here
# is needed by the build or the tests.
# Locks: see measuring.sh.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
threads=8 pairs=2 steps=32 peer=${LLAMA_BENCH:+bench} fa=auto busy=0 kernels=native
peer=${peer:-node}
ours="$repo/build/RelWithDebInfo/bench/bench_llm"
mode="" sizes=()
while (($#)); do
    case "$1" in
        --threads) threads=$2; shift 2 ;;
        --pairs) pairs=$2; shift 2 ;;
        --steps) steps=$2; shift 2 ;;
        --peer) peer=$2; shift 2 ;;
        --fa) fa=$2; shift 2 ;;
        --busy) busy=$2; shift 2 ;;
        --ours) ours=$2; shift 2 ;;
        --kernels) kernels=$2; peer=bench; shift 2 ;;
        depth) mode=depth; shift ;;
        [0-9]*) sizes+=("$1"); shift ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
if [[ $mode != depth || ${#sizes[@]} -eq 0 ]]; then
    sed -n '7,8p' "$0" >&2
    exit 2
fi
bandwidth="$(dirname "$ours")/bench_read_bandwidth"
for tool in "$ours" "$bandwidth"; do
    [[ -x $tool ]] || { echo "missing $tool (run tools/build)" >&2; exit 1; }
done

cache="${XDG_CACHE_HOME:-$HOME/.cache}/sesvira-bench"
model="$cache/qwen3-4b-q4_0-random.gguf"
npm_dir="$cache/npm"
version=3.22.3
mkdir -p "$cache"
if [[ ! -s $model ]]; then
    echo "writing $model …"
    /usr/bin/python3 "$here/write_qwen3_gguf.py" "$model"
fi
if [[ $peer == node && ! -f $npm_dir/node_modules/node-llama-cpp/package.json ]]; then
    echo "installing node-llama-cpp $version into $npm_dir …"
    mkdir -p "$npm_dir"
    [[ -f $npm_dir/package.json ]] || echo '{"name": "sesvira-bench-peer", "private": true}' > "$npm_dir/package.json"
    # The prebuilt CPU binaries only: no install scripts (they would build or download), no GPU variants.
    (cd "$npm_dir" && npm install --no-audit --no-fund --ignore-scripts --omit=optional --save-exact \
        "node-llama-cpp@$version" "@node-llama-cpp/linux-x64@$version")
fi
case "$kernels" in
    native) ;;
    avx2 | avxvnni) export SESVIRA_KERNELS=$kernels ;;
    *) echo "--kernels: native, avx2 or avxvnni" >&2; exit 2 ;;
esac
# The laptop's peer is always our own build of it; a native one only where none is given.
if [[ $peer == bench && ($kernels != native || ! -x ${LLAMA_BENCH:-}) ]]; then
    if [[ ! -f $npm_dir/node_modules/node-llama-cpp/package.json ]]; then
        mkdir -p "$npm_dir"
        [[ -f $npm_dir/package.json ]] || echo '{"name": "sesvira-bench-peer", "private": true}' > "$npm_dir/package.json"
        (cd "$npm_dir" && npm install --no-audit --no-fund --ignore-scripts --omit=optional --save-exact \
            "node-llama-cpp@$version")
    fi
    echo "building llama-bench ($kernels) …"
    LLAMA_BENCH=$("$here/build_llama_bench.sh" "$kernels")
fi

source "$here/measuring.sh"
export threads bandwidth

# Our model is written once into the cache like the peer's GGUF: a run right after writing 2.3 GB
# measures the page cache's write-back beside the decode.
export SESVIRA_BENCH_LLM_DIR=${SESVIRA_BENCH_LLM_DIR:-$cache/qwen3-4b-mlx-random}
run_ours() {
    locked bash -c 'moment; SESVIRA_NEURAL_THREADS=$0 "$1" depth --steps "$2" "${@:3}"; after' "$threads" "$ours" "$steps" "$@"
}
# llama-bench prints a table; the line after it gives the same figures as ours, and the peak
# resident memory of the process.
run_bench_depth() {
    local d=$1 warm=()
    ((d > 512)) && warm=(--no-warmup) # its warm-up repeats the whole prefill
    local common=(-m "$model" -t "$threads" -fa "$fa" -r 1 -o md)
    # Its own memory for the weights: -mmp 0 in older releases, -lm none in newer ones.
    local unmapped=(-mmp 0)
    "$LLAMA_BENCH" --help 2>&1 | grep -q -- '--load-mode' && unmapped=(-lm none)
    local out
    out=$(/usr/bin/python3 -c '
import os, subprocess, sys, tempfile
a = sys.argv[1:]
split = a.index("--")
peaks = []
for command in (a[:split], a[split + 1:]):
    # Output into files, and the child reaped by wait4 itself, which gives its own peak
    # (communicate() would reap it first and leave none; RUSAGE_CHILDREN gives the largest of both).
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen(command, stdout=out, stderr=err, text=True)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    peaks.append(usage.ru_maxrss / 1048576)
    sys.stdout.write("".join(l + "\n" for l in stdout.splitlines() if l.startswith("|") and (" pp" in l or " tg" in l)))
    if child.returncode:
        sys.stdout.write(stderr[-2000:])
        sys.exit(child.returncode)
print("peak %.2f %.2f" % tuple(peaks))
' "$LLAMA_BENCH" "${common[@]}" "${warm[@]}" -p "$d" -n 0 -- "$LLAMA_BENCH" "${common[@]}" "${unmapped[@]}" -p 0 -n "$steps" -d "$d")
    echo "$out"
    echo "$out" | awk -v d="$d" -v t="$threads" -v fa="$fa" -F'|' '
        /pp[0-9]+ / { split($(NF-1), v, " "); pp = v[1] }
        /tg[0-9]+ @/ { split($(NF-1), v, " "); tg = v[1] }
        /^peak/ { split($0, v, " "); mapped = v[2]; own = v[3] }
        END { printf "llama-bench depth %d on %d threads (fa %s): prefill %.1f tokens/s; decode %.2f tokens/s = %.1f ms per token; peak resident %.2f GB (mmap), %.2f GB (-mmp 0)\n", d, t, fa, pp, tg, 1000 / tg, mapped, own }'
}
export -f run_bench_depth
export model steps fa LLAMA_BENCH

run_peer() {
    if [[ $peer == node ]]; then
        # Its speed mapped, as its default; then its memory with the weights read (one short step).
        locked bash -c 'moment; SESVIRA_PEER_NPM=$0 node "$1" --model "$2" --threads "$3" --steps "$4" --fa "$5" depth "${@:6}"; after' \
            "$npm_dir" "$here/llama_peer.mjs" "$model" "$threads" "$steps" "$fa" "$@"
        locked bash -c 'SESVIRA_PEER_NPM=$0 node "$1" --model "$2" --threads "$3" --steps 1 --fa "$4" --mmap off depth "${@:5}"' \
            "$npm_dir" "$here/llama_peer.mjs" "$model" "$threads" "$fa" "$@"
    else
        locked bash -c 'moment; for d in "$@"; do run_bench_depth "$d"; done; after' _ "$@"
    fi
}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
exec > >(tee "$log") 2>&1
echo "side by side: $(git -C "$repo" rev-parse --short HEAD) ($(git -C "$repo" log -1 --format=%s | cut -c1-60)), ours $ours, $threads threads, kernels $kernels, depth ${sizes[*]}, peer $peer${LLAMA_BENCH:+ ($LLAMA_BENCH)}, fa $fa, $busy busy loops beside"
# Each depth is its own locked run, so its load and bandwidth are those of its minutes.
for ((pair = 1; pair <= pairs; ++pair)); do
    for d in "${sizes[@]}"; do
        echo "pair $pair: ours"
        run_ours "$d"
        echo "pair $pair: llama.cpp"
        run_peer "$d"
    done
done

# Per pair and depth: ours, the peer, and ours ÷ peer in tokens/s (above 1: ours is faster).
sleep 1
/usr/bin/python3 - "$log" <<'SUMMARY'
import re, sys
rows, pair, side = {}, 0, None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if m := re.match(r"pair (\d+): (\S+)", line):
        pair, side = int(m[1]), "ours" if m[2] == "ours" else "peer"
        continue
    d = re.search(r"depth (\d+) on", line) or re.search(r"\) depth (\d+):", line)
    p = re.search(r"(?:prefill|fill) ([\d.]+) tokens/s", line)
    t = re.search(r"decode ([\d.]+) tokens/s", line)
    if d and p and t:
        peak = re.search(r"peak resident ([\d.]+) GB", line)
        mapped = re.search(r"([\d.]+) GB \(mmap\)", line)
        own = re.search(r"([\d.]+) GB \(-mmp 0\)", line)
        row = rows.setdefault((pair, int(d[1])), {})
        if side == "ours":
            row["ours"] = (float(p[1]), float(t[1]), peak[1] if peak else "?", "")
        elif mapped and "peer" not in row:
            row["peer"] = (float(p[1]), float(t[1]), mapped[1], own[1] if own else "?")
        elif own and "peer" in row:
            # The npm peer's second run, without the mapping: its memory only.
            row["peer"] = row["peer"][:3] + (own[1],)
print("\npair  depth | prefill ours / peer = ratio | decode ours / peer = ratio | peak GB ours / peer mmap / peer -mmp 0")
for (pair, depth), r in sorted(rows.items()):
    if "ours" in r and "peer" in r:
        (op, ot, om, _), (pp, pt, pm, po) = r["ours"], r["peer"]
        print(f"{pair:4d} {depth:6d} | {op:7.1f} / {pp:7.1f} = {op / pp:4.2f} | {ot:6.2f} / {pt:6.2f} = {ot / pt:4.2f} | {om} / {pm} / {po}")
SUMMARY

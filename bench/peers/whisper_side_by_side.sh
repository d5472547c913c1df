#!/usr/bin/env bash
# Our Whisper runtime beside whisper.cpp's bench tool on the same model file (random f16 weights of
# the real shapes), alternating runs: ours, peer, ours, peer … Each run takes the measuring locks on
# its own and prints the load and the read bandwidth of that moment first (measuring.sh); a table of
# the figures and ratios ends the output.
#
#   WHISPER_BENCH=/path/to/whisper-bench bench/peers/whisper_side_by_side.sh [--threads N] [--pairs K]
#                                             [--busy B] [--peer-limit S] [--ours-dir DIR] turbo|large-v3
#
# turbo     ours: bench_whisper turboEncoderWindow (s per 30 s window) and turboDecoderToken (ms per
#           token at positions 4…228 of a window, greedy, one window)
# large-v3  ours: bench_whisper_large largeV3DecoderToken (the same decoder run; the encoder is turbo's)
# peer:     `whisper-bench -m FILE -t N` (flash attention on, its default): "encode time" is one
#           window of 1500 frames, "decode time … per run" one token at positions 0…255.
# whisper-bench is built by hand from whisper.cpp (cmake Release, CPU), not by this script.
# FILE is what our bench writes into ${TMPDIR:-/tmp} on its first run (WhisperBenchModel.h), in the
# ggml layout whisper.cpp loads: magic, eleven hyperparameters with ftype 1, the mel filters, 50257
# tokens (whisper.cpp adds the special ones), then the tensors: matrices and convolutions f16,
# vectors, conv biases ({n, 1}) and positional embeddings f32. Ours runs first, so it exists for the
# peer. Threads: SESVIRA_NEURAL_THREADS for ours, -t for the peer.
# --busy B: B busy loops run beside every run, ours and the peer's alike (a shared machine; see
# measuring.sh). Beside busy loops the peer's threads, which wait for each other spinning, may take
# many minutes for one run while they hold the measuring locks: a run of the peer is stopped after
# --peer-limit S seconds (600), and its pair shows that instead of figures.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
threads=8 pairs=2 busy=0 limit=600 which=""
dir="$repo/build/RelWithDebInfo/bench"
while (($#)); do
    case "$1" in
        --threads) threads=$2; shift 2 ;;
        --pairs) pairs=$2; shift 2 ;;
        --busy) busy=$2; shift 2 ;;
        --peer-limit) limit=$2; shift 2 ;;
        --ours-dir) dir=$2; shift 2 ;;
        turbo | large-v3) which=$1; shift ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
if [[ -z $which ]]; then
    sed -n '7,8p' "$0" >&2
    exit 2
fi
if [[ $which == turbo ]]; then
    ours="$dir/bench_whisper" filter='turboEncoderWindow|turboDecoderToken/'
    file=sesvira-bench-ggml-large-v3-turbo-shapes.bin
else
    ours="$dir/bench_whisper_large" filter='largeV3DecoderToken/'
    file=sesvira-bench-ggml-large-v3-shapes.bin
fi
bandwidth="$dir/bench_read_bandwidth"
for tool in "$ours" "$bandwidth"; do
    [[ -x $tool ]] || { echo "missing $tool (run tools/build)" >&2; exit 1; }
done
[[ -x ${WHISPER_BENCH:-} ]] || { echo "needs WHISPER_BENCH=/path/to/whisper-bench" >&2; exit 1; }
model="${TMPDIR:-/tmp}/$file"

source "$here/measuring.sh"
export threads bandwidth busy

log=$(mktemp)
trap 'rm -f "$log"' EXIT
exec > >(tee "$log") 2>&1
echo "whisper side by side: $(git -C "$repo" rev-parse --short HEAD), $which, $threads threads, $busy busy loops beside"
for ((pair = 1; pair <= pairs; ++pair)); do
    echo "pair $pair: ours"
    locked bash -c 'moment; SESVIRA_NEURAL_THREADS=$threads "$0" --benchmark_filter="$1"; after' "$ours" "$filter"
    echo "pair $pair: whisper.cpp"
    # Its timings, or the end of what it said when it has none (a file it refused).
    locked bash -c 'moment; out=$(timeout "$2" "$0" -m "$1" -t "$threads" 2>&1); rc=$?
        if ((rc == 124)); then echo "  whisper.cpp stopped after $2 s without figures"
        else grep -E "(encode|decode|batchd|prompt) time" <<<"$out" || tail -20 <<<"$out"; fi; after' \
        "$WHISPER_BENCH" "$model" "$limit"
done

# Per pair: seconds per window and ms per token, ours and the peer; peer ÷ ours (above 1: ours is faster).
sleep 1
/usr/bin/python3 - "$log" <<'SUMMARY'
import re, sys
# Each figure by the form of its line: ours are benchmark rows, the peer's its timings (ms).
figures = {
    "ours encoder": (r"^\w+EncoderWindow\S*\s+([\d.]+) s", 1),
    "ours decoder": (r"^\w+DecoderToken/\S*\s+([\d.]+) ms", 1),
    "peer encoder": (r"encode time =\s*([\d.]+) ms", 1000),
    "peer decoder": (r"decode time =.*\(\s*([\d.]+) ms per run", 1),
    "peer stopped": (r"whisper.cpp stopped after (\d+) s", 1),
}
rows, pair = {}, 0
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    pair = int(m[1]) if (m := re.match(r"pair (\d+):", line)) else pair
    for key, (pattern, divisor) in figures.items():
        if m := re.search(pattern, line):
            rows.setdefault(pair, {})[key] = float(m[1]) / divisor
print("\npair | encoder s per window ours / peer = peer÷ours | decoder ms per token ours / peer = peer÷ours")
for pair, r in sorted(rows.items()):
    cells = []
    for what, fmt in (("encoder", "{:.2f}"), ("decoder", "{:.1f}")):
        o, p = r.get("ours " + what), r.get("peer " + what)
        missing = f"stopped after {r['peer stopped']:.0f} s" if "peer stopped" in r else "—"
        cells.append(f"{fmt.format(o) if o else '—'} / {fmt.format(p) if p else missing}"
                     + (f" = {p / o:.2f}" if o and p else ""))
    print(f"{pair:4d} | " + " | ".join(cells))
SUMMARY

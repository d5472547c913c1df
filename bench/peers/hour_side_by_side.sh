#!/usr/bin/env bash
# The meeting hour end to end (bench_meeting_hour) of an older build beside this one, alternating:
# for each engine the base, ours on its chosen path, ours forced to float32 (SESVIRA_PRECISION),
# each run inside the measuring locks with the load and the read bandwidth of its moment first
# (measuring.sh); a table of the totals, the transcription's seconds and the peaks ends the output.
#
#   bench/peers/hour_side_by_side.sh --base DIR [--ours DIR] [--threads N] [--pairs K] [--minutes M]
#                                    [--busy B] [--engines "whisper parakeet"] [--kernels native|avx2|avxvnni]
#
# DIR: a build's bench folder (build/RelWithDebInfo/bench of a worktree of the older commit, built
# with SESVIRA_TARGET="bench_meeting_hour"); ours defaults to this checkout's. The models and the
# recording are written once into the temporary folder and shared by both builds.
# --kernels avx2 (or avxvnni): both builds on a laptop's kernels (SESVIRA_KERNELS), as with --threads 4.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
threads=8 pairs=1 minutes=60 busy=0 engines="whisper parakeet" base="" kernels=native
ours="$repo/build/RelWithDebInfo/bench"
while (($#)); do
    case "$1" in
        --base) base=$2; shift 2 ;;
        --ours) ours=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --pairs) pairs=$2; shift 2 ;;
        --minutes) minutes=$2; shift 2 ;;
        --busy) busy=$2; shift 2 ;;
        --engines) engines=$2; shift 2 ;;
        --kernels) kernels=$2; shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
if [[ -z $base ]]; then
    sed -n '7,8p' "$0" >&2
    exit 2
fi
case "$kernels" in
    native) ;;
    avx2 | avxvnni) export SESVIRA_KERNELS=$kernels ;;
    *) echo "--kernels: native, avx2 or avxvnni" >&2; exit 2 ;;
esac
bandwidth="$ours/bench_read_bandwidth"
for tool in "$base/bench_meeting_hour" "$ours/bench_meeting_hour" "$bandwidth"; do
    [[ -x $tool ]] || { echo "missing $tool" >&2; exit 1; }
done
source "$here/measuring.sh"
export threads bandwidth

log=$(mktemp)
trap 'rm -f "$log"' EXIT
exec > >(tee "$log") 2>&1
echo "hour side by side: $(git -C "$repo" rev-parse --short HEAD) beside $base, $threads threads, kernels $kernels, $minutes min, $busy busy loops beside"
for ((pair = 1; pair <= pairs; ++pair)); do
    for engine in $engines; do
        for side in base ours ours-float32; do
            dir=$ours precision=""
            [[ $side == base ]] && dir=$base
            [[ $side == ours-float32 ]] && precision=float32
            echo "pair $pair: $engine $side"
            locked bash -c 'moment; SESVIRA_PRECISION=$0 SESVIRA_NEURAL_THREADS=$threads "$1/bench_meeting_hour" --minutes "$2" --engine "$3"; after' \
                "$precision" "$dir" "$minutes" "$engine"
        done
    done
done

sleep 1
/usr/bin/python3 - "$log" <<'SUMMARY'
import re, sys
rows, key = [], None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if m := re.match(r"pair (\d+): (\S+) (\S+)", line):
        key = {"pair": m[1], "engine": m[2], "side": m[3], "transcription": 0.0}
        rows.append(key)
    elif key and (m := re.match(r"\[\w+\] transcription \S+\s+([\d.]+) s", line)):
        key["transcription"] += float(m[1])
    elif key and (m := re.search(r"total [\d.]+ s \(([\d.]+) min\).*peak resident ([\d.]+) GB", line)):
        key["total"], key["peak"] = float(m[1]), m[2]
print("\npair engine     side          | transcription s | total min | peak GB")
for r in rows:
    if "total" in r:
        print(f"{r['pair']:>4} {r['engine']:<10} {r['side']:<13} | {r['transcription']:15.1f} | {r['total']:9.2f} | {r['peak']}")
SUMMARY

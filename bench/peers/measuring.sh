# Sourced by the side-by-side runners: each run inside the measuring locks, with the load and the
# read bandwidth of its moment first and the load after it. The caller exports $threads and
# $bandwidth (bench_read_bandwidth), and $busy: that many busy loops (arithmetic only, no memory
# traffic, not pinned) run beside each run, from before its moment to its end, as other programs
# on a shared machine would.
# Locks: $BIGMEM_LOCK (/work/.bigmem.lock) around $BENCH_LOCK (/work/.bench.lock); where they do not
# exist the runs go unlocked.
locked() {
    local cmd=(bash -c 'beside_busy "$@"' _ "$@")
    local bigmem=${BIGMEM_LOCK:-/work/.bigmem.lock} bench=${BENCH_LOCK:-/work/.bench.lock}
    if [[ -d $(dirname "$bigmem") && -d $(dirname "$bench") ]]; then
        cmd=(flock "$bigmem" flock "$bench" "${cmd[@]}")
    fi
    "${cmd[@]}"
}

beside_busy() {
    local loops=() i rc=0
    for ((i = 0; i < busy; ++i)); do
        bash -c 'while :; do :; done' &
        loops+=($!)
    done
    "$@" || rc=$?
    if ((${#loops[@]})); then
        kill "${loops[@]}"
        wait "${loops[@]}" 2>/dev/null || true
    fi
    return $rc
}

moment() {
    local beside=""
    ((busy > 0)) && beside=", $busy busy loops beside"
    echo "  $(date -u +%H:%M:%S) $(uptime | sed 's/.*load/load/')$beside"
    SESVIRA_THREADS=$threads "$bandwidth" | sed 's/^/  /'
}
after() { echo "  after: $(date -u +%H:%M:%S) $(uptime | sed 's/.*load/load/')"; }
export busy=${busy:-0}
export -f beside_busy moment after

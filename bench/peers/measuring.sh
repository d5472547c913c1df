# Sourced by the side-by-side runners: each run inside the measuring locks, with the load and the
# read bandwidth of its moment first and the load after it. The caller exports $threads and
# $bandwidth (bench_read_bandwidth).
# Locks: $BIGMEM_LOCK (/work/.bigmem.lock) around $BENCH_LOCK (/work/.bench.lock); where they do not
# exist the runs go unlocked.
locked() {
    local cmd=("$@")
    local bigmem=${BIGMEM_LOCK:-/work/.bigmem.lock} bench=${BENCH_LOCK:-/work/.bench.lock}
    if [[ -d $(dirname "$bigmem") && -d $(dirname "$bench") ]]; then
        cmd=(flock "$bigmem" flock "$bench" "${cmd[@]}")
    fi
    "${cmd[@]}"
}

moment() {
    echo "  $(date -u +%H:%M:%S) $(uptime | sed 's/.*load/load/')"
    SESVIRA_THREADS=$threads "$bandwidth" | sed 's/^/  /'
}
after() { echo "  after: $(date -u +%H:%M:%S) $(uptime | sed 's/.*load/load/')"; }
export -f moment after

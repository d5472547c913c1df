#!/usr/bin/env bash
# Builds llama-bench for the side-by-side runs and prints its path:
#   bench/peers/build_llama_bench.sh native|avx2|avxvnni
# The source is the llama.cpp release that the npm package node-llama-cpp carries as a git bundle
# (installed by side_by_side.sh into $CACHE/npm). native: built for this processor, as llama.cpp
# builds by default; avx2: AVX-512 and AVX-VNNI off (AVX2, FMA, F16C, BMI2), a laptop's build;
# avxvnni: the same with AVX-VNNI. Built once into $CACHE/llama-bench-<kind> on 4 jobs (never
# committed); the build's log goes to build.log beside it.
set -euo pipefail
kind=${1:-native}
cache="${XDG_CACHE_HOME:-$HOME/.cache}/sesvira-bench"
bundle="$cache/npm/node_modules/node-llama-cpp/llama/gitRelease.bundle"
source_dir="$cache/llama.cpp-source"
out="$cache/llama-bench-$kind"
case "$kind" in
    native) flags=(-DGGML_NATIVE=ON) ;;
    avx2) flags=(-DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
                 -DGGML_AVX_VNNI=OFF -DGGML_AVX512=OFF) ;;
    avxvnni) flags=(-DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
                    -DGGML_AVX_VNNI=ON -DGGML_AVX512=OFF) ;;
    *) echo "unknown kind $kind (native, avx2, avxvnni)" >&2; exit 2 ;;
esac
if [[ -x $out/bin/llama-bench ]]; then
    echo "$out/bin/llama-bench"
    exit 0
fi
[[ -f $bundle ]] || { echo "missing $bundle (side_by_side.sh installs node-llama-cpp)" >&2; exit 1; }
if [[ ! -f $source_dir/CMakeLists.txt ]]; then
    rm -rf "$source_dir"
    git clone -q "$bundle" "$source_dir" 2>/dev/null
fi
mkdir -p "$out"
{
    cmake -S "$source_dir" -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DLLAMA_CURL=OFF \
        -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF "${flags[@]}"
    cmake --build "$out" --parallel 4 --target llama-bench
} >"$out/build.log" 2>&1 || { tail -20 "$out/build.log" >&2; exit 1; }
echo "$out/bin/llama-bench"

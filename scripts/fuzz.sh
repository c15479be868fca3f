#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, sanitizers) and runs each for a while.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default 30 seconds, every target
# TARGET is a name such as qp_decode (fuzz/<name>_fuzz.cpp). FUZZ_PARALLEL (default 4) targets
# run at a time, one process each. A target reads its seeds from fuzz/corpus/<name>/ and keeps
# what it learns in build/fuzz/corpus/<name>/; fuzz/<name>.dict, if there is one, is its
# dictionary. What a target finds is left in build/fuzz/artifacts/<name>/ (with its log in
# build/fuzz/<name>.log) and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift $(( $# > 0 ? 1 : 0 ))
build=build/fuzz
parallel=${FUZZ_PARALLEL:-4}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSEL_BUILD_FUZZ=ON -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_TOOL=OFF >/dev/null
build_jobs=$(nproc)
(( build_jobs > 8 )) && build_jobs=8
cmake --build "$build" --target fuzzers -j "$build_jobs" >/dev/null

if (( $# > 0 )); then
    targets=("$@")
else
    targets=()
    for source in fuzz/*_fuzz.cpp; do
        name=$(basename "$source" _fuzz.cpp)
        [[ -x $build/fuzz/fuzz_$name ]] && targets+=("$name")
    done
fi

# The targets' scratch directories; one left behind by a target that stopped on a finding
# stays here rather than in /tmp.
export TMPDIR="$PWD/$build/tmp"
mkdir -p "$TMPDIR"

run_one() {
    local name=$1 corpus="$build/corpus/$1" artifacts="$build/artifacts/$1"
    local seeds=() dict=() status=0
    mkdir -p "$corpus" "$artifacts"
    [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
    [[ -f fuzz/$name.dict ]] && dict=("-dict=fuzz/$name.dict")
    "$build/fuzz/fuzz_$name" "$corpus" "${seeds[@]}" "${dict[@]}" \
        -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 >"$build/$name.log" 2>&1 || status=$?
    echo "$status" >"$build/$name.status"
}

for name in "${targets[@]}"; do
    while (( $(jobs -rp | wc -l) >= parallel )); do wait -n || true; done
    run_one "$name" &
done
wait

failed=()
for name in "${targets[@]}"; do
    runs=$(grep -m1 -o 'number_of_executed_units: [0-9]*' "$build/$name.log" | grep -o '[0-9]*$' || true)
    if [[ $(cat "$build/$name.status") == 0 ]]; then
        printf '%-16s ok    %s runs in %ss\n' "$name" "${runs:-?}" "$seconds"
    else
        printf '%-16s FAIL  see %s and %s\n' "$name" "$build/$name.log" "$build/artifacts/$name/"
        failed+=("$name")
    fi
done
(( ${#failed[@]} == 0 )) || { echo "findings in: ${failed[*]}"; exit 1; }
echo "no findings in ${#targets[@]} targets"

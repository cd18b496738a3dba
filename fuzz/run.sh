#!/usr/bin/env bash
# The harnesses (fuzz/fuzz_<name>.cpp: the filters' decoders, the reader's deflate decoder,
# the chunk index read from a file's bytes), built with clang, ASan and UBSan into
# build-fuzz/:
#   fuzz/run.sh fuzz      each harness for FUZZ_SECONDS (default 60) from its seeds; its
#                         working corpus is fuzz/work/<name> (not in git), what it finds lands
#                         in fuzz/crashes/<name>/ (commit it with the fix)
#   fuzz/run.sh regress   every committed seed and saved crash input, once each
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
venv="$(cd "${VENV:-.venv}" && pwd)"
mode="${1:-regress}"
build=build-fuzz
harnesses=(blosc blosc2 bzip2 lzo deflate deflate_filter chunk_btree)
# Out-of-memory counts as a finding.
limits=(-rss_limit_mb=2048 -malloc_limit_mb=2048)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:allocator_may_return_null=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

if [ ! -f "$build/build.ninja" ]; then
  "$venv"/bin/cmake -S fuzz -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DPython3_EXECUTABLE="$venv/bin/python" >/dev/null
fi
"$venv"/bin/cmake --build "$build" -j "${JOBS:-3}" >/dev/null

case "$mode" in
fuzz)
  seconds="${FUZZ_SECONDS:-60}"
  failed=0
  for h in "${harnesses[@]}"; do
    mkdir -p "fuzz/work/$h" "fuzz/crashes/$h"
    log="$build/fuzz_$h.log"
    rc=0
    # -close_fd_mask=2: the filters' own messages on stderr stay out of the log (libFuzzer
    # and the sanitizers keep reporting).
    "$build/fuzz_$h" "fuzz/work/$h" "fuzz/seeds/$h" -max_total_time="$seconds" \
      -artifact_prefix="fuzz/crashes/$h/" -print_final_stats=1 -close_fd_mask=2 \
      "${limits[@]}" >"$log" 2>&1 || rc=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    if [ "$rc" -ne 0 ]; then
      failed=1
      echo "fuzz_$h: FOUND a fault after ${runs:-?} runs ($cov); see $log and fuzz/crashes/$h/"
    else
      echo "fuzz_$h: ${runs:-?} runs in ${seconds}s, $cov, nothing found"
    fi
  done
  exit "$failed"
  ;;
regress)
  passed=0
  failed=0
  for h in "${harnesses[@]}"; do
    inputs=()
    for d in "fuzz/seeds/$h" "fuzz/crashes/$h"; do
      [ -d "$d" ] && while IFS= read -r -d '' f; do inputs+=("$f"); done \
        < <(find "$d" -type f ! -name '.*' -print0 | sort -z)
    done
    [ ${#inputs[@]} -gt 0 ] || continue
    log="$build/regress_$h.log"
    if "$build/fuzz_$h" "${limits[@]}" "${inputs[@]}" >"$log" 2>&1; then
      passed=$((passed + ${#inputs[@]}))
    else
      failed=$((failed + 1))
      echo "fuzz_$h: an input fails again; see $log" >&2
      tail -40 "$log" >&2
    fi
  done
  echo "fuzz-regress: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  ;;
*)
  echo "usage: fuzz/run.sh fuzz|regress" >&2
  exit 2
  ;;
esac

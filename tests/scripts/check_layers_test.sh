#!/usr/bin/env bash
# Cases of scripts/check_layers.sh on a small tree of its own: three files on
# three layers, compiled into objects laid out as a CMake object library lays
# them out, and the check's verdict and lines for each case.
#   check_layers_test.sh CHECK_SCRIPT CXX NM
set -euo pipefail
check=$1 cxx=$2 nm=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/deep" "$work/scripts" "$work/build/CMakeFiles/qxcore_obj.dir/src/deep"

cat > "$work/src/low.cpp" <<'CPP'
int lowValue() { return 1; }
int lowAsksHigh();
int lowAsksHigh() { extern int highValue(); return highValue(); }
CPP
cat > "$work/src/deep/middle.cpp" <<'CPP'
int lowValue();
int middleValue() { return lowValue() + 1; }
CPP
cat > "$work/src/high.cpp" <<'CPP'
int middleValue();
int highValue() { return middleValue() + 1; }
CPP
touch "$work/src/high.h"
for f in low deep/middle high; do
  "$cxx" -c -O1 -o "$work/build/CMakeFiles/qxcore_obj.dir/src/$f.cpp.o" "$work/src/$f.cpp"
done

table() {
  printf 'layer\tlow\tthe bottom\nlayer\tmiddle\tabove it\nlayer\thigh\tthe top\n' > "$work/src/LAYERS.tsv"
  printf '%s\n' "$@" >> "$work/src/LAYERS.tsv"
}
known() { printf '%s\n' "$@" > "$work/scripts/layers-upward-known.tsv"; }
failures=0
# expect RC PATTERN...: the check's exit status and lines its output must hold.
expect() {
  local rc=$1 name=$2; shift 2
  local out status=0
  out=$("$check" --source "$work" --nm "$nm" "$@" 2>&1) || status=$?
  local ok=1
  [ "$status" -eq "$rc" ] || ok=0
  for pattern in "${wanted[@]}"; do
    grep -qF -- "$pattern" <<<"$out" || { ok=0; echo "$name: missing line: $pattern"; }
  done
  if [ "$ok" -eq 0 ]; then
    echo "$name: FAILED (exit $status, wanted $rc); output:"; echo "$out"; failures=$((failures + 1))
  else
    echo "$name: ok"
  fi
}
objects=("$work/build/CMakeFiles/qxcore_obj.dir/src/low.cpp.o"
         "$work/build/CMakeFiles/qxcore_obj.dir/src/deep/middle.cpp.o"
         "$work/build/CMakeFiles/qxcore_obj.dir/src/high.cpp.o")
rows=($'low\tlow' $'deep/middle\tmiddle' $'high\thigh')

table "${rows[@]}"; known '# none'
wanted=("UPWARD: src/low.cpp (low) -> src/high.cpp (high): highValue()"
        "3 calls between files through 3 symbols; 1 symbol called upward, from 1 file: 0 known, to be removed, 1 new"
        "largest circle of files that call each other: 3 files: src/low.cpp src/deep/middle.cpp src/high.cpp"
        "FAILED: 1 call from a lower layer to a higher one")
expect 1 "an upward call fails" "${objects[@]}"

known $'src/low.cpp\tsrc/high.cpp\thighValue()'
wanted=("known, to be removed: src/low.cpp (low) -> src/high.cpp (high): highValue()"
        "1 symbol called upward, from 1 file: 1 known, to be removed, 0 new")
expect 0 "a known upward call passes, reported" "${objects[@]}"
expect 0 "a build folder is read like its objects" "$work/build"

known $'src/low.cpp\tsrc/high.cpp\thighValue()' $'src/deep/middle.cpp\tsrc/high.cpp\thighValue()'
wanted=("note: src/deep/middle.cpp no longer calls src/high.cpp through highValue(): remove the row")
expect 0 "a known call no longer made is noted" "${objects[@]}"

known '# none'
table $'low\tlow' $'deep/middle\tlow' $'high\tlow'
wanted=("0 symbols called upward, from 0 files"
        "largest circle of files that call each other: 3 files")
expect 0 "calls within one layer pass" "${objects[@]}"

table $'low\tlow' $'high\thigh'
wanted=("src/deep/middle.cpp has no layer: add a row \"deep/middle<TAB>layer\" to src/LAYERS.tsv")
expect 1 "a file without a row fails" "${objects[@]}"

table "${rows[@]}" $'gone\tlow'
known $'src/low.cpp\tsrc/high.cpp\thighValue()'
wanted=("src/LAYERS.tsv: gone names no file under src/")
expect 1 "a row that names no file fails" "${objects[@]}"

table $'low\tlow' $'deep/middle\tnowhere' $'high\thigh'
wanted=("deep/middle is on layer nowhere, which no layer row names")
expect 1 "a row on an unknown layer fails" "${objects[@]}"

table "${rows[@]}"
wanted=("high.cpp.o is not built: build the library first")
rm "${objects[2]}"
expect 1 "an object not built fails" "${objects[@]}"
"$cxx" -c -O1 -o "${objects[2]}" "$work/src/high.cpp"

mv "$work/src/high.cpp" "$work/src/high.cc.old"; rm "$work/src/high.h"
table $'low\tlow' $'deep/middle\tmiddle'
wanted=("is left over from src/high.cpp, which is gone; not read")
expect 0 "a build folder's object of a removed file is left out" "$work/build"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }

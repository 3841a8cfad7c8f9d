#!/usr/bin/env bash
# Calls run downward: every call between two files of the library keeps to the
# layers of src/LAYERS.tsv (a file calls its own layer and the layers below).
# Reads the calls from the library's object files (nm), so a call counts
# whether or not an include stands for it. Fails on a call from a lower layer
# to a higher one that scripts/layers-upward-known.tsv does not list, and on a
# source file without a layer; prints the largest set of files that call each
# other in a circle.
#
#   scripts/check_layers.sh BUILD_DIR            the objects of a build folder
#   scripts/check_layers.sh OBJECT.o...          these objects (the test passes the target's)
# Options: --source DIR (the repository; default this script's), --nm PATH,
# --list-upward (print today's upward calls in the format of the known list).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$here")
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --source) source_dir=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ "${#args[@]}" -eq 0 ]; then
  echo "usage: $0 [--source DIR] [--nm PATH] [--list-upward] BUILD_DIR | OBJECT.o..." >&2
  exit 2
fi
exec python3 "$here/check_layers.py" --source "$source_dir" "${args[@]}"

#!/usr/bin/env bash
# Fails when a tracked C++ source (git ls-files '*.cpp' '*.h') drifts from .clang-format:
# clang-format --dry-run -Werror names every line it would change. Assembly is left out, as
# clang-format does not lay it out. With file arguments after the clang-format program, it
# checks those instead (the drift fixture).
set -euo pipefail
clang_format=$1
shift
cd "$(dirname "$0")/../.."
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi
if [ ${#files[@]} -eq 0 ]; then
    echo "check_format: no C++ sources to check" >&2
    exit 1
fi
"$clang_format" --dry-run -Werror "${files[@]}"
echo "check_format: ${#files[@]} files laid out as .clang-format says"

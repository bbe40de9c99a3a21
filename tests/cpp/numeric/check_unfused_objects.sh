#!/bin/sh
# Fails when the object code of the solves, the refinement or the condition estimate holds a fused
# multiply-add instruction: their results are fixed to the bit with every product rounded on its
# own, and the AVX2 units are compiled where such instructions exist.
# Arguments: object files, or lists of them joined by ';' as CMake passes them; those of the solve
# family are picked by name.
set -eu
checked=0
for obj in $(printf '%s\n' "$@" | tr ';' '\n'); do
  case "$(basename "$obj")" in
    solve*.o | refine*.o | condition*.o) ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  if objdump -d --no-show-raw-insn "$obj" | grep -Eq '\bv?f(n)?m(add|sub)(sub|add)?[0-9]{3}'; then
    echo "fused multiply-add found in $obj:" >&2
    objdump -d --no-show-raw-insn "$obj" | grep -E '\bv?f(n)?m(add|sub)(sub|add)?[0-9]{3}' | head >&2
    exit 1
  fi
done
if [ "$checked" -lt 8 ]; then
  echo "expected the solve family's object files, found $checked" >&2
  exit 1
fi
echo "unfused: $checked object files checked"

#!/bin/bash
# Keeps every include of the product's code pointing down its layers:
# platform/ at the bottom, then jobs/ (the engine), daemon/, admin/ (the
# tool's privileged commands), and the programs on top. Tests and their
# fixtures may reach anywhere. Prints each include that points elsewhere
# and fails when there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

declare -A allowed=(
  [platform]=""
  [jobs]="platform"
  [daemon]="platform jobs"
  [admin]="platform jobs daemon"
  [frontend]="platform jobs daemon admin"
  [tool]="platform jobs daemon admin"
  [notify]="platform jobs"
  [uninstaller]="platform daemon"
)

bad=0
for module in "${!allowed[@]}"; do
  while IFS= read -r -d '' file; do
    case "$file" in *_test.cc | *_test_fixture.h | *_test_*.h) continue ;; esac
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%/*}
      [[ $target == "$module" || $target == testsupport ]] && continue
      [[ -n ${allowed[$target]+set} ]] || continue  # not a module of ours
      if [[ " ${allowed[$module]} " != *" $target "* ]]; then
        echo "$file: $line: $module/ may include only from: ${allowed[$module]:-nothing of ours}"
        bad=1
      fi
    done < <(grep -E '^#include "[a-z_]+/' "$file" || true)
  done < <(find "$module" -type f \( -name '*.cc' -o -name '*.h' \) -print0)
done
exit "$bad"

#!/usr/bin/env bash
# Puts an "SPDX-License-Identifier: MIT" line at the top of every tracked source file that
# lacks one: the first line, or the second after a "#!" line. Files that already carry the
# identifier in their first lines are left as they are, so running it again changes nothing.
# Data files (XML configurations, fuzz corpora, symbol lists) keep their exact bytes.
# Usage: add-spdx.sh [--check]   (--check lists the files that lack the line and fails)
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
[ "${1:-}" = "--check" ] && check=true

# The comment form of a file, or nothing for a file that is no source.
comment_for() {
    case $1 in
        *.cpp | *.cc | *.c | *.h | *.hpp) echo "// SPDX-License-Identifier: MIT" ;;
        *.sh | *.bash | *.py | *.cmake | */CMakeLists.txt | CMakeLists.txt) echo "# SPDX-License-Identifier: MIT" ;;
        *.service | *.rules) echo "# SPDX-License-Identifier: MIT" ;;
        *.map) echo "/* SPDX-License-Identifier: MIT */" ;;
        *.[1-8]) echo '.\" SPDX-License-Identifier: MIT' ;;
        *)
            # Scripts without a suffix are known by their "#!" line.
            if [ "$(head -c 2 "$1" | tr -d '\0')" = "#!" ]; then echo "# SPDX-License-Identifier: MIT"; fi
            ;;
    esac
}

missing=0
while IFS= read -r -d '' file; do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    line=$(comment_for "$file")
    [ -n "$line" ] || continue
    head -n 3 "$file" | grep -q "SPDX-License-Identifier:" && continue
    missing=$((missing + 1))
    if $check; then
        echo "no SPDX line: $file"
        continue
    fi
    tmp=$(mktemp "$file.spdx.XXXXXX")
    if [ "$(head -c 2 "$file" | tr -d '\0')" = "#!" ]; then
        { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$tmp"
    else
        { echo "$line"; cat "$file"; } >"$tmp"
    fi
    chmod --reference="$file" "$tmp"
    mv "$tmp" "$file"
    echo "added: $file"
done < <(git ls-files -z)

if $check && [ "$missing" -ne 0 ]; then
    echo "$missing file(s) without an SPDX line"
    exit 1
fi

#!/usr/bin/env bash
# Installs the viewer's browser libraries (Markdown, sanitising, highlighting)
# at the versions pinned in scripts/frontend-libs/package-lock.json and copies
# their browser builds to content/static/vendor/, where the site serves them.
# The viewer shows text plainly when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
src=scripts/frontend-libs
out=content/static/vendor
(cd "$src" && npm ci --no-audit --no-fund --loglevel=error)
mods="$src/node_modules"
rm -rf "$out.new"
mkdir -p "$out.new"
cp "$mods/markdown-it/dist/browser/markdown-it.esm.min.mjs" "$out.new/markdown-it.mjs"
cp "$mods/dompurify/dist/purify.es.mjs" "$out.new/purify.mjs"
cp "$mods/@highlightjs/cdn-assets/es/highlight.min.js" "$out.new/highlight.mjs"
cp "$mods/markdown-it/LICENSE" "$out.new/LICENSE.markdown-it"
cp "$mods/dompurify/LICENSE" "$out.new/LICENSE.dompurify"
cp "$mods/@highlightjs/cdn-assets/LICENSE" "$out.new/LICENSE.highlight.js"
rm -rf "$out"
mv "$out.new" "$out"

#!/usr/bin/env bash
# The package's changelog as dpkg reads it: one entry per release of the page's release history, newest first,
# each with that release's notes, the newest dated when VERSION last changed and every entry older than the one
# above it; the compressed file is the same text.
#   tests/packaging/changelog.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
changelog="$build/packaging/changelog"
history="$src/web/src/releaseHistory.json"
cmp -s "$changelog" <(gzip -dc "$build/packaging/changelog.gz") || fail "changelog.gz is not the changelog"

parsed=$(dpkg-parsechangelog -l "$changelog" --format rfc822 --count 100000)
versions=$(sed -n 's/^Version: //p' <<<"$parsed")
expected=$(node -e 'for (const r of require(process.argv[1]).reverse()) console.log(r.version)' "$history")
[ "$versions" = "$expected" ] || fail "the changelog's versions are not the release history's: $(paste -sd' ' <<<"$versions")"
[ "$(head -1 <<<"$versions")" = "$(tr -d '[:space:]' <"$src/VERSION")" ] || fail "the newest entry is not the running version"

# Notes, entry by entry (a note wrapped on several lines is one note).
node - "$history" "$changelog" <<'EOF'
const { readFileSync } = require('node:fs');
const [history, file] = process.argv.slice(2);
const entries = readFileSync(file, 'utf8').split(/^(?=quillbarrow \()/m);
const releases = JSON.parse(readFileSync(history, 'utf8')).reverse();
releases.forEach((r, i) => {
  const notes = entries[i].split('\n').filter((l) => /^ {2}\* | {4}\S/.test(l))
    .reduce((all, l) => (l.startsWith('  * ') ? [...all, l.slice(4)] : [...all.slice(0, -1), `${all.at(-1)} ${l.trim()}`]), []);
  if (JSON.stringify(notes) !== JSON.stringify(r.notes)) {
    console.error(`FAIL: the notes of ${r.version}: ${JSON.stringify(notes)}`);
    process.exit(1);
  }
});
EOF

times=$(sed -n 's/^Timestamp: //p' <<<"$parsed")
sort -rnc <<<"$times" 2>/dev/null && [ "$(sort -u <<<"$times" | wc -l)" = "$(wc -l <<<"$times")" ] \
  || fail "the entries' dates do not go back in time from the newest: $(paste -sd' ' <<<"$times")"
released=$(git -C "$src" log -1 --format=%ct -- VERSION 2>/dev/null || true)
if [ -n "$released" ]; then
  [ "$(head -1 <<<"$times")" = "$released" ] || fail "the newest entry is not dated when VERSION last changed"
fi
echo "changelog: $(wc -l <<<"$versions") entries, $(head -1 <<<"$versions") to $(tail -1 <<<"$versions")"

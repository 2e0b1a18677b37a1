// Makes the package's release files from the page's release history (web/src/releaseHistory.json), so the
// notes are written once:
//   node release_files.mjs changelog HISTORY VERSION "RFC 2822 DATE" "MAINTAINER"  → the Debian changelog
//   node release_files.mjs metainfo HISTORY VERSION YYYY-MM-DD                      → the metainfo's <releases>
// Only the running version carries a known date (when VERSION last changed): it is the one dated entry, and the
// earlier versions' notes follow inside it.
import { readFileSync } from 'node:fs';

const [kind, historyPath, version, date, maintainer] = process.argv.slice(2);
const history = JSON.parse(readFileSync(historyPath, 'utf8'));
const current = history.find((r) => r.version === version);
if (!current) {
  console.error(`release_files: the release history has no notes for ${version}`);
  process.exit(1);
}
const earlier = history.filter((r) => r !== current).reverse();

// Words wrapped to `width` columns: the first line after `first`, the next ones after `rest`.
function wrap(text, first, rest, width = 80) {
  const lines = [];
  let line = first;
  let empty = true;
  for (const word of text.split(/\s+/)) {
    if (!empty && [...line].length + 1 + [...word].length > width) {
      lines.push(line);
      line = rest + word;
    } else {
      line += (empty ? '' : ' ') + word;
    }
    empty = false;
  }
  lines.push(line);
  return lines.join('\n');
}

const xml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

if (kind === 'changelog') {
  const body = [
    ...current.notes.map((note) => wrap(note, '  * ', '    ')),
    '  * Notes des versions précédentes :',
    ...earlier.flatMap((r) => [`    ${r.version}`, ...r.notes.map((note) => wrap(note, '    - ', '      '))]),
  ];
  process.stdout.write(`quillbarrow (${version}) stable; urgency=medium\n\n${body.join('\n')}\n\n -- ${maintainer}  ${date}\n`);
} else if (kind === 'metainfo') {
  const items = current.notes.map((note) => `          <li>${xml(note)}</li>`).join('\n');
  process.stdout.write(
    `    <release version="${xml(version)}" date="${xml(date)}">\n      <description>\n        <ul>\n${items}\n` +
      '        </ul>\n      </description>\n    </release>',
  );
} else {
  console.error(`release_files: unknown output ${kind}`);
  process.exit(2);
}

// Makes the package's release files from the page's release history (web/src/releaseHistory.json), so the
// notes are written once:
//   node release_files.mjs changelog HISTORY VERSION "RFC 2822 DATE" "MAINTAINER"  → the Debian changelog
//   node release_files.mjs metainfo HISTORY VERSION YYYY-MM-DD                      → the metainfo's <releases>
// The changelog holds one entry per release, newest first. Only the running version has a known date (when VERSION
// last changed): the history records none for the earlier ones, so each of them is dated one second before the
// next, which keeps the entries in order (dpkg and lintian want the newest entry to carry the newest date) without
// claiming a day for them. The metainfo lists the running version, the one release with a date.
import { readFileSync } from 'node:fs';

const [kind, historyPath, version, date, maintainer] = process.argv.slice(2);
const history = JSON.parse(readFileSync(historyPath, 'utf8'));
const current = history.find((r) => r.version === version);
if (!current) {
  console.error(`release_files: the release history has no notes for ${version}`);
  process.exit(1);
}
if (history[history.length - 1] !== current) {
  console.error(`release_files: ${version} is not the last release of the history`);
  process.exit(1);
}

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

// An RFC 2822 date as the Debian changelog writes it, in UTC.
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
function rfc2822(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${DAYS[d.getUTCDay()]}, ${two(d.getUTCDate())} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()} ` +
    `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())} +0000`;
}

if (kind === 'changelog') {
  const released = Date.parse(date);
  if (Number.isNaN(released)) {
    console.error(`release_files: "${date}" is not a date`);
    process.exit(1);
  }
  const entries = history
    .map((r, i) => {
      const back = history.length - 1 - i;
      const when = back === 0 ? date : rfc2822(released - back * 1000);
      const body = r.notes.map((note) => wrap(note, '  * ', '    ')).join('\n');
      return `quillbarrow (${r.version}) stable; urgency=medium\n\n${body}\n\n -- ${maintainer}  ${when}\n`;
    })
    .reverse();
  process.stdout.write(entries.join('\n'));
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

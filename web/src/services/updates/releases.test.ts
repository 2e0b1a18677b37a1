import { describe, expect, it } from 'vitest';
import { compareVersions, releasesBetween, type ReleaseNotes } from './releases';

describe('compareVersions', () => {
  it.each([
    ['1.10.0', '1.9.9', 1],
    ['1.9.9', '1.10.0', -1],
    ['1.5.4', '1.5.4', 0],
    ['1.5.4', '1.5.4.1', -1],
    ['1.5.4.1', '1.5.4', 1],
    ['2.0.0', '1.99.99', 1],
    ['1.5.4-Beta', '1.5.4-beta', 0],
  ])('%s against %s', (left, right, sign) => {
    expect(Math.sign(compareVersions(left, right))).toBe(sign);
  });
});

const r = (version: string, ...notes: string[]): ReleaseNotes => ({ version, notes });
const history = [r('1.3.6', 'a'), r('1.4.0', 'b'), r('1.4.1', 'c'), r('1.5.3', 'd'), r('1.5.4', 'e')];

describe('releasesBetween', () => {
  it.each<[string, ReleaseNotes[], string | null, string, string[]]>([
    ['first start shows only the running version', history, null, '1.5.4', ['1.5.4']],
    ['an empty seen version counts as none', history, '', '1.5.4', ['1.5.4']],
    ['seen 1.4.0 shows everything after it', history, '1.4.0', '1.5.4', ['1.4.1', '1.5.3', '1.5.4']],
    ['seen the running version shows nothing', history, '1.5.4', '1.5.4', []],
    ['seen a later version shows nothing', history, '1.6.0', '1.5.4', []],
    [
      'manifest releases after the running version up to the new one',
      [r('1.5.3'), r('1.5.4'), r('1.5.5'), r('1.6.0'), r('1.7.0')],
      '1.5.4',
      '1.6.0',
      ['1.5.5', '1.6.0'],
    ],
    ['keeps the given order', [r('1.6.0'), r('1.5.5')], '1.5.4', '1.6.0', ['1.6.0', '1.5.5']],
    ['no releases at all', [], '1.4.0', '1.5.4', []],
    ['first start when the history lacks the running version', [r('1.5.3')], null, '1.5.4', []],
  ])('%s', (_name, releases, from, to, expected) => {
    expect(releasesBetween(releases, from, to).map((x) => x.version)).toEqual(expected);
  });
});

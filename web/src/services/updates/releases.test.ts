import { describe, expect, it } from 'vitest';
import { compareVersions, isUpdateManifest, manifestReleases, releasesBetween, type ReleaseNotes } from './releases';
import type { UpdateManifest } from '../../types';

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

describe('manifestReleases', () => {
  it.each<[string, UpdateManifest, string[][]]>([
    [
      'releases after the running version up to the announced one',
      { version: '1.6.0', downloadUrl: 'u', notes: ['ignorée'], releases: [r('1.5.3', 'x'), r('1.5.4', 'y'), r('1.5.5', 'z'), r('1.6.0', 'w')] },
      [['1.5.5', 'z'], ['1.6.0', 'w']],
    ],
    ['notes without releases give one section', { version: '1.6.0', downloadUrl: 'u', notes: ['a', 'b'] }, [['1.6.0', 'a', 'b']]],
    ['empty releases fall back to the notes', { version: '1.6.0', downloadUrl: 'u', notes: ['a'], releases: [] }, [['1.6.0', 'a']]],
    ['neither gives one section without notes', { version: '1.6.0', downloadUrl: 'u' }, [['1.6.0']]],
  ])('%s', (_name, manifest, expected) => {
    expect(manifestReleases(manifest, '1.5.4').map((x) => [x.version, ...x.notes])).toEqual(expected);
  });

  it.each([
    [{ version: '1.6.0', downloadUrl: 'https://x' }, true],
    [{ version: '', downloadUrl: 'https://x' }, false],
    [{ downloadUrl: 'https://x' }, false],
    [{ version: '1.6.0' }, false],
    [null, false],
    ['1.6.0', false],
  ])('isUpdateManifest(%j) is %s', (value, expected) => {
    expect(isUpdateManifest(value)).toBe(expected);
  });
});

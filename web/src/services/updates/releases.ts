// Version comparison and the choice of release notes to show.
import type { ReleaseNotes, UpdateManifest } from '../../types';

export type { ReleaseNotes };

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// Negative when left comes before right, zero when equal, positive after. Runs of digits compare by their
// value (1.10.0 after 1.9.9), letters without regard to case or accents; 1.5.4 comes before 1.5.4.1.
export function compareVersions(left: string, right: string): number {
  return collator.compare(left, right);
}

// The releases, in their order, up to toVersion: without fromVersion only toVersion's own notes, otherwise
// every release after fromVersion.
export function releasesBetween(
  releases: readonly ReleaseNotes[],
  fromVersion: string | null | undefined,
  toVersion: string,
): ReleaseNotes[] {
  const eligible = releases.filter((release) => compareVersions(release.version, toVersion) <= 0);
  if (!fromVersion) return eligible.filter((release) => release.version === toVersion);
  return eligible.filter((release) => compareVersions(release.version, fromVersion) > 0);
}

// A manifest can be offered only with a version and a download address.
export function isUpdateManifest(value: unknown): value is UpdateManifest {
  if (typeof value !== 'object' || value === null) return false;
  const m = value as Record<string, unknown>;
  return typeof m.version === 'string' && m.version !== '' && typeof m.downloadUrl === 'string';
}

// The notes to show for a manifest: with a non-empty `releases`, every release after the running version up to
// the announced one; otherwise one section for the announced version with its `notes`.
export function manifestReleases(manifest: UpdateManifest, runningVersion: string): ReleaseNotes[] {
  if (Array.isArray(manifest.releases) && manifest.releases.length > 0) {
    return releasesBetween(manifest.releases, runningVersion, manifest.version);
  }
  return [{ version: manifest.version, notes: Array.isArray(manifest.notes) ? manifest.notes : [] }];
}

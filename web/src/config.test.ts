import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { APP_CONFIG, buildConfig } from './config';

const repo = resolve(import.meta.dirname, '..', '..');

describe('build constants', () => {
  it('take their defaults when the build sets nothing', () => {
    const c = buildConfig({ VITE_QB_API_URL: '', VITE_QB_APP_NAME: '  ' }, '1.5.4');
    expect(c).toMatchObject({
      name: 'QuillBarrow',
      apiUrl: 'http://localhost:8080/api',
      syncIntervalMs: 30_000,
      updateIntervalMs: 14_400_000,
      maxUploadBytes: 26_214_400,
      maxSourceVideoBytes: 419_430_400,
      maxCoverBytes: 5_242_880,
      updateManifestUrl: 'https://www.quillbarrow.fr/updates/latest.json',
      serviceDomain: 'quillbarrow.fr',
    });
    expect(c.supportedExtensions).toEqual(['mp3', 'wav', 'ogg', 'm4a', 'mp4']);
    expect(Object.keys(c)).toEqual([
      'name', 'version', 'serviceDomain', 'apiUrl', 'updateManifestUrl', 'syncIntervalMs', 'updateIntervalMs', 'maxUploadBytes',
      'maxSourceVideoBytes', 'maxCoverBytes', 'supportedExtensions', 'releaseHistory',
    ]);
  });

  it('read the build settings', () => {
    const c = buildConfig(
      {
        VITE_QB_APP_NAME: 'Board',
        VITE_QB_API_URL: 'https://api.example.org/api',
        VITE_QB_SERVICE_DOMAIN: 'example.org',
        VITE_QB_SYNC_INTERVAL_S: '12',
        VITE_QB_UPLOAD_LIMIT_MIB: '2',
      },
      '9.9.9',
    );
    expect(c).toMatchObject({
      name: 'Board',
      version: '9.9.9',
      apiUrl: 'https://api.example.org/api',
      updateManifestUrl: 'https://www.example.org/updates/latest.json',
      serviceDomain: 'example.org',
      syncIntervalMs: 12_000,
      maxUploadBytes: 2_097_152,
    });
  });

  it('carry the version of the VERSION file, which the native build uses too', () => {
    const version = readFileSync(resolve(repo, 'VERSION'), 'utf8').trim();
    expect(APP_CONFIG.version).toBe(version);
    expect(APP_CONFIG.version).toBe('1.5.4');
    // The native constant is generated from the same file.
    expect(readFileSync(resolve(repo, 'src/build_settings.hpp.in'), 'utf8')).toContain('kVersion = "@QB_VERSION@"');
    const generated = resolve(process.env.QB_BINARY_DIR ?? resolve(repo, 'build'), 'generated/build_settings.hpp');
    if (existsSync(generated)) {
      expect(readFileSync(generated, 'utf8')).toContain(`kVersion = "${version}"`);
    }
  });

  it('end the release history with the running version, in order', () => {
    const versions = APP_CONFIG.releaseHistory.map((r) => r.version);
    expect(versions[0]).toBe('1.2.8');
    expect(versions.at(-1)).toBe(APP_CONFIG.version);
    expect(versions).toHaveLength(24);
    expect(APP_CONFIG.releaseHistory.every((r) => r.notes.length > 0)).toBe(true);
    expect(Object.isFrozen(APP_CONFIG)).toBe(true);
  });
});

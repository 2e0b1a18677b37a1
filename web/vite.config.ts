import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The version has one source of truth, the repository's VERSION file, shared with the native build.
const version = readFileSync(resolve(import.meta.dirname, '..', 'VERSION'), 'utf8').trim();

export default defineConfig({
  plugins: [react()],
  define: {
    __QB_VERSION__: JSON.stringify(version),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // The machine running the suite may be busy building; a slow first module load is not a failure.
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});

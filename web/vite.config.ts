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
    // The machine running the suite may be busy building and testing beside it (CTest runs the suite with two
    // workers among its other jobs): a test that takes 2 s on a quiet machine was seen to pass 30 s with every core
    // busy. The limits only catch a test that hangs; the waits inside the tests have their own bounds.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});

// Builds the media probe page (a plain object: vite itself is resolved from web/node_modules by the caller).
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export default {
  root: dirname(fileURLToPath(import.meta.url)),
  base: './',
  logLevel: 'warn',
  define: { __QB_VERSION__: JSON.stringify('probe') },
  build: {
    outDir: process.env.QB_PROBE_OUT,
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
  },
};

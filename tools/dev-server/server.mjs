#!/usr/bin/env node
// Development REST server: `node tools/dev-server/server.mjs --port 8080 --seed demo`.
// Demo accounts: admin / quillbarrow-admin (administrator), zoe / quillbarrow-zoe, max / quillbarrow-max.
import { parseArgs } from 'node:util';
import { createDevServer } from './lib/app.mjs';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '8080' },
    host: { type: 'string', default: '127.0.0.1' },
    seed: { type: 'string', default: 'demo' },
    quiet: { type: 'boolean', default: false },
  },
});

if (!['demo', 'empty'].includes(values.seed)) {
  console.error(`unknown seed "${values.seed}" (demo or empty)`);
  process.exit(2);
}

const dev = createDevServer({ seed: values.seed, log: !values.quiet });
const port = await dev.listen(Number(values.port), values.host);
console.log(`QuillBarrow development server on http://${values.host}:${port}/api (seed ${values.seed})`);
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => dev.close().then(() => process.exit(0)));

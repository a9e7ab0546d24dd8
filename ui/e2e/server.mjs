// Serves the built page on 127.0.0.1 the way the desktop shell does: unknown paths
// fall back to the entry page, and HTML carries the page's content security policy.
import { createServer } from 'node:http';
import { readFile, readdir } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import { join, extname, relative } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

async function files(dir, root = dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await files(path, root)));
    else out.push('/' + relative(root, path).split('\\').join('/'));
  }
  return out;
}

export async function serve(dist) {
  const table = new Map();
  for (const path of await files(dist)) table.set(path, await readFile(join(dist, path)));
  const digests = [...table.entries()].filter(([p]) => p.endsWith('.js')).map(([, bytes]) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`);
  const policy = [
    "default-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    'connect-src ipc: http://ipc.localhost',
    "img-src 'self' data:",
    `script-src 'self' ${digests.join(' ')}`,
  ].join('; ');
  const violations = [];
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (req.method === 'POST' && path === '/__csp') {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        violations.push(body);
        res.end();
      });
      return;
    }
    if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
    if (path === '' || path === '/') path = '/index.html';
    const found = [path, path + '.html', path + '/index.html', '/index.html'].find((p) => table.has(p));
    const headers = { 'content-type': TYPES[extname(found)] ?? 'application/octet-stream', 'cache-control': 'no-store' };
    if (found.endsWith('.html')) headers['content-security-policy'] = policy;
    res.writeHead(200, headers);
    res.end(table.get(found));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, policy, violations, files: [...table.keys()].sort(), close: () => new Promise((r) => server.close(r)) };
}

// Serves the settings page (app/page/index.html, app/page/main.js) from 127.0.0.1 on port 0.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import path from 'node:path';

export const pageDir = path.resolve('app/page');

// The one line the app's build rewrites when it embeds main.js.
export const DEFAULT_URL_LINE = /^const DEFAULT_URL = "([^"\n]*)";$/m;

export function readPageFile(name) {
  return readFileSync(path.join(pageDir, name), 'utf8');
}

// `defaultUrl` replaces the committed origin the way the app's build does.
export async function startPageServer({ defaultUrl } = {}) {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname;
    let body;
    let type;
    if (name === '/' || name === '/index.html') {
      body = readPageFile('index.html');
      type = 'text/html; charset=utf-8';
    } else if (name === '/main.js') {
      body = readPageFile('main.js');
      if (defaultUrl !== undefined) {
        body = body.replace(DEFAULT_URL_LINE, `const DEFAULT_URL = ${JSON.stringify(defaultUrl)};`);
      }
      type = 'text/javascript; charset=utf-8';
    } else {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/index.html`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// An address on 127.0.0.1 where nothing listens (the port was just released).
export async function deadOrigin() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

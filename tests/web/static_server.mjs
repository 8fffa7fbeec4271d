// A plain static server on 127.0.0.1 for the page's tests: files with
// their type and nothing else in the headers, or with { isolated: true }
// also the two that make the page cross-origin isolated from its first
// load; refuse(true) drops every connection, as a network gone.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
};

const isolation = {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
};

export function serveStatic(root, { isolated = false } = {}) {
  let refusing = false;
  const server = http.createServer((request, response) => {
    if (refusing) {
      request.socket.destroy();
      return;
    }
    const wanted = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    let file = path.join(root, path.normalize(wanted));
    if (!file.startsWith(root)) file = root;
    if (wanted.endsWith('/')) file = path.join(file, 'index.html');
    fs.readFile(file, (error, bytes) => {
      if (error) {
        response.writeHead(404);
        response.end();
        return;
      }
      response.writeHead(200, {
        'Content-Type': types[path.extname(file)] || 'application/octet-stream',
        ...(isolated ? isolation : {}),
      });
      response.end(bytes);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        refuse: async (on) => {
          refusing = on;
          if (on) server.closeAllConnections?.();
        },
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

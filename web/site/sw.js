// Offline: the page's files kept in a cache named after this build when
// the worker installs, every module among them (a worker's first request
// for one may fetch past this worker, as WebKit's do while it starts), and
// served from it first. Only this origin's requests are answered.
//
// Every response it serves says Cross-Origin-Opener-Policy: same-origin
// and Cross-Origin-Embedder-Policy: require-corp, which any static host
// leaves out: from the second load on, the page is cross-origin isolated
// and its workers may share memory, so that a picture runs on several
// threads. (The page has nothing from another origin, which these refuse.)
//
// Files shared to the installed page (its manifest's share target) come
// as a form posted to share: they are kept in a cache of their own, on
// this device, and the page is sent for them with ?shared.
'use strict';

const cacheName = 'bandfocus-@BUILD@';
const sharedCache = 'bandfocus-shared';
const shell = [@SHELL@];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(cacheName).then((cache) => cache.addAll(shell)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  const kept = [cacheName, sharedCache];
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((name) => !kept.includes(name)).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()),
  );
});

async function keepShared(request) {
  const form = await request.formData();
  const cache = await caches.open(sharedCache);
  const stamp = Date.now();
  const files = form.getAll('photos').filter((file) => typeof file !== 'string');
  await Promise.all(files.map((file, i) =>
    cache.put(new URL(`shared/${stamp}-${i}`, self.registration.scope), new Response(file, {
      headers: { 'Content-Type': file.type || 'application/octet-stream', 'X-File-Name': encodeURIComponent(file.name) },
    }))));
  return Response.redirect(new URL('./?shared', self.registration.scope).href, 303);
}

function isolated(response) {
  const headers = new Headers(response.headers);
  headers.set('Cross-Origin-Opener-Policy', 'same-origin');
  headers.set('Cross-Origin-Embedder-Policy', 'require-corp');
  return new Response(response.body, { status: response.status, statusText: response.statusText, headers });
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin) return;
  if (event.request.method === 'POST' && url.href === new URL('share', self.registration.scope).href) {
    event.respondWith(keepShared(event.request));
    return;
  }
  if (event.request.method !== 'GET') return;
  event.respondWith(
    caches.open(cacheName).then((cache) =>
      cache.match(event.request, { ignoreSearch: true }).then(
        (kept) =>
          kept ||
          fetch(event.request).then((response) => {
            if (response.ok) cache.put(event.request, response.clone());
            return response;
          }),
      ),
    ).then(isolated),
  );
});

// The page's icons, drawn at build time: a town's skyline in a sharp band
// between soft bands of sky and ground, the tool's look in a few
// rectangles. Palette PNGs compressed by the little deflate below (runs
// only, fixed codes), so that the bytes are the same whatever zlib the
// machine has.
//
//   node web/icons.mjs SITE_DIR
import fs from 'node:fs';
import path from 'node:path';

// PNG's chunk checksum.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function adler32(bytes) {
  let a = 1;
  let b = 0;
  for (const byte of bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return ((b << 16) | a) >>> 0;
}

// A zlib stream of one fixed-code block: literals, and runs as matches at
// distance 1. Icons are mostly runs, so this is nearly as small as zlib's.
function deflateRuns(data) {
  const out = [0x78, 0x01];
  let bits = 0;
  let count = 0;
  const put = (value, length) => {
    bits |= value << count;
    count += length;
    while (count >= 8) {
      out.push(bits & 0xff);
      bits >>>= 8;
      count -= 8;
    }
  };
  // Huffman codes go most significant bit first.
  const code = (value, length) => {
    let reversed = 0;
    for (let i = 0; i < length; i += 1) reversed |= ((value >> i) & 1) << (length - 1 - i);
    put(reversed, length);
  };
  const symbol = (s) => {
    if (s < 144) code(0x30 + s, 8);
    else if (s < 256) code(0x190 + s - 144, 9);
    else if (s < 280) code(s - 256, 7);
    else code(0xc0 + s - 280, 8);
  };
  const bases = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131,
    163, 195, 227, 258];
  const extras = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
  const match = (length) => {
    let i = bases.length - 1;
    while (bases[i] > length) i -= 1;
    symbol(257 + i);
    put(length - bases[i], extras[i]);
    code(0, 5); // distance 1
  };
  put(1, 1); // the last block
  put(1, 2); // fixed codes
  let i = 0;
  while (i < data.length) {
    let run = 0;
    if (i > 0) while (i + run < data.length && run < 258 && data[i + run] === data[i - 1]) run += 1;
    if (run >= 3) {
      match(run);
      i += run;
    } else {
      symbol(data[i]);
      i += 1;
    }
  }
  symbol(256);
  if (count > 0) out.push(bits & 0xff);
  const check = adler32(data);
  out.push(check >>> 24, (check >>> 16) & 0xff, (check >>> 8) & 0xff, check & 0xff);
  return Buffer.from(out);
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, tail]);
}

function png(size, palette, pixels) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 3, 0, 0, 0], 8); // 8-bit palette
  const rows = Buffer.alloc(size * (size + 1));
  for (let y = 0; y < size; y += 1) {
    rows[y * (size + 1)] = 0;
    pixels.copy(rows, y * (size + 1) + 1, y * size, (y + 1) * size);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('PLTE', Buffer.from(palette.flat())),
    chunk('IDAT', deflateRuns(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Sky fading to the band, then the band, then ground fading away: soft
// steps of colour above and below, sharp houses in the middle. `safe` is
// the share of the side the drawing keeps to (a maskable icon's circle).
function draw(size, safe) {
  const steps = 8;
  const sky = (i) => [0x33 + i * 14, 0x88 + i * 12, 0xdd + i * 4].map((c) => Math.min(255, c));
  const ground = (i) => [0x2a + i * 10, 0x7a + i * 8, 0x3a + i * 6].map((c) => Math.min(255, c));
  const palette = [];
  for (let i = 0; i < steps; i += 1) palette.push(sky(i));
  for (let i = 0; i < steps; i += 1) palette.push(ground(i));
  const band = palette.length;
  palette.push([0xff, 0xf4, 0xd6]); // the sharp band's light
  const walls = [[0xd9, 0x48, 0x3b], [0xf2, 0xa5, 0x1a], [0x1d, 0x5f, 0xa8], [0x3c, 0x3c, 0x46]];
  const wall = palette.length;
  palette.push(...walls);
  const pixels = Buffer.alloc(size * size);
  const top = Math.round(size * 0.38);
  const bottom = Math.round(size * 0.66);
  for (let y = 0; y < size; y += 1) {
    let index;
    if (y < top) index = Math.min(steps - 1, Math.floor((y / top) * steps));
    else if (y >= bottom) index = steps + Math.min(steps - 1, Math.floor(((size - 1 - y) / (size - bottom)) * steps));
    else index = band;
    pixels.fill(index, y * size, (y + 1) * size);
  }
  // Houses standing on the band's floor, within the safe part.
  const left = Math.round((size * (1 - safe)) / 2);
  const span = size - 2 * left;
  const floor = bottom - Math.round(size * 0.04);
  const houses = [[0.1, 0.2, 0.16], [0.32, 0.16, 0.2], [0.52, 0.2, 0.12], [0.76, 0.14, 0.18]];
  houses.forEach(([x, w, h], n) => {
    const x0 = left + Math.round(x * span);
    const x1 = x0 + Math.round(w * span);
    const y0 = floor - Math.round(h * size);
    for (let y = y0; y < floor; y += 1) pixels.fill(wall + n, y * size + x0, y * size + x1);
  });
  return png(size, palette, pixels);
}

const site = process.argv[2];
fs.writeFileSync(path.join(site, 'icon-192.png'), draw(192, 0.9));
fs.writeFileSync(path.join(site, 'icon-512.png'), draw(512, 0.9));
// A maskable icon is cut to a circle of 80% of its side: the houses keep
// inside it.
fs.writeFileSync(path.join(site, 'icon-maskable-512.png'), draw(512, 0.62));

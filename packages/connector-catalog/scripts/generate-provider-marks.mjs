// Writes src/providerMarks.ts: each provider's mark as a PNG data URL, our own monogram (white
// strokes on a rounded square in the provider's colour), drawn here without any font so that the
// output is the same on every machine. Run with `node scripts/generate-provider-marks.mjs`.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 96;
const CORNER_RADIUS = 20;
const MAXIMUM_LETTER_HEIGHT = 44;
const MAXIMUM_MONOGRAM_WIDTH = 64;
const STROKE_WIDTH = 9;
const LETTER_GAP = 0.26;
const SUBSAMPLES = 4;
const NEUTRAL = '#334155';

const MARKS = [
  { key: 'hubspot', letters: 'H', color: '#ff5c35' },
  { key: 'lexware', letters: 'LO', color: NEUTRAL },
  { key: 'microsoft-365', letters: 'M3', color: '#0078d4' },
  { key: 'superchat', letters: 'S', color: '#2878f0' },
  { key: 'webex-calling', letters: 'WC', color: NEUTRAL },
];

// Points of an elliptic arc; angles in degrees, 0 to the right, 90 downwards.
function arc(cx, cy, rx, ry, from, to, steps = 32) {
  const points = [];
  for (let step = 0; step <= steps; step += 1) {
    const angle = ((from + ((to - from) * step) / steps) * Math.PI) / 180;
    points.push([cx + rx * Math.cos(angle), cy + ry * Math.sin(angle)]);
  }
  return points;
}

// Glyphs one unit high: an advance width and stroke polylines.
const GLYPHS = {
  H: { width: 0.62, strokes: [[[0, 0], [0, 1]], [[0.62, 0], [0.62, 1]], [[0, 0.5], [0.62, 0.5]]] },
  L: { width: 0.5, strokes: [[[0, 0], [0, 1], [0.5, 1]]] },
  O: { width: 0.72, strokes: [arc(0.36, 0.5, 0.36, 0.5, 0, 360, 64)] },
  M: { width: 0.8, strokes: [[[0, 1], [0, 0], [0.4, 0.62], [0.8, 0], [0.8, 1]]] },
  3: { width: 0.56, strokes: [arc(0.27, 0.25, 0.27, 0.25, -160, 90), arc(0.27, 0.75, 0.29, 0.25, -90, 160)] },
  S: { width: 0.56, strokes: [arc(0.28, 0.25, 0.28, 0.25, -20, -270), arc(0.28, 0.75, 0.28, 0.25, -90, 160)] },
  C: { width: 0.72, strokes: [arc(0.4, 0.5, 0.4, 0.5, 40, 320, 48)] },
  W: { width: 1, strokes: [[[0, 0], [0.25, 1], [0.5, 0.3], [0.75, 1], [1, 0]]] },
};

function segmentsOf(letters) {
  const glyphs = [...letters].map((letter) => GLYPHS[letter]);
  const units = glyphs.reduce((sum, glyph) => sum + glyph.width, 0) + LETTER_GAP * (glyphs.length - 1);
  const scale = Math.min(MAXIMUM_LETTER_HEIGHT, MAXIMUM_MONOGRAM_WIDTH / units);
  let x = (SIZE - units * scale) / 2;
  const y = (SIZE - scale) / 2;
  const segments = [];
  for (const glyph of glyphs) {
    for (const stroke of glyph.strokes) {
      for (let index = 1; index < stroke.length; index += 1) {
        const [ax, ay] = stroke[index - 1];
        const [bx, by] = stroke[index];
        segments.push([x + ax * scale, y + ay * scale, x + bx * scale, y + by * scale]);
      }
    }
    x += (glyph.width + LETTER_GAP) * scale;
  }
  return segments;
}

function distanceToSegment(px, py, [ax, ay, bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const lengthSquared = dx * dx + dy * dy;
  const t = lengthSquared === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / lengthSquared));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

function insideRoundedSquare(px, py) {
  const cx = Math.min(Math.max(px, CORNER_RADIUS), SIZE - CORNER_RADIUS);
  const cy = Math.min(Math.max(py, CORNER_RADIUS), SIZE - CORNER_RADIUS);
  return Math.hypot(px - cx, py - cy) <= CORNER_RADIUS;
}

function render({ letters, color }) {
  const segments = segmentsOf(letters);
  const [red, green, blue] = [1, 3, 5].map((offset) => parseInt(color.slice(offset, offset + 2), 16));
  const rows = [];
  for (let row = 0; row < SIZE; row += 1) {
    const line = [0];
    for (let column = 0; column < SIZE; column += 1) {
      let square = 0;
      let ink = 0;
      for (let sy = 0; sy < SUBSAMPLES; sy += 1) {
        for (let sx = 0; sx < SUBSAMPLES; sx += 1) {
          const px = column + (sx + 0.5) / SUBSAMPLES;
          const py = row + (sy + 0.5) / SUBSAMPLES;
          if (!insideRoundedSquare(px, py)) continue;
          square += 1;
          if (segments.some((segment) => distanceToSegment(px, py, segment) <= STROKE_WIDTH / 2)) ink += 1;
        }
      }
      const samples = SUBSAMPLES * SUBSAMPLES;
      const inkShare = square === 0 ? 0 : ink / square;
      const mix = (channel) => Math.round(channel + (255 - channel) * inkShare);
      line.push(mix(red), mix(green), mix(blue), Math.round((255 * square) / samples));
    }
    rows.push(...line);
  }
  return Buffer.from(rows);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, byte) => {
  let value = byte;
  for (let bit = 0; bit < 8; bit += 1) value = value & 1 ? 0xedb88320 ^ (value >>> 1) : value >>> 1;
  return value >>> 0;
});

function crc32(bytes) {
  let value = 0xffffffff;
  for (const byte of bytes) value = CRC_TABLE[(value ^ byte) & 0xff] ^ (value >>> 8);
  return (value ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

function png(pixels) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIZE, 0);
  header.writeUInt32BE(SIZE, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(pixels, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const lines = MARKS.map(({ key, ...mark }) => `  '${key}': 'data:image/png;base64,${png(render(mark)).toString('base64')}',`);
const source = `// Generated by scripts/generate-provider-marks.mjs; do not edit. Our own monograms in the
// providers' colours (${SIZE} x ${SIZE} PNG), never the vendors' logos.
export const providerMarks = {
${lines.join('\n')}
} as const;
`;
writeFileSync(new URL('../src/providerMarks.ts', import.meta.url), source);

// Renders dist/favicon.svg into dist/apple-touch-icon.png (180 px, on the brand
// colour's white tile) and dist/favicon.ico (16, 32 and 48 px PNG images) with
// headless Chromium. Run it after changing the icon: node make-icons.js
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const DIST = path.resolve(__dirname, '../dist');

async function render(page, svg, size, background) {
  await page.setViewportSize({ width: size, height: size });
  const pad = background ? Math.round(size * 0.12) : 0;
  await page.setContent(
    `<html><body style="margin:0;background:${background || 'transparent'}"><img src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}" style="display:block;margin:${pad}px;width:${size - 2 * pad}px;height:${size - 2 * pad}px"></body></html>`,
  );
  return page.screenshot({ omitBackground: !background, clip: { x: 0, y: 0, width: size, height: size } });
}

function ico(pngs) {
  const head = Buffer.alloc(6 + 16 * pngs.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(pngs.length, 4);
  let offset = head.length;
  pngs.forEach(([size, data], i) => {
    const e = 6 + 16 * i;
    head.writeUInt8(size >= 256 ? 0 : size, e);
    head.writeUInt8(size >= 256 ? 0 : size, e + 1);
    head.writeUInt8(0, e + 2);
    head.writeUInt8(0, e + 3);
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head].concat(pngs.map((p) => p[1])));
}

(async () => {
  const svg = fs.readFileSync(path.join(DIST, 'favicon.svg'), 'utf8');
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  const page = await browser.newPage();
  fs.writeFileSync(path.join(DIST, 'apple-touch-icon.png'), await render(page, svg, 180, '#ffffff'));
  const sizes = [16, 32, 48];
  const pngs = [];
  for (const s of sizes) pngs.push([s, await render(page, svg, s)]);
  fs.writeFileSync(path.join(DIST, 'favicon.ico'), ico(pngs));
  await browser.close();
})();

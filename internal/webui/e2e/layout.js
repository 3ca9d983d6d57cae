// Layout measures shared by the browser tests: how wide a page is, whether each
// time box shows its whole value, where the page heading lies, and screenshots.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// Screenshots go under the build tree when CTest names a folder, else beside the tests.
const SHOTS = process.env.VELQOR_SCREENSHOTS || path.resolve(__dirname, 'screenshots');

async function shot(page, name, fullPage) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: !!fullPage });
}

// The page's width and, when it is wider than the window, the innermost elements that
// stick out of it (outside any box that scrolls or clips them), to name in a failure.
function width(page) {
  return page.evaluate(() => {
    const w = window.innerWidth;
    const out = { width: document.documentElement.scrollWidth, culprits: [] };
    if (out.width <= w) return out;
    const clipped = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        if (getComputedStyle(p).overflowX !== 'visible') return true;
      }
      return false;
    };
    const name = (el) => el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
    for (const el of document.body.querySelectorAll('*')) {
      if (el.getBoundingClientRect().right <= w + 0.5 || clipped(el)) continue;
      if ([...el.children].some((c) => c.getBoundingClientRect().right > w + 0.5)) continue;
      out.culprits.push(name(el) + ' "' + (el.textContent || '').trim().slice(0, 40) + '"');
      if (out.culprits.length === 5) break;
    }
    return out;
  });
}

// Every time box of the page with the width its text needs (scrollWidth) and the
// width it has (clientWidth). A text box holding a time measures itself; the text of
// an <input type=time> lives in the browser's own inner field, which only the
// DevTools protocol reaches.
async function timeBoxes(page) {
  const boxes = await page.evaluate(() =>
    [...document.querySelectorAll('input[type=text]')]
      .filter((e) => /^\d{1,2}:\d\d$/.test(e.value) && e.offsetParent)
      .map((e) => ({ label: e.getAttribute('aria-label') || e.value, scrollWidth: e.scrollWidth, clientWidth: e.clientWidth })),
  );
  if (!(await page.$('input[type=time]'))) return boxes;
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
    const found = [];
    const attrs = (n) => {
      const a = {};
      for (let i = 0; n.attributes && i < n.attributes.length; i += 2) a[n.attributes[i]] = n.attributes[i + 1];
      return a;
    };
    const walk = (n, host) => {
      const a = attrs(n);
      if (n.nodeName === 'INPUT' && a.type === 'time') host = a['aria-label'] || 'time box';
      if (host && a.pseudo === '-webkit-datetime-edit') found.push({ id: n.backendNodeId, label: host });
      for (const c of n.children || []) walk(c, host);
      for (const c of n.shadowRoots || []) walk(c, host);
    };
    walk(root, '');
    for (const f of found) {
      const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: f.id });
      const { result } = await cdp.send('Runtime.callFunctionOn', {
        objectId: object.objectId,
        functionDeclaration: 'function () { return [this.scrollWidth, this.clientWidth, this.textContent]; }',
        returnByValue: true,
      });
      const [scrollWidth, clientWidth, text] = result.value;
      if (clientWidth > 0) boxes.push({ label: f.label + ' "' + text + '"', scrollWidth, clientWidth });
    }
  } finally {
    await cdp.detach();
  }
  return boxes;
}

// Where the page's level-one heading lies, and how tall the navigation bar above it is.
function heading(page) {
  return page.evaluate(() => {
    const h1 = document.querySelector('main h1').getBoundingClientRect();
    const side = document.querySelector('aside.side').getBoundingClientRect();
    return { top: h1.top + window.scrollY, bottom: h1.bottom + window.scrollY, bar: side.height, screen: window.innerHeight };
  });
}

module.exports = { SHOTS, shot, width, timeBoxes, heading };

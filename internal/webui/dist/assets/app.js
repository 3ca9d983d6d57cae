// Velqor dashboard: a single-page application served by the Velqor service on the
// loopback interface. Plain JavaScript, no outside code: a tiny view layer, the API
// calling layer, the shell (session, restart detection, theme) and every page.
'use strict';

// ---------------------------------------------------------------------------
// View layer: h() builds a light description of the page, patch() brings the real
// document in line with it, keeping elements in place so typing and focus survive
// a redraw. Children are matched by position, so a child left out (null, false) keeps
// its place as an empty text: a notice that comes or goes, or a line shown only in
// some states, never moves the elements after it, which would make new ones of them
// and lose the focus, the caret or the file chosen in them.

const SVG_NS = 'http://www.w3.org/2000/svg';

function flat(children, out) {
  for (const c of children) {
    if (c === null || c === undefined || c === false || c === true) out.push('');
    else if (Array.isArray(c)) flat(c, out);
    else if (typeof c === 'object') out.push(c);
    else out.push(String(c));
  }
  return out;
}

function h(tag, props, ...children) {
  if (props === null || props === undefined) {
    props = {};
  } else if (typeof props !== 'object' || Array.isArray(props) || props.tag) {
    children.unshift(props);
    props = {};
  }
  return { tag, props, children: flat(children, []), key: props.key };
}

function svg(tag, props, ...children) {
  const v = h(tag, props, ...children);
  v.svg = true;
  for (const c of v.children) if (typeof c === 'object') c.svg = true;
  return v;
}

const PROP_KEYS = new Set(['value', 'checked', 'disabled', 'selected', 'indeterminate']);

function setProps(el, oldP, newP, isSvg) {
  for (const k in oldP) {
    if (k in newP || k === 'key' || k === 'hook') continue;
    if (k.startsWith('on')) el[k] = null;
    else if (PROP_KEYS.has(k)) el[k] = k === 'value' ? '' : false;
    else el.removeAttribute(k === 'className' ? 'class' : k);
  }
  for (const k in newP) {
    const v = newP[k];
    if (k === 'key' || k === 'hook') continue;
    if (k.startsWith('on')) {
      el[k] = v || null;
    } else if (PROP_KEYS.has(k) && !isSvg) {
      if (k === 'value') {
        const s = v === null || v === undefined ? '' : String(v);
        if (el.value !== s) el.value = s;
      } else if (el[k] !== !!v) el[k] = !!v;
    } else {
      const name = k === 'className' ? 'class' : k;
      if (v === false || v === null || v === undefined) el.removeAttribute(name);
      else {
        const s = v === true ? '' : String(v);
        if (el.getAttribute(name) !== s) el.setAttribute(name, s);
      }
    }
  }
}

function createEl(v) {
  if (typeof v === 'string') return document.createTextNode(v);
  const el = v.svg ? document.createElementNS(SVG_NS, v.tag) : document.createElement(v.tag);
  for (const c of v.children) el.appendChild(createEl(c));
  setProps(el, {}, v.props, v.svg);
  if (v.props.hook) v.props.hook(el);
  return el;
}

function patchChildren(el, oldCh, newCh) {
  const n = Math.max(oldCh.length, newCh.length);
  for (let i = 0; i < n; i++) {
    if (i >= newCh.length) {
      el.removeChild(el.childNodes[newCh.length]);
    } else if (i >= oldCh.length) {
      el.appendChild(createEl(newCh[i]));
    } else {
      patchNode(el, el.childNodes[i], oldCh[i], newCh[i]);
    }
  }
}

function patchNode(parent, dom, o, n) {
  if (typeof o === 'string' && typeof n === 'string') {
    if (o !== n) dom.nodeValue = n;
    return;
  }
  if (typeof o !== typeof n || o.tag !== n.tag || o.key !== n.key || o.svg !== n.svg) {
    parent.replaceChild(createEl(n), dom);
    return;
  }
  patchChildren(dom, o.children, n.children);
  setProps(dom, o.props, n.props, n.svg);
  if (n.props.hook) n.props.hook(dom);
}

let rootEl = null;
let rootTree = null;
let redrawQueued = false;

function redraw() {
  if (redrawQueued) return;
  redrawQueued = true;
  queueMicrotask(() => {
    redrawQueued = false;
    const tree = h('div', { id: 'app' }, renderApp());
    if (!rootTree) {
      rootEl.textContent = '';
      rootEl.appendChild(createEl(tree));
    } else {
      patchNode(rootEl, rootEl.firstChild, rootTree, tree);
    }
    rootTree = tree;
  });
}

// ---------------------------------------------------------------------------
// API calling layer.

class ApiError extends Error {
  constructor(status, message, code) {
    super(message);
    this.status = status;
    this.code = code || '';
  }
}

const UNREACHABLE = 'Cannot reach the Velqor service. Check that it is running.';

async function request(method, path, body, contentType, download) {
  const headers = {};
  if (method !== 'GET') headers['X-VQ-UI'] = '1';
  if (contentType) headers['Content-Type'] = contentType;
  let res;
  try {
    res = await fetch(path, { method, headers, body, credentials: 'same-origin' });
  } catch (e) {
    onUnreachable();
    throw new ApiError(0, UNREACHABLE);
  }
  let data = null;
  if (download && res.ok) {
    return await res.blob();
  }
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : null;
  } catch (e) {
    data = null;
  }
  if (res.status === 401) onSessionEnded();
  if (res.status < 200 || res.status > 299) {
    const msg = data && typeof data.message === 'string' && data.message ? data.message : 'The request failed (' + res.status + ')';
    const code = data && typeof data.code === 'string' ? data.code : '';
    throw new ApiError(res.status, msg, code);
  }
  return data;
}

const api = {
  json(method, path, body) {
    return body === undefined
      ? request(method, path, undefined, '')
      : request(method, path, JSON.stringify(body), 'application/json');
  },
  raw(method, path, body, contentType) {
    return request(method, path, body, contentType || '');
  },
  download(method, path) {
    return request(method, path, undefined, '', true);
  },
};

// 128 random bits as hex: the key of one campaign start.
function newStartKey() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

function errText(e) {
  return e instanceof Error && e.message ? e.message : 'Something went wrong';
}

function qs(params) {
  const u = new URLSearchParams();
  for (const k in params) if (params[k] !== undefined && params[k] !== null) u.set(k, params[k]);
  const s = u.toString();
  return s ? '?' + s : '';
}

const seg = (s) => encodeURIComponent(String(s));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function saveBlob(blob, name, releaseMs) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), releaseMs);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e2) {
      ok = false;
    }
    ta.remove();
    return ok;
  }
}

// ---------------------------------------------------------------------------
// Shared formats and widgets.

const STATE_LABELS = {
  connected: ['Connected', 'ok'],
  pairing: ['Waiting for scan', 'warn'],
  disconnected: ['Reconnecting', 'warn'],
  unlinked: ['Not linked', 'muted'],
  banned_suspected: ['Restricted by WhatsApp', 'bad'],
  queued: ['Waiting', 'muted'],
  scheduled: ['Retrying', 'warn'],
  sending: ['Sending', 'warn'],
  sent: ['Sent', 'ok'],
  delivered: ['Delivered', 'ok'],
  read: ['Read', 'ok'],
  failed_final: ['Failed', 'bad'],
  blocked: ['On hold', 'warn'],
  cancelled: ['Cancelled', 'muted'],
  removed: ['Removed', 'muted'],
};

function stateLabel(v) {
  return STATE_LABELS[v] ? STATE_LABELS[v][0] : String(v ?? '');
}

function badge(tone, text) {
  return h('span', { className: 'badge tone-' + tone }, text);
}

// A badge that holds a sentence rather than a word: it wraps within its card.
function lineBadge(tone, text) {
  return h('span', { className: 'badge line tone-' + tone }, text);
}

function stateBadge(v) {
  const e = STATE_LABELS[v];
  return e ? badge(e[1], e[0]) : badge('muted', String(v ?? ''));
}

// What the service knows of a number beyond its stored state (GET /api/status and /api/profiles).
const CONDITION_LABELS = {
  replaced: ['In use elsewhere', 'bad'],
  connection_lost: ['Connection lost', 'warn'],
};

function linkBadge(p) {
  const c = CONDITION_LABELS[p.condition];
  return c ? badge(c[1], c[0]) : stateBadge(p.state);
}

function parseTime(v) {
  if (!v) return null;
  const d = new Date(v);
  return isNaN(d.getTime()) ? null : d;
}

// Formatters are made once, on first use: making one costs far more than using it.
function formatter(make) {
  let f = null;
  return (x) => (f || (f = make())).format(x);
}
const dateTimeFmt = formatter(() => new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }));
const dateTimeSecFmt = formatter(() => new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', second: '2-digit' }));
const clockFmt = formatter(() => new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' }));
const numberFmt = formatter(() => new Intl.NumberFormat());

function fmtTime(v) {
  const d = parseTime(v);
  return d ? dateTimeFmt(d) : '';
}

function fmtTimeSec(v) {
  const d = parseTime(v);
  return d ? dateTimeSecFmt(d) : '';
}

function fmtClock(v) {
  const d = parseTime(v);
  return d ? clockFmt(d) : '';
}

// A time of day kept as "21:00", written as the browser writes times (as its time
// fields show them, "09:00 PM" in the US); anything else as it is.
function fmtHHMM(v) {
  const m = /^([01]?[0-9]|2[0-3]):([0-5][0-9])$/.exec(String(v ?? ''));
  return m ? clockFmt(new Date(2000, 0, 1, Number(m[1]), Number(m[2]))) : String(v ?? '');
}

const fmtPhone = (p) => (p ? '+' + p : '');
const fmtNum = (n) => numberFmt(Number(n) || 0);
const count = (n, one, many) => fmtNum(n) + ' ' + (Number(n) === 1 ? one : many);

function fmtSize(n) {
  n = Number(n) || 0;
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n >= 1024) return Math.max(1, Math.round(n / 1024)) + ' KB';
  return n + ' bytes';
}

const link = (page, text) => h('a', { href: '#/' + page }, text);

function pageHead(title, line, ...extra) {
  return h('header', { className: 'page-head' }, h('div', null, h('h1', null, title), line ? h('p', { className: 'muted' }, line) : null), extra.length ? h('div', { className: 'actions' }, extra) : null);
}

function card(title, actions, ...body) {
  return h(
    'section',
    { className: 'card' },
    title || (actions && actions.length)
      ? h('div', { className: 'card-head' }, title ? h('h2', null, title) : h('span'), actions && actions.length ? h('div', { className: 'actions' }, actions) : null)
      : null,
    body,
  );
}

function notice(tone, ...content) {
  return h('div', { className: 'notice tone-' + tone, role: tone === 'bad' ? 'alert' : 'status' }, content);
}

function figures(list) {
  return h(
    'div',
    { className: 'figs' },
    list.map(([n, cap]) => h('div', { className: 'fig' }, h('div', { className: 'fig-n' }, n), h('div', { className: 'fig-cap muted' }, cap))),
  );
}

function table(headers, rows, props) {
  return h(
    'div',
    { className: 'table-wrap' },
    h('table', props || null, h('thead', null, h('tr', null, headers.map((t) => h('th', null, t)))), h('tbody', null, rows)),
  );
}

// A wide table that turns into one block per row on a phone: each cell carries its
// column's name for the narrow layout, and its content sits in one box so the name
// and the content form two columns there.
function stackTable(headers, rows) {
  for (const tr of flat([rows], [])) {
    if (typeof tr !== 'object' || tr.tag !== 'tr') continue;
    let i = -1;
    tr.children.forEach((td) => {
      if (typeof td !== 'object' || td.tag !== 'td') return;
      i++;
      if (td.children.every((c) => c === '')) {
        td.children = []; // an empty cell takes no line of its own on a phone
        return;
      }
      if (td.props['data-label'] === undefined) td.props['data-label'] = headers[i] || '';
      td.children = [h('div', { className: 'cell' }, td.children)];
    });
  }
  return table(headers, rows, { className: 'stack' });
}

const placeholder = (text) => h('p', { className: 'placeholder muted' }, text);
const loading = () => placeholder('Loading…');

function btn(text, onclick, opts) {
  opts = opts || {};
  const cls = ['btn'];
  if (opts.primary) cls.push('primary');
  if (opts.danger) cls.push('danger');
  if (opts.small) cls.push('small');
  return h('button', { type: 'button', className: cls.join(' '), onclick, disabled: !!opts.disabled, title: opts.title || null, 'aria-label': opts.label || null }, text);
}

function field(label, control, help) {
  return h('label', { className: 'field' }, h('span', { className: 'field-label' }, label), control, help ? h('span', { className: 'help muted' }, help) : null);
}

function checkbox(checked, onchange, text, extra) {
  return h('label', { className: 'check' }, h('input', Object.assign({ type: 'checkbox', checked, onchange: (e) => onchange(e.target.checked) }, extra || {})), text);
}

// ---------------------------------------------------------------------------
// Pages share one base: a notice at the top, pollers that live while the page is
// shown, and a redraw after every state change.

class Page {
  constructor() {
    this.pollers = [];
    this.notice = null;
    this.noticeTimer = null;
    this.alive = true;
    this.cleanups = [];
  }
  mount() {}
  unmount() {
    this.alive = false;
    for (const p of this.pollers) p.stop();
    clearTimeout(this.noticeTimer);
    for (const f of this.cleanups) f();
  }
  notify(tone, text) {
    if (!this.alive) return;
    clearTimeout(this.noticeTimer);
    this.notice = { tone, text };
    this.noticeTimer = setTimeout(() => {
      this.notice = null;
      redraw();
    }, tone === 'ok' ? 4000 : 9000);
    redraw();
  }
  renderNotice() {
    return this.notice ? notice(this.notice.tone, this.notice.text) : null;
  }
  // A poller runs its task at once and then every ms milliseconds while the page is
  // shown; a tick is skipped while the tab is hidden. The task is looked up at each
  // tick so it always runs the page's latest code and state.
  poller(ms, task, start) {
    const page = this;
    const p = {
      timer: null,
      running: false,
      start() {
        if (p.running || !page.alive) return;
        p.running = true;
        task();
        p.timer = setInterval(() => {
          if (!document.hidden) task();
        }, ms);
      },
      stop() {
        p.running = false;
        clearInterval(p.timer);
        p.timer = null;
      },
    };
    this.pollers.push(p);
    if (start !== false) p.start();
    return p;
  }
  set(patch) {
    Object.assign(this, patch);
    redraw();
  }
}

// ---------------------------------------------------------------------------
// QR code encoder: byte mode, error-correction level L, versions 1 to 40, the mask
// with the lowest penalty. Returns a square array of booleans (true = dark).

const QR = (() => {
  const ECC_L = [-1, 7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28, 28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30];
  const BLOCKS_L = [-1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8, 8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25];

  function rawModules(ver) {
    let result = (16 * ver + 128) * ver + 64;
    if (ver >= 2) {
      const n = Math.floor(ver / 7) + 2;
      result -= (25 * n - 10) * n - 55;
      if (ver >= 7) result -= 36;
    }
    return result;
  }
  const dataCodewords = (ver) => Math.floor(rawModules(ver) / 8) - ECC_L[ver] * BLOCKS_L[ver];

  function gfMul(x, y) {
    let z = 0;
    for (let i = 7; i >= 0; i--) {
      z = (z << 1) ^ ((z >>> 7) * 0x11d);
      z ^= ((y >>> i) & 1) * x;
    }
    return z & 0xff;
  }
  function rsDivisor(degree) {
    const result = new Array(degree).fill(0);
    result[degree - 1] = 1;
    let root = 1;
    for (let i = 0; i < degree; i++) {
      for (let j = 0; j < result.length; j++) {
        result[j] = gfMul(result[j], root);
        if (j + 1 < result.length) result[j] ^= result[j + 1];
      }
      root = gfMul(root, 0x02);
    }
    return result;
  }
  function rsRemainder(data, divisor) {
    const result = divisor.map(() => 0);
    for (const b of data) {
      const factor = b ^ result.shift();
      result.push(0);
      divisor.forEach((coef, i) => (result[i] ^= gfMul(coef, factor)));
    }
    return result;
  }

  function encode(text) {
    const bytes = Array.from(new TextEncoder().encode(text));
    let ver = 1;
    for (; ver <= 40; ver++) {
      const ccBits = ver <= 9 ? 8 : 16;
      if (4 + ccBits + bytes.length * 8 <= dataCodewords(ver) * 8) break;
    }
    if (ver > 40) throw new Error('Text too long for a QR code');
    const bits = [];
    const put = (val, len) => {
      for (let i = len - 1; i >= 0; i--) bits.push((val >>> i) & 1);
    };
    put(4, 4);
    put(bytes.length, ver <= 9 ? 8 : 16);
    for (const b of bytes) put(b, 8);
    const capacity = dataCodewords(ver) * 8;
    put(0, Math.min(4, capacity - bits.length));
    put(0, (8 - (bits.length % 8)) % 8);
    for (let pad = 0xec; bits.length < capacity; pad ^= 0xec ^ 0x11) put(pad, 8);
    const data = [];
    for (let i = 0; i < bits.length; i += 8) {
      let b = 0;
      for (let j = 0; j < 8; j++) b = (b << 1) | bits[i + j];
      data.push(b);
    }
    // Split into blocks, add error correction, interleave.
    const numBlocks = BLOCKS_L[ver];
    const eccLen = ECC_L[ver];
    const rawCodewords = Math.floor(rawModules(ver) / 8);
    const numShort = numBlocks - (rawCodewords % numBlocks);
    const shortLen = Math.floor(rawCodewords / numBlocks);
    const div = rsDivisor(eccLen);
    const blocks = [];
    for (let i = 0, k = 0; i < numBlocks; i++) {
      const dat = data.slice(k, k + shortLen - eccLen + (i < numShort ? 0 : 1));
      k += dat.length;
      const ecc = rsRemainder(dat, div);
      if (i < numShort) dat.push(0);
      blocks.push(dat.concat(ecc));
    }
    const all = [];
    for (let i = 0; i < blocks[0].length; i++) {
      blocks.forEach((blk, j) => {
        if (i !== shortLen - eccLen || j >= numShort) all.push(blk[i]);
      });
    }
    return draw(ver, all);
  }

  function draw(ver, codewords) {
    const size = ver * 4 + 17;
    const mod = [];
    const fn = [];
    for (let i = 0; i < size; i++) {
      mod.push(new Array(size).fill(false));
      fn.push(new Array(size).fill(false));
    }
    const set = (x, y, dark) => {
      mod[y][x] = dark;
      fn[y][x] = true;
    };
    for (let i = 0; i < size; i++) {
      set(6, i, i % 2 === 0);
      set(i, 6, i % 2 === 0);
    }
    const finder = (x, y) => {
      for (let dy = -4; dy <= 4; dy++)
        for (let dx = -4; dx <= 4; dx++) {
          const d = Math.max(Math.abs(dx), Math.abs(dy));
          const xx = x + dx, yy = y + dy;
          if (xx >= 0 && xx < size && yy >= 0 && yy < size) set(xx, yy, d !== 2 && d !== 4);
        }
    };
    finder(3, 3);
    finder(size - 4, 3);
    finder(3, size - 4);
    // Alignment patterns.
    let align = [];
    if (ver > 1) {
      const n = Math.floor(ver / 7) + 2;
      const step = ver === 32 ? 26 : Math.ceil((ver * 4 + 4) / (n * 2 - 2)) * 2;
      align = [6];
      for (let pos = size - 7; align.length < n; pos -= step) align.splice(1, 0, pos);
    }
    const na = align.length;
    for (let i = 0; i < na; i++)
      for (let j = 0; j < na; j++) {
        if ((i === 0 && j === 0) || (i === 0 && j === na - 1) || (i === na - 1 && j === 0)) continue;
        for (let dy = -2; dy <= 2; dy++)
          for (let dx = -2; dx <= 2; dx++) set(align[i] + dx, align[j] + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
      }
    const formatBits = (mask) => {
      const data = (1 << 3) | mask; // level L = 01
      let rem = data;
      for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
      return ((data << 10) | rem) ^ 0x5412;
    };
    const drawFormat = (mask) => {
      const bits = formatBits(mask);
      const bit = (i) => ((bits >>> i) & 1) !== 0;
      for (let i = 0; i <= 5; i++) set(8, i, bit(i));
      set(8, 7, bit(6));
      set(8, 8, bit(7));
      set(7, 8, bit(8));
      for (let i = 9; i < 15; i++) set(14 - i, 8, bit(i));
      for (let i = 0; i < 8; i++) set(size - 1 - i, 8, bit(i));
      for (let i = 8; i < 15; i++) set(8, size - 15 + i, bit(i));
      set(8, size - 8, true);
    };
    drawFormat(0);
    if (ver >= 7) {
      let rem = ver;
      for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
      const bits = (ver << 12) | rem;
      for (let i = 0; i < 18; i++) {
        const b = ((bits >>> i) & 1) !== 0;
        const a = size - 11 + (i % 3), c = Math.floor(i / 3);
        set(a, c, b);
        set(c, a, b);
      }
    }
    // Data in the zig-zag order.
    let i = 0;
    for (let right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      for (let vert = 0; vert < size; vert++)
        for (let j = 0; j < 2; j++) {
          const x = right - j;
          const upward = ((right + 1) & 2) === 0;
          const y = upward ? size - 1 - vert : vert;
          if (!fn[y][x] && i < codewords.length * 8) {
            mod[y][x] = ((codewords[i >>> 3] >>> (7 - (i & 7))) & 1) !== 0;
            i++;
          }
        }
    }
    const applyMask = (m) => {
      for (let y = 0; y < size; y++)
        for (let x = 0; x < size; x++) {
          let inv;
          switch (m) {
            case 0: inv = (x + y) % 2 === 0; break;
            case 1: inv = y % 2 === 0; break;
            case 2: inv = x % 3 === 0; break;
            case 3: inv = (x + y) % 3 === 0; break;
            case 4: inv = (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0; break;
            case 5: inv = ((x * y) % 2) + ((x * y) % 3) === 0; break;
            case 6: inv = (((x * y) % 2) + ((x * y) % 3)) % 2 === 0; break;
            default: inv = (((x + y) % 2) + ((x * y) % 3)) % 2 === 0;
          }
          if (!fn[y][x] && inv) mod[y][x] = !mod[y][x];
        }
    };
    let best = 0, bestPenalty = Infinity;
    for (let m = 0; m < 8; m++) {
      applyMask(m);
      drawFormat(m);
      const p = penalty(mod, size);
      if (p < bestPenalty) {
        bestPenalty = p;
        best = m;
      }
      applyMask(m);
    }
    applyMask(best);
    drawFormat(best);
    return mod;
  }

  function penalty(mod, size) {
    let result = 0;
    const lineScore = (get) => {
      let s = 0;
      for (let a = 0; a < size; a++) {
        let run = 1;
        for (let b = 1; b <= size; b++) {
          if (b < size && get(a, b) === get(a, b - 1)) run++;
          else {
            if (run >= 5) s += run - 2;
            run = 1;
          }
        }
        // Finder-like patterns 1:1:3:1:1 with four light modules on either side.
        for (let b = 0; b + 6 < size; b++) {
          if (get(a, b) && !get(a, b + 1) && get(a, b + 2) && get(a, b + 3) && get(a, b + 4) && !get(a, b + 5) && get(a, b + 6)) {
            let before = true, after = true;
            for (let k = 1; k <= 4; k++) {
              if (b - k >= 0 && get(a, b - k)) before = false;
              if (b + 6 + k < size && get(a, b + 6 + k)) after = false;
            }
            if (before || after) s += 40;
          }
        }
      }
      return s;
    };
    result += lineScore((a, b) => mod[a][b]);
    result += lineScore((a, b) => mod[b][a]);
    let dark = 0;
    for (let y = 0; y < size; y++)
      for (let x = 0; x < size; x++) {
        if (mod[y][x]) dark++;
        if (x + 1 < size && y + 1 < size) {
          const c = mod[y][x];
          if (c === mod[y][x + 1] && c === mod[y + 1][x] && c === mod[y + 1][x + 1]) result += 3;
        }
      }
    const total = size * size;
    const k = Math.ceil(Math.abs(dark * 20 - total * 10) / total) - 1;
    result += Math.max(0, k) * 10;
    return result;
  }

  return { encode };
})();

// Draws text as a QR symbol with one module of quiet zone on a canvas of px CSS pixels.
function drawQR(canvas, text, px) {
  if (canvas._qr === text) return;
  canvas._qr = text;
  const ratio = Math.max(1, Math.round(window.devicePixelRatio || 1));
  const side = px * ratio;
  canvas.width = side;
  canvas.height = side;
  canvas.style.width = px + 'px';
  canvas.style.height = px + 'px';
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, side, side);
  let mod;
  try {
    mod = QR.encode(text);
  } catch (e) {
    return;
  }
  // Whole device pixels per module keep the edges sharp for the phone's camera; the
  // white left over widens the quiet zone.
  const n = mod.length + 2;
  const unit = side / n >= 2 ? Math.floor(side / n) : side / n;
  const offset = Math.floor((side - unit * n) / 2);
  const at = (i) => offset + Math.round(i * unit);
  ctx.fillStyle = '#000000';
  for (let y = 0; y < mod.length; y++)
    for (let x = 0; x < mod.length; x++)
      if (mod[y][x]) ctx.fillRect(at(x + 1), at(y + 1), at(x + 2) - at(x + 1), at(y + 2) - at(y + 1));
}

// ---------------------------------------------------------------------------
// Theme: "velqor-theme" holds "light" or "dark"; without it the system decides.

const THEME_KEY = 'velqor-theme';
const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function storedTheme() {
  try {
    const t = localStorage.getItem(THEME_KEY);
    return t === 'light' || t === 'dark' ? t : '';
  } catch (e) {
    return '';
  }
}

let pressedTheme = storedTheme() || (darkQuery && darkQuery.matches ? 'dark' : 'light');

function applyTheme(t) {
  if (t) document.documentElement.setAttribute('data-theme', t);
  else document.documentElement.removeAttribute('data-theme');
}

function chooseTheme(t) {
  pressedTheme = t;
  applyTheme(t);
  try {
    localStorage.setItem(THEME_KEY, t);
  } catch (e) {
    // The browser refuses storage: the colours still change until the page closes.
  }
  redraw();
}

applyTheme(storedTheme());

function logo(extraClass) {
  return h(
    'span',
    { className: 'logo ' + (extraClass || '') },
    h('img', { className: 'logo-light', src: '/logo.svg', alt: 'Velqor' }),
    h('img', { className: 'logo-dark', src: '/logo-dark.svg', alt: '' }),
  );
}

// ---------------------------------------------------------------------------
// Navigation.

const ICONS = {
  status: 'M3 12h4l3-8 4 16 3-8h4',
  whatsapp: 'M4 20l1.5-4A8 8 0 1 1 8 18.5L4 20z',
  queue: 'M4 6h16M4 12h16M4 18h10',
  campaign: 'M3 10v4l11 5V5L3 10zM14 8a4 4 0 0 1 0 8M18 6a7 7 0 0 1 0 12',
  reminders: 'M12 3a6 6 0 0 0-6 6v4l-2 3h16l-2-3V9a6 6 0 0 0-6-6zM10 19a2 2 0 0 0 4 0',
  safety: 'M12 3l8 3v6c0 5-4 8-8 9-4-1-8-4-8-9V6l8-3z',
  updates: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  support: 'M4 5h16v11H9l-5 4V5zM8 9h8M8 12h5',
  settings: 'M4 7h10M18 7h2M4 17h2M10 17h10M14 5v4M6 15v4',
  supportlog: 'M6 3h9l4 4v14H6V3zM15 3v4h4M9 12h7M9 16h7',
  diagnostics: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 8v5M12 16v.5',
};

const PAGES = [
  ['status', 'Status'],
  ['whatsapp', 'WhatsApp'],
  ['queue', 'Messages'],
  ['campaign', 'Campaign'],
  ['reminders', 'Reminders'],
  ['safety', 'Safety'],
  ['updates', 'Updates'],
  ['support', 'Support'],
  ['settings', 'Settings'],
  ['supportlog', 'Support log'],
  ['diagnostics', 'Diagnostics'],
];

function icon(id) {
  return svg(
    'svg',
    { className: 'icon', viewBox: '0 0 24 24', width: '18', height: '18', 'aria-hidden': 'true', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.8', 'stroke-linecap': 'round', 'stroke-linejoin': 'round' },
    svg('path', { d: ICONS[id] }),
  );
}

function pageFromHash() {
  let id = location.hash.replace(/^#/, '').replace(/^\//, '');
  return PAGES.some((p) => p[0] === id) ? id : PAGES[0][0];
}

// ---------------------------------------------------------------------------
// Shell: session state, restart detection, the frame around the pages.

const shell = {
  state: 'checking',
  page: pageFromHash(),
  version: '',
  unread: 0,
  testMode: false, // the service runs the fake WhatsApp transport
  menu: false, // the page list opened by the menu button of narrow windows
  current: null, // the page object shown
};

let probing = false;

function onSessionEnded() {
  if (shell.state !== 'expired') {
    shell.state = 'expired';
    redraw();
  }
}

async function onUnreachable() {
  if (probing) return;
  probing = true;
  try {
    const r = await fetch('/api/ui/ping', { cache: 'no-store', credentials: 'same-origin' });
    if (r.ok) {
      probing = false;
      return;
    }
  } catch (e) {
    // Fall through: the service is gone.
  }
  shell.state = 'restarting';
  redraw();
  for (;;) {
    await sleep(2000);
    try {
      const r = await fetch('/api/ui/ping', { cache: 'no-store', credentials: 'same-origin' });
      if (!r.ok) continue;
      const s = await fetch('/api/ui/session', { cache: 'no-store', credentials: 'same-origin' });
      if (s.ok) {
        location.reload();
        return;
      }
      if (s.status === 401) {
        shell.state = 'back';
        redraw();
        break;
      }
    } catch (e) {
      // Still away; look again.
    }
  }
  probing = false;
}

async function checkSession() {
  try {
    const r = await api.json('GET', '/api/ui/session');
    shell.state = 'ok';
    shell.version = (r && r.version) || '';
    shell.unread = Number(r && r.support_unread) || 0;
    shell.testMode = !!(r && r.test_mode);
  } catch (e) {
    if (e.status !== 0) shell.state = 'expired';
  }
  redraw();
}

async function signOut() {
  try {
    await api.json('POST', '/api/ui/logout');
  } catch (e) {
    // Whatever it answers, this browser is signed out.
  }
  shell.state = 'expired';
  redraw();
}

window.addEventListener('velqor:support-unread', (e) => {
  shell.unread = Number(e.detail) || 0;
  redraw();
});

window.addEventListener('hashchange', () => {
  shell.page = pageFromHash();
  shell.menu = false;
  redraw();
});

function toggleMenu() {
  shell.menu = !shell.menu;
  redraw();
}

function closeMenu() {
  if (!shell.menu) return;
  shell.menu = false;
  redraw();
}

if (darkQuery && darkQuery.addEventListener) darkQuery.addEventListener('change', () => redraw());

const PAGE_CLASSES = {};

// Keeps exactly one page object alive: the one shown while the state is ok.
function currentPage() {
  const want = shell.state === 'ok' ? shell.page : null;
  if (shell.current && shell.current.id !== want) {
    shell.current.unmount();
    shell.current = null;
  }
  if (!shell.current && want) {
    const page = new PAGE_CLASSES[want]();
    page.id = want;
    shell.current = page;
    page.mount();
  }
  return shell.current;
}

function screen(title, ...text) {
  return h('main', { className: 'screen' }, h('div', { className: 'screen-box' }, logo('screen-logo'), h('h1', null, title), h('p', { className: 'muted' }, text)));
}

function renderApp() {
  const page = currentPage();
  switch (shell.state) {
    case 'checking':
      return h('main', { className: 'screen' }, h('p', { className: 'muted' }, 'Loading…'));
    case 'restarting':
      return screen('Please wait', 'Velqor is updating or restarting. Please wait… This page reconnects by itself when it is back.');
    case 'back':
      return screen('Velqor is back', 'Velqor is back. Open the dashboard again from the tray icon or Start menu → Velqor.');
    case 'expired':
      return screen('Session ended', 'Open the dashboard again from the Velqor tray icon, from Start menu → Velqor, or run ', h('code', null, 'velqor ui'), '.');
  }
  const nav = PAGES.map(([id, label]) =>
    h(
      'a',
      { href: '#/' + id, className: 'nav-link' + (id === shell.page ? ' current' : ''), 'aria-current': id === shell.page ? 'page' : null, onclick: closeMenu },
      icon(id),
      h('span', null, label),
      id === 'support' && shell.unread > 0 ? h('span', { className: 'pill' }, String(shell.unread), h('span', { className: 'sr-only' }, ' new')) : null,
    ),
  );
  return h(
    'div',
    { className: 'frame' },
    h(
      'aside',
      { className: 'side' + (shell.menu ? ' open' : '') },
      h(
        'div',
        { className: 'side-top' },
        h('a', { href: '#/status', className: 'side-logo', onclick: closeMenu }, logo()),
        // Phones show this button instead of the page list, so a page starts on the first screen.
        h(
          'button',
          { type: 'button', className: 'btn menu-btn', 'aria-expanded': shell.menu ? 'true' : 'false', 'aria-controls': 'side-menu', onclick: toggleMenu },
          svg(
            'svg',
            { className: 'icon', viewBox: '0 0 24 24', width: '18', height: '18', 'aria-hidden': 'true', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.8', 'stroke-linecap': 'round' },
            svg('path', { d: shell.menu ? 'M6 6l12 12M18 6L6 18' : 'M4 6h16M4 12h16M4 18h16' }),
          ),
          'Menu',
          !shell.menu && shell.unread > 0 ? h('span', { className: 'pill' }, String(shell.unread), h('span', { className: 'sr-only' }, ' unread support answers')) : null,
        ),
      ),
      h(
        'div',
        { className: 'side-menu', id: 'side-menu' },
        h('nav', { 'aria-label': 'Pages' }, nav),
        h(
          'div',
          { className: 'side-foot' },
          h('div', { className: 'version muted' }, 'v' + shell.version),
          h(
            'div',
            { className: 'theme-switch', role: 'group', 'aria-label': 'Colours' },
            h('button', { type: 'button', className: 'btn small', 'aria-pressed': pressedTheme === 'light' ? 'true' : 'false', onclick: () => chooseTheme('light') }, 'Normal'),
            h('button', { type: 'button', className: 'btn small', 'aria-pressed': pressedTheme === 'dark' ? 'true' : 'false', onclick: () => chooseTheme('dark') }, 'Dark'),
          ),
          btn('Sign out', signOut, { small: true }),
        ),
      ),
    ),
    h(
      'main',
      { className: 'main', id: 'page-' + shell.page, key: shell.page },
      // The fake transport "sends" without WhatsApp: its Sent rows must not pass for real ones.
      shell.testMode
        ? h('p', { className: 'test-banner tone-warn', role: 'status' }, h('strong', null, 'Test mode'), ': the fake WhatsApp transport runs. Messages are not really sent, and no number can be linked.')
        : null,
      page.view(),
    ),
  );
}

// ---------------------------------------------------------------------------
// Status page.

const sumOf = (counts, keys) => keys.reduce((n, k) => n + (Number(counts && counts[k]) || 0), 0);

class StatusPage extends Page {
  mount() {
    this.status = null;
    this.statusErr = '';
    this.safety = null;
    this.drop = null; // the drop answer; 'hidden' after a 501
    this.dropBusy = false;
    this.dropNotice = null;
    this.poller(4000, () => this.loadStatus());
    this.poller(5000, () => this.loadSafety());
    this.dropPoll = this.poller(5000, () => this.loadDrop());
  }
  async loadStatus() {
    try {
      const r = await api.json('GET', '/api/status');
      this.set({ status: r || {}, statusErr: '' });
    } catch (e) {
      this.set({ statusErr: errText(e) });
    }
  }
  async loadSafety() {
    try {
      const r = await api.json('GET', '/api/safety');
      this.set({ safety: r || {} });
    } catch (e) {
      // Safety notices are a bonus; their failures stay quiet.
    }
  }
  async loadDrop() {
    if (this.drop === 'hidden') return;
    try {
      const r = await api.json('GET', '/api/drop');
      if (this.drop !== 'hidden') this.set({ drop: (r && r.drop) || {} });
    } catch (e) {
      if (e.status === 501) {
        this.dropPoll.stop();
        this.set({ drop: 'hidden' });
      }
    }
  }
  async checkNow() {
    this.set({ dropBusy: true });
    try {
      const r = await api.json('POST', '/api/drop/scan');
      this.dropNotice = { tone: 'ok', text: 'Checked the folder: ' + fmtNum(r.queued) + ' queued, ' + fmtNum(r.failed) + ' rejected, ' + fmtNum(r.duplicate) + ' already sent.' };
    } catch (e) {
      this.dropNotice = { tone: 'bad', text: errText(e) };
    }
    this.set({ dropBusy: false });
    this.loadDrop();
  }
  view() {
    const st = this.status;
    const profiles = (st && st.profiles) || [];
    const q = (st && st.queue) || {};
    const c = (k) => Number(q[k]) || 0;
    const out = [pageHead('Status', 'Is WhatsApp connected, and are messages going out?'), this.renderNotice()];
    if (this.statusErr) out.push(notice('bad', this.statusErr));
    if (st && profiles.length === 0)
      out.push(
        shell.testMode
          ? notice('info', 'No number is set up yet. Open ', link('whatsapp', 'WhatsApp'), ' to add one. In test mode it needs no linking: the fake transport "sends" from it at once.')
          : notice('warn', 'No WhatsApp number is set up yet. Open ', link('whatsapp', 'WhatsApp'), ' to add one and scan the code.'),
      );
    if (c('blocked') > 0)
      out.push(notice('warn', fmtNum(c('blocked')) + ' message' + (c('blocked') === 1 ? ' is' : 's are') + ' on hold because a WhatsApp number is not linked. They are sent as soon as it connects.'));
    if (c('failed_final') > 0)
      out.push(notice('bad', fmtNum(c('failed_final')) + ' message' + (c('failed_final') === 1 ? ' has' : 's have') + ' failed. See ', link('queue', 'Messages'), ' for the reason.'));
    for (const p of profiles) {
      if (!p.note) continue;
      out.push(notice(p.condition === 'replaced' ? 'bad' : 'warn', p.label + ': ' + p.note + '. ', link('whatsapp', 'WhatsApp')));
    }
    for (const p of (this.safety && this.safety.profiles) || []) {
      const s = p.safety || {};
      if (!s.paused && !s.restricted && !s.holding) continue;
      const text = s.paused ? s.reason : s.restricted ? 'WhatsApp may have restricted this number.' : s.holding;
      out.push(notice(s.paused || s.restricted ? 'bad' : 'warn', p.label + ': ' + (text || '') + ' ', link('safety', 'Safety')));
    }
    out.push(
      card(
        'WhatsApp numbers',
        [link('whatsapp', 'Manage')],
        !st
          ? loading()
          : profiles.length === 0
            ? placeholder('Nothing here yet.')
            : table(
                ['Name', 'Number', 'State'],
                profiles.map((p) => h('tr', null, h('td', null, p.label), h('td', null, p.phone ? fmtPhone(p.phone) : h('span', { className: 'muted' }, '—')), h('td', null, linkBadge(p)))),
              ),
      ),
    );
    if (this.drop && this.drop !== 'hidden') out.push(this.renderDrop());
    const inProgress = c('queued') + c('scheduled') + c('sending');
    out.push(
      card(
        'Messages',
        [link('queue', 'See all')],
        st
          ? [
              h('p', null, inProgress > 0 ? fmtNum(inProgress) + ' in progress.' : 'Nothing is waiting to be sent.'),
              figures([
                [fmtNum(c('queued')), 'Waiting'],
                [fmtNum(c('scheduled')), 'Retrying'],
                [fmtNum(c('sent')), 'Sent'],
                [fmtNum(c('delivered')), 'Delivered'],
                [fmtNum(c('read')), 'Read'],
                [fmtNum(c('failed_final')), 'Failed'],
                [fmtNum(c('blocked')), 'On hold'],
              ]),
            ]
          : loading(),
      ),
    );
    return out;
  }
  renderDrop() {
    const d = this.drop;
    const body = [];
    if (this.dropNotice) body.push(notice(this.dropNotice.tone, this.dropNotice.text));
    if (!d.enabled) body.push(h('p', { className: 'muted' }, 'The drop folder is switched off. Tally PCs on the network cannot send until it is switched on in Settings.'));
    else if (!d.dir_ok) body.push(notice('bad', 'The folder ', h('code', null, d.dir || ''), ' cannot be found. Create it or change the folder in Settings.'));
    if (d.last_error) body.push(notice('bad', d.last_error));
    if (d.enabled && d.dir_ok) {
      const waiting = Number(d.waiting_for_attachment) || 0;
      body.push(
        h(
          'p',
          { className: 'muted' },
          'Reading ',
          h('code', null, d.dir || ''),
          ' every ',
          String(d.interval_s ?? ''),
          ' seconds. ',
          d.last_scan ? 'Last checked ' + fmtTime(d.last_scan) + '.' : 'Not checked yet.',
          waiting > 0 ? ' ' + fmtNum(waiting) + ' file(s) are waiting for their attachment to arrive.' : '',
        ),
      );
    }
    if (d.dir_ok) {
      const f = d.folders || {};
      body.push(
        figures([
          [fmtNum(f.inbox), 'Waiting to be read'],
          [fmtNum(f.processing), 'Being read'],
          [fmtNum(f.done), 'Done'],
          [fmtNum(f.failed), 'Rejected'],
        ]),
      );
    }
    const pending = d.waiting_files || [];
    if (pending.length)
      body.push(
        h('h3', null, 'Waiting in inbox'),
        stackTable(
          ['File', 'Waiting for', 'Until'],
          pending.map((w) => h('tr', null, h('td', null, w.name), h('td', null, w.reason), h('td', null, fmtTime(w.until)))),
        ),
      );
    const recent = d.recent || [];
    if (recent.length)
      body.push(
        stackTable(
          ['When', 'File', 'From number', 'Result'],
          recent.map((r) =>
            h(
              'tr',
              null,
              h('td', null, fmtTime(r.at)),
              h('td', null, r.name),
              h('td', null, r.sender ? fmtPhone(r.sender) : ''),
              h(
                'td',
                null,
                r.status === 'queued' ? progressBadges(r.live) : [r.status === 'failed' ? badge('bad', 'Rejected') : badge('muted', 'Already sent'), r.message ? ' ' + r.message : ''],
                r.warning ? h('div', { className: 'muted small' }, r.warning) : null,
                r.company ? h('div', { className: 'muted small' }, 'Company: ' + r.company) : null,
              ),
            ),
          ),
        ),
      );
    return card(
      'Drop folder',
      [link('settings', 'Settings'), btn('Check now', () => this.checkNow(), { small: true, disabled: this.dropBusy || !d.enabled })],
      body,
    );
  }
}

function progressBadges(live) {
  live = live || {};
  const groups = [
    [['queued', 'scheduled', 'sending'], 'Waiting', 'muted'],
    [['blocked'], 'On hold', 'bad'],
    [['failed_final'], 'Failed', 'bad'],
    [['cancelled'], 'Cancelled', 'muted'],
    [['sent'], 'Sent', 'ok'],
    [['delivered'], 'Delivered', 'ok'],
    [['read'], 'Read', 'ok'],
  ];
  const total = Object.keys(live).reduce((n, k) => n + (Number(live[k]) || 0), 0);
  const out = [];
  for (const [keys, label, tone] of groups) {
    const n = sumOf(live, keys);
    if (n > 0) out.push(badge(tone, total > 1 ? fmtNum(n) + ' ' + label : label), ' ');
  }
  return out.length ? out : badge('muted', 'No pending message');
}

PAGE_CLASSES.status = StatusPage;

// ---------------------------------------------------------------------------
// WhatsApp page.

const LINKED_STATES = ['connected', 'disconnected', 'banned_suspected'];

class WhatsAppPage extends Page {
  mount() {
    this.profiles = null;
    this.cards = {}; // per number: pairing panel, edit row, test-send row
    this.addText = '';
    this.poller(5000, () => this.load());
  }
  unmount() {
    super.unmount();
    for (const id in this.cards) this.closeStream(id);
  }
  cardOf(id) {
    if (!this.cards[id]) this.cards[id] = { pair: null, edit: null, test: { number: '', busy: false, result: null } };
    return this.cards[id];
  }
  async load() {
    try {
      const r = await api.json('GET', '/api/profiles');
      this.set({ profiles: (r && r.profiles) || [] });
    } catch (e) {
      this.notify('bad', errText(e));
    }
  }
  async action(fn, okText) {
    try {
      await fn();
      this.notify('ok', okText);
    } catch (e) {
      this.notify('bad', errText(e));
    }
    this.load();
  }
  reconnect(p) {
    this.action(() => api.json('POST', '/api/profiles/' + seg(p.id) + '/whatsapp/reconnect'), 'Reconnecting…');
  }
  logout(p) {
    if (!confirm('Log ' + p.label + ' out of WhatsApp? Messages will be held until you link it again.')) return;
    this.action(() => api.json('POST', '/api/profiles/' + seg(p.id) + '/whatsapp/logout'), 'Logged out.');
  }
  async saveName(p) {
    const c = this.cardOf(p.id);
    const name = c.edit.name;
    await this.action(() => api.json('PATCH', '/api/profiles/' + seg(p.id), { label: name }), 'Saved.');
    c.edit = null;
    redraw();
  }
  remove(p) {
    if (!confirm('Remove ' + p.label + '? Its message history is kept.')) return;
    this.action(() => api.json('DELETE', '/api/profiles/' + seg(p.id)), 'Removed.');
  }
  async add() {
    const label = this.addText;
    if (!label.trim()) return;
    try {
      await api.json('POST', '/api/profiles', { label });
      this.addText = '';
      this.notify('ok', shell.testMode ? 'Added. In test mode it sends without linking.' : 'Added. Press Link WhatsApp to connect it.');
    } catch (e) {
      this.notify('bad', errText(e));
    }
    this.load();
  }
  closeStream(id) {
    const c = this.cards[id];
    if (c && c.pair && c.pair.es) {
      c.pair.es.close();
      c.pair.es = null;
    }
  }
  async openPairing(p) {
    const c = this.cardOf(p.id);
    this.closeStream(p.id);
    const panel = { state: 'starting', qr: '', seen: false, err: '', es: null };
    c.pair = panel;
    redraw();
    try {
      await api.json('POST', '/api/profiles/' + seg(p.id) + '/whatsapp/pair');
    } catch (e) {
      if (c.pair === panel) {
        panel.state = 'error';
        panel.err = errText(e);
        redraw();
      }
      return;
    }
    if (c.pair !== panel || !this.alive) return;
    const es = new EventSource('/api/profiles/' + seg(p.id) + '/whatsapp/qr/stream');
    panel.es = es;
    es.onmessage = (ev) => {
      if (c.pair !== panel) return;
      let data;
      try {
        data = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (data && data.qr) {
        panel.seen = true;
        panel.qr = data.qr;
        panel.state = 'waiting';
      }
      if (data && data.state === 'connected') {
        this.closeStream(p.id);
        c.pair = null;
        this.notify('ok', 'WhatsApp is linked.');
        this.load();
      } else if (data && data.state === 'unlinked' && panel.seen) {
        this.closeStream(p.id);
        panel.state = 'expired';
      }
      redraw();
    };
  }
  cancelPairing(p) {
    this.closeStream(p.id);
    this.cardOf(p.id).pair = null;
    redraw();
    this.load();
  }
  async testSend(p) {
    const c = this.cardOf(p.id);
    const t = c.test;
    t.busy = true;
    t.result = { tone: 'info', text: 'Sending…' };
    redraw();
    try {
      const r = await api.json('POST', '/api/profiles/' + seg(p.id) + '/test-send', { number: t.number });
      const id = r && r.item && r.item.id;
      let done = false;
      for (let i = 0; i < 40 && this.alive; i++) {
        await sleep(750);
        const q = await api.json('GET', '/api/queue/item/' + seg(id));
        const item = (q && q.item) || {};
        if (['sent', 'delivered', 'read'].includes(item.status)) {
          t.result = { tone: 'ok', text: 'Sent. Check that the message arrived on that phone.' };
          done = true;
          break;
        }
        if (['failed_final', 'blocked', 'cancelled'].includes(item.status)) {
          t.result = { tone: 'bad', text: item.last_error || 'The message was not sent.' };
          done = true;
          break;
        }
      }
      if (!done) t.result = { tone: 'info', text: 'Still waiting. See Messages for progress.' };
    } catch (e) {
      t.result = { tone: 'bad', text: errText(e) };
    }
    t.busy = false;
    redraw();
  }
  view() {
    const out = [pageHead('WhatsApp', 'Link the WhatsApp number that sends your invoices.'), this.renderNotice()];
    if (!this.profiles) {
      out.push(loading());
      return out;
    }
    if (this.profiles.length === 0)
      out.push(
        notice(
          'info',
          shell.testMode
            ? 'Add a number below to send from. In test mode it needs no linking: the fake transport "sends" from it at once.'
            : 'Add a number below, then link it by scanning a code with your phone.',
        ),
      );
    for (const p of this.profiles) out.push(this.renderNumber(p));
    out.push(
      card(
        'Add a number',
        null,
        h(
          'div',
          { className: 'row' },
          h('input', {
            type: 'text',
            placeholder: 'Name, for example Shop',
            value: this.addText,
            'aria-label': 'Name of the new number',
            oninput: (e) => this.set({ addText: e.target.value }),
            onkeydown: (e) => {
              if (e.key === 'Enter') this.add();
            },
          }),
          btn('Add', () => this.add(), { primary: true, disabled: !this.addText.trim() }),
        ),
        h('p', { className: 'muted' }, 'Use a dedicated business number if you can. Sending many messages from a personal number can get it restricted.'),
      ),
    );
    return out;
  }
  renderNumber(p) {
    const c = this.cardOf(p.id);
    const linked = LINKED_STATES.includes(p.state);
    const actions = [];
    if (!linked && !c.pair && !shell.testMode) actions.push(btn('Link WhatsApp', () => this.openPairing(p), { primary: true }));
    if (linked) {
      actions.push(btn('Reconnect', () => this.reconnect(p)));
      actions.push(btn('Log out', () => this.logout(p), { danger: true }));
    }
    actions.push(btn(c.edit ? 'Close' : 'Edit', () => {
      c.edit = c.edit ? null : { name: p.label };
      redraw();
    }));
    const body = [
      h(
        'p',
        { className: 'muted' },
        p.phone ? 'Number ' + fmtPhone(p.phone) : shell.testMode ? 'Test mode: messages from this number go to the fake transport, no linking needed.' : 'No WhatsApp account linked yet.',
        ' · ',
        'Daily limit and pauses: ',
        link('safety', 'Set in Safety'),
      ),
    ];
    if (p.state === 'banned_suspected')
      body.push(notice('bad', 'WhatsApp has restricted this number for now. Sending is paused for it. Wait before trying again, and send less at a time.'));
    if (c.pair) body.push(this.renderPairing(p, c.pair));
    if (c.edit)
      body.push(
        h(
          'div',
          { className: 'edit-row' },
          field('Name', h('input', { type: 'text', value: c.edit.name, oninput: (e) => { c.edit.name = e.target.value; redraw(); } })),
          h('p', { className: 'muted' }, 'Daily limit: ', link('safety', 'Set in Safety')),
          h('div', { className: 'row' }, btn('Save', () => this.saveName(p), { primary: true, disabled: !c.edit.name.trim() }), btn('Remove', () => this.remove(p), { danger: true })),
        ),
      );
    if (p.state === 'connected') {
      const t = c.test;
      body.push(
        h(
          'div',
          { className: 'test-row' },
          h(
            'div',
            { className: 'row' },
            h('input', { type: 'tel', inputmode: 'tel', placeholder: 'Number to send a test to', value: t.number, 'aria-label': 'Number to send a test to', oninput: (e) => { t.number = e.target.value; redraw(); } }),
            btn('Send test message', () => this.testSend(p), { disabled: t.busy || !t.number.trim() || p.state !== 'connected' }),
          ),
          t.result ? h('div', { className: 'test-result' }, notice(t.result.tone, t.result.text)) : null,
        ),
      );
    }
    return h(
      'section',
      { className: 'card number-card', 'data-id': p.id },
      h('div', { className: 'card-head' }, h('h2', null, p.label, ' ', shell.testMode && !LINKED_STATES.includes(p.state) ? badge('info', 'Test mode') : linkBadge(p)), h('div', { className: 'actions' }, actions)),
      body,
    );
  }
  renderPairing(p, panel) {
    let state;
    if (panel.state === 'starting') state = h('p', { className: 'muted' }, 'Connecting to WhatsApp…');
    else if (panel.state === 'waiting')
      state = [
        h('div', { className: 'qr-tile' }, h('canvas', { className: 'qr', role: 'img', 'aria-label': 'WhatsApp pairing code', hook: (el) => drawQR(el, panel.qr, 240) })),
        h('p', { className: 'muted' }, 'The code refreshes by itself. Keep this page open.'),
      ];
    else if (panel.state === 'expired') state = notice('warn', 'The code expired before it was scanned. Press Cancel and try again.');
    else state = notice('bad', panel.err);
    return h(
      'div',
      { className: 'pair-panel' },
      panel.state === 'starting' || panel.state === 'waiting'
        ? h('ol', null, h('li', null, 'On your phone open WhatsApp.'), h('li', null, 'Go to ', h('b', null, 'Settings → Linked devices → Link a device'), '.'), h('li', null, 'Point the phone at this code.'))
        : null,
      state,
      h('div', null, btn('Cancel', () => this.cancelPairing(p))),
    );
  }
}

PAGE_CLASSES.whatsapp = WhatsAppPage;

// ---------------------------------------------------------------------------
// Messages page.

const TYPE_LABELS = {
  sale: 'Sales invoice', receipt: 'Receipt', payment: 'Payment', credit_note: 'Credit note', debit_note: 'Debit note',
  sales_order: 'Sales order', purchase: 'Purchase', test: 'Test message', reminder: 'Reminder', drop: 'Message file',
  pos: 'POS invoice', purchase_order: 'Purchase order', delivery_note: 'Delivery note', receipt_note: 'Receipt note',
  journal: 'Journal', contra: 'Contra', campaign: 'Campaign', stock_journal: 'Stock journal', quotation: 'Quotation',
  ledger: 'Ledger statement', outstanding: 'Outstanding statement',
};
const typeLabel = (v) => TYPE_LABELS[v] || String(v ?? '');

const CANCELLABLE = ['queued', 'scheduled', 'blocked'];
const RESENDABLE = ['sent', 'delivered', 'read', 'failed_final', 'cancelled', 'blocked'];
const STATUS_FILTERS = [['', 'All'], ['queued', 'Waiting'], ['scheduled', 'Retrying'], ['sent', 'Sent'], ['delivered', 'Delivered'], ['read', 'Read'], ['failed_final', 'Failed'], ['blocked', 'On hold'], ['cancelled', 'Cancelled']];
const PAGE_SIZE = 50;

function numberName(n) {
  if (n.state === 'removed') return 'Removed · ' + String(n.profile_id || n.id || '').slice(-4);
  return n.phone ? n.label + ' · +' + n.phone : n.label;
}

class MessagesPage extends Page {
  mount() {
    this.status = '';
    this.profile = '';
    this.search = '';
    this.auto = true;
    this.items = null;
    this.cursor = '';
    this.byNum = null;
    this.pacing = null; // the safety view of each number, by id
    this.openId = null;
    this.detail = null; // {id, item, err, seen}
    this.copied = false;
    // Set once the user has asked for older rows ("Show older", "Search older"): the
    // timed refresh then leaves the list where it is, since putting it back on the
    // newest rows would lose what they found and where they were (a search walking a
    // long history would never get past its first stretch).
    this.older = false;
    this.appending = false;
    // Every list fetch is numbered. An answer older than one already shown, or older
    // than the user's last change of what the list should hold (a filter, a click on
    // older rows, back to newest), is dropped: it was asked for with what no longer
    // holds.
    this.listSeq = 0;
    this.listFloor = 0;
    this.listShown = 0;
    this.listPoll = this.poller(3000, () => this.tick());
    const onKey = (e) => {
      if (e.key === 'Escape' && this.openId) this.closeDetail();
    };
    document.addEventListener('keydown', onKey);
    this.cleanups.push(() => document.removeEventListener('keydown', onKey));
  }
  fetchAll() {
    this.fetchList(false);
    this.fetchByNumber();
  }
  // The timed refresh. While older rows are shown it refreshes the totals and the
  // message open in the panel (and its row), and leaves the list in place.
  tick() {
    if (this.older) {
      if (this.openId) this.fetchDetail(this.openId);
    } else {
      this.fetchList(false, true);
    }
    this.fetchByNumber();
  }
  query(append) {
    const p = { limit: String(PAGE_SIZE) };
    if (this.status) p.status = this.status;
    if (this.search.trim()) p.q = this.search.trim().replace(/\D/g, '');
    if (this.profile) p.profile = this.profile;
    if (append && this.cursor) p.cursor = this.cursor;
    return qs(p);
  }
  // append: the next older rows after the held cursor; timed: asked for by the
  // refresh, not by the user.
  async fetchList(append, timed) {
    if (append && this.appending) return;
    const seq = ++this.listSeq;
    const wasOlder = this.older;
    if (!timed) this.listFloor = seq;
    if (append) this.set({ older: true, appending: true });
    else if (!timed) this.older = false;
    try {
      const r = await api.json('GET', '/api/queue/list' + this.query(append));
      if (seq < this.listFloor || seq < this.listShown || (timed && this.older)) return;
      this.listShown = seq;
      const got = (r && r.items) || [];
      this.items = append && this.items ? this.items.concat(got) : got;
      // A search over a long history stops after a bounded number of messages; the
      // cursor then goes on from the oldest one it looked at.
      this.searchCut = (r && Number(r.search_limit)) || 0;
      this.cursor = got.length === PAGE_SIZE || this.searchCut ? (r.next_cursor || '') : '';
      this.afterList();
      redraw();
    } catch (e) {
      // Older rows that did not come leave the list as it was.
      if (append && seq >= this.listFloor) this.older = wasOlder;
      this.notify('bad', errText(e));
    } finally {
      if (append) this.set({ appending: false });
    }
  }
  // Back from older rows to the newest ones, which the timed refresh then keeps current.
  backToNewest() {
    this.fetchList(false);
    redraw();
  }
  async fetchByNumber() {
    try {
      const r = await api.json('GET', '/api/queue/by-number');
      this.set({ byNum: r || {} });
    } catch (e) {
      this.notify('bad', errText(e));
    }
    try {
      const r = await api.json('GET', '/api/safety');
      const byId = {};
      for (const p of (r && r.profiles) || []) byId[p.id] = p.safety || {};
      this.set({ pacing: byId });
    } catch (e) {
      // Without the safety view a waiting row only shows no reason.
    }
  }
  // Why a row has not gone out yet, in the words of the Safety page; '' when it is
  // simply next in line.
  waitReason(it, n) {
    if (it.status === 'blocked') return 'On hold: this number is not linked. It is sent as soon as the number connects.';
    if (it.status === 'scheduled' && it.next_attempt_at && !Number(it.attempts))
      return 'Waits until ' + fmtTime(it.next_attempt_at) + ': messages to the same recipient are spaced out (see Safety).';
    if (it.status !== 'queued') return '';
    const s = (this.pacing && this.pacing[it.profile_id]) || {};
    if (s.paused) return s.reason || 'Paused.';
    if (s.restricted) return 'Paused: WhatsApp may have restricted this number.';
    if (s.holding) return s.holding;
    if (n && n.state && n.state !== 'connected' && n.state !== 'removed') return 'Waits for this number to connect.';
    return '';
  }
  afterList() {
    if (!this.openId || !this.items) return;
    const li = this.items.find((i) => i.id === this.openId);
    if (li && this.detail && this.detail.seen !== li.updated_at) this.fetchDetail(this.openId);
  }
  setAuto(on) {
    this.auto = on;
    if (on) this.listPoll.start();
    else this.listPoll.stop();
    redraw();
  }
  changeFilter(patch) {
    Object.assign(this, patch);
    // Other filters are another list: it starts at the newest rows, and what is on
    // its way for the old filters is not shown.
    this.older = false;
    this.listFloor = ++this.listSeq;
    if (this.auto) {
      this.listPoll.stop();
      this.listPoll.start();
    }
    redraw();
  }
  async action(it, fn, okText) {
    try {
      await fn();
      this.notify('ok', okText);
    } catch (e) {
      this.notify('bad', errText(e));
    }
    // Among older rows only the row acted on is fetched again, so the user stays
    // where they are.
    if (this.older) {
      this.fetchRow(it.id);
      this.fetchByNumber();
    } else {
      this.fetchAll();
    }
  }
  cancel(it) {
    this.action(it, () => api.json('POST', '/api/queue/item/' + seg(it.id) + '/cancel'), 'Cancelled.');
  }
  resend(it) {
    this.action(it, () => api.json('POST', '/api/queue/item/' + seg(it.id) + '/resend'), 'Queued to send again.');
  }
  remove(it) {
    this.action(it, () => api.json('DELETE', '/api/queue/item/' + seg(it.id)), 'Removed from the list.');
  }
  // The list's copy of one row brought up to date; a row that is gone leaves the list.
  async fetchRow(id) {
    try {
      const r = await api.json('GET', '/api/queue/item/' + seg(id));
      if (r && r.item) this.patchRow(r.item);
      if (this.openId === id) this.fetchDetail(id);
    } catch (e) {
      if (e.status === 404 && this.items) this.items = this.items.filter((i) => i.id !== id);
      else this.notify('bad', errText(e));
    }
    redraw();
  }
  patchRow(item) {
    const li = this.items && this.items.find((i) => i.id === item.id);
    if (li) Object.assign(li, item);
  }
  openDetail(id) {
    this.openId = id;
    this.copied = false;
    const li = this.items && this.items.find((i) => i.id === id);
    this.detail = { id, item: null, err: '', seen: li ? li.updated_at : undefined };
    this.fetchDetail(id);
    redraw();
  }
  closeDetail() {
    this.openId = null;
    this.detail = null;
    redraw();
  }
  async fetchDetail(id) {
    const li = this.items && this.items.find((i) => i.id === id);
    if (this.detail && this.detail.id === id && li) this.detail.seen = li.updated_at;
    try {
      const r = await api.json('GET', '/api/queue/item/' + seg(id));
      if (!this.detail || this.detail.id !== id) return;
      this.detail.item = (r && r.item) || null;
      this.detail.err = '';
      // While the list stands still among older rows, the open row is kept current
      // from here.
      if (this.older && this.detail.item) {
        this.patchRow(this.detail.item);
        this.detail.seen = this.detail.item.updated_at;
      }
    } catch (e) {
      if (!this.detail || this.detail.id !== id) return;
      this.detail.err = errText(e);
    }
    redraw();
  }
  numberOf(pid) {
    const nums = (this.byNum && this.byNum.numbers) || [];
    return nums.find((n) => n.profile_id === pid);
  }
  view() {
    const out = [pageHead('Messages', 'Everything Velqor sends (from Tally and from Campaign), newest first.'), this.renderNotice()];
    out.push(this.renderByNumber());
    out.push(this.renderList());
    if (this.openId) out.push(this.renderDetail());
    return out;
  }
  renderByNumber() {
    if (!this.byNum) return card('Messages sent from each WhatsApp number', null, loading());
    const nums = this.byNum.numbers || [];
    const all = this.byNum.all || {};
    const rows = nums.map((n) =>
      h(
        'tr',
        { className: 'clickable' + (this.profile === n.profile_id ? ' selected' : ''), onclick: () => this.changeFilter({ profile: n.profile_id }) },
        h('td', null, n.state === 'removed' ? ['Removed', ' · ', String(n.profile_id || '').slice(-4)] : [h('b', null, n.label), n.phone ? h('div', { className: 'small muted' }, fmtPhone(n.phone)) : null]),
        h('td', null, stateBadge(n.state)),
        h('td', null, fmtNum(n.sent_today)),
        h('td', null, fmtNum(n.sent_month)),
        h('td', null, fmtNum(n.sent_total)),
        h('td', null, fmtNum(n.failed_total)),
      ),
    );
    rows.push(
      h(
        'tr',
        { className: 'clickable total' + (this.profile === '' ? '' : ''), onclick: () => this.changeFilter({ profile: '' }) },
        h('td', null, h('b', null, 'All numbers')),
        h('td', null),
        h('td', null, h('b', null, fmtNum(all.sent_today))),
        h('td', null, h('b', null, fmtNum(all.sent_month))),
        h('td', null, h('b', null, fmtNum(all.sent_total))),
        h('td', null, h('b', null, fmtNum(all.failed_total))),
      ),
    );
    return card(
      'Messages sent from each WhatsApp number',
      null,
      stackTable(['WhatsApp number', 'State', 'Sent today', 'Sent this month', 'Sent in total', 'Failed in total'], rows),
      h('p', { className: 'small muted' }, 'Sent means WhatsApp accepted the message (sent, delivered or read). Click a row to list only that number\'s messages below.'),
    );
  }
  renderList() {
    const nums = (this.byNum && this.byNum.numbers) || [];
    const filters = h(
      'div',
      { className: 'filters' },
      h('label', { className: 'inline' }, 'Show ', h('select', { value: this.status, onchange: (e) => this.changeFilter({ status: e.target.value }) }, STATUS_FILTERS.map(([v, l]) => h('option', { value: v }, l)))),
      h(
        'label',
        { className: 'inline' },
        'Sent from ',
        h('select', { value: this.profile, onchange: (e) => this.changeFilter({ profile: e.target.value }) }, h('option', { value: '' }, 'All numbers'), nums.map((n) => h('option', { value: n.profile_id }, numberName(n)))),
      ),
      h('input', { type: 'search', inputmode: 'tel', placeholder: 'Search number', 'aria-label': 'Search number', value: this.search, oninput: (e) => this.changeFilter({ search: e.target.value }) }),
      checkbox(this.auto, (v) => this.setAuto(v), ' Refresh automatically'),
    );
    let body;
    const more = { disabled: this.appending };
    const cut = this.searchCut && this.cursor
      ? h('div', { className: 'more' }, h('p', { className: 'small muted search-cut' }, 'A search looks through ' + fmtNum(this.searchCut) + ' messages at a time; older messages have not been searched yet.'), btn('Search older', () => this.fetchList(true), more))
      : null;
    const held = this.older
      ? h(
          'div',
          { className: 'row list-held' },
          h('span', { className: 'small muted' }, this.auto ? 'Older messages are shown, so the list stays where it is and does not refresh by itself.' : 'Older messages are shown.'),
          btn('Back to newest', () => this.backToNewest(), { small: true }),
        )
      : null;
    if (!this.items) body = loading();
    else if (this.items.length === 0 && cut) body = [placeholder('No messages match these filters among the newest searched.'), cut];
    else if (this.items.length === 0) body = placeholder('No messages ' + (this.status || this.profile || this.search.trim() ? 'match these filters' : 'yet') + '.');
    else
      body = [
        stackTable(
          ['When', 'Sent from', 'To', 'What', 'Status', 'Details', ''],
          this.items.map((it) => {
            const n = this.numberOf(it.profile_id);
            let details = '';
            const waiting = this.waitReason(it, n);
            if (it.last_error) details = it.last_error;
            else if (waiting) details = waiting;
            else if (it.status === 'scheduled' && it.next_attempt_at) details = 'Next try ' + fmtTime(it.next_attempt_at);
            else if (it.resend_of) details = 'Sent again';
            return h(
              'tr',
              { className: this.openId === it.id ? 'selected' : '', 'data-id': it.id },
              h('td', null, fmtTime(it.created_at)),
              h('td', null, !n || n.state === 'removed' ? 'Removed' : [n.label, n.phone ? h('div', { className: 'small muted' }, '…' + String(n.phone).slice(-4)) : null]),
              h('td', null, h('span', { className: 'mono' }, fmtPhone(it.recipient))),
              h('td', null, typeLabel(it.voucher_type), it.source === 'drop' && it.source_ref ? h('div', { className: 'small muted' }, it.source_ref) : null),
              h('td', null, stateBadge(it.status)),
              h('td', null, details),
              h(
                'td',
                { className: 'buttons' },
                btn('View message', () => this.openDetail(it.id), { small: true }),
                CANCELLABLE.includes(it.status) ? btn('Cancel', () => this.cancel(it), { small: true }) : null,
                RESENDABLE.includes(it.status) ? [btn('Send again', () => this.resend(it), { small: true }), btn('Remove', () => this.remove(it), { small: true, danger: true })] : null,
              ),
            );
          }),
        ),
        cut || (this.cursor ? h('div', { className: 'more' }, btn('Show older', () => this.fetchList(true), more)) : null),
      ];
    return h('section', { className: 'card' }, h('div', { className: 'card-head' }, filters), held, body);
  }
  renderDetail() {
    const list = this.items || [];
    const idx = list.findIndex((i) => i.id === this.openId);
    const d = this.detail || {};
    const it = d.item && d.item.id === this.openId ? d.item : idx >= 0 ? list[idx] : null;
    const head = h(
      'div',
      { className: 'panel-head' },
      h('h2', null, 'Message'),
      h(
        'div',
        { className: 'actions' },
        btn('‹ Newer', () => this.openDetail(list[idx - 1].id), { small: true, disabled: idx <= 0 }),
        btn('Older ›', () => this.openDetail(list[idx + 1].id), { small: true, disabled: idx < 0 || idx >= list.length - 1 }),
        btn('✕', () => this.closeDetail(), { small: true, label: 'Close' }),
      ),
    );
    if (!it) return h('aside', { className: 'detail-panel', role: 'dialog', 'aria-label': 'Message' }, head, h('p', null, 'This message is no longer in the list.'));
    const text = it.message_text || it.message_preview || it.caption || '';
    const sentLike = ['sent', 'delivered', 'read'].includes(it.status);
    let ext = '';
    if (it.file_name && it.file_name.includes('.')) ext = it.file_name.slice(it.file_name.lastIndexOf('.') + 1).toUpperCase().slice(0, 4);
    const step = (label, at, note) =>
      h('li', { className: at ? 'done' : '' }, h('span', { className: 'dot' + (at ? ' filled' : '') }), h('span', null, label), ' ', h('span', { className: 'muted small' }, at ? fmtTimeSec(at) : note));
    const rows = [
      ['Type', typeLabel(it.voucher_type)],
      ['Source', it.source === 'drop' ? (it.source_ref ? 'Tally (' + it.source_ref + ')' : 'Tally') : it.source === 'campaign' ? 'Campaign' : String(it.source ?? '')],
      ['Attempts', String(it.attempts ?? 0)],
    ];
    if (it.status === 'scheduled' && it.next_attempt_at) rows.push(['Next try', fmtTimeSec(it.next_attempt_at)]);
    if (it.resend_of) rows.push(['Sent again', 'This is a repeat of an earlier message']);
    rows.push(['Error', it.last_error || 'None']);
    return h(
      'aside',
      { className: 'detail-panel', role: 'dialog', 'aria-label': 'Message' },
      head,
      d.err ? notice('bad', d.err) : null,
      h('p', { className: 'detail-line' }, h('span', { className: 'mono' }, fmtPhone(it.recipient)), ' ', stateBadge(it.status), ' ', typeLabel(it.voucher_type)),
      h('h3', null, it.message_text ? 'As sent on WhatsApp' : 'Not sent yet: the text as it will go'),
      h(
        'div',
        { className: 'bubble' },
        it.file_name
          ? h('div', { className: 'attach' }, h('span', { className: 'attach-tag' }, ext), h('span', null, it.file_name), it.file_available === false ? h('div', { className: 'small muted' }, 'File no longer on this PC') : null)
          : null,
        text ? h('div', { className: 'bubble-text' }, text) : h('div', { className: 'muted' }, 'No text.'),
        sentLike && it.sent_at ? h('div', { className: 'bubble-foot small muted' }, fmtClock(it.sent_at)) : null,
      ),
      h('h3', null, 'Timeline'),
      h(
        'ol',
        { className: 'timeline' },
        step(it.source === 'campaign' ? 'Created by a campaign' : 'Created in Tally', it.created_at || 'x', ''),
        step('Sent', it.sent_at, '—'),
        step('Delivered', it.delivered_at, it.status === 'read' ? 'not recorded' : '—'),
        step('Read', it.read_at, it.status === 'read' ? 'time not recorded' : '—'),
      ),
      h('h3', null, 'Details'),
      h('table', { className: 'kv' }, h('tbody', null, rows.map(([k, v]) => h('tr', null, h('th', null, k), h('td', null, v))))),
      h(
        'div',
        { className: 'panel-foot row' },
        RESENDABLE.includes(it.status) ? btn('Send again', () => this.resend(it), { primary: true }) : null,
        btn(this.copied ? 'Copied' : 'Copy text', async () => {
          if (await copyText(text)) this.set({ copied: true });
        }, { disabled: !text }),
        it.file_name && it.file_available !== false ? h('a', { className: 'btn', href: '/api/queue/item/' + seg(it.id) + '/file', download: it.file_name }, 'Download file') : null,
      ),
    );
  }
}

PAGE_CLASSES.queue = MessagesPage;

// ---------------------------------------------------------------------------
// Campaign page.

const EMOJI_TOP = ['😊', '🙏', '👍', '🎉', '✅', '🔥', '📢', '🛍️', '💰', '📞', '❤️', '⭐'];
const EMOJI_MORE = (
  '😀 😃 😄 😁 😆 😅 😂 🙂 😉 😍 🥰 😘 😎 🤩 🤗 🤔 😇 🥳 😌 😋 ' +
  '👋 👌 ✌️ 🤝 👏 🙌 💪 👉 👆 ✍️ ' +
  '🎊 🎁 🎈 🎂 🪔 🎆 🏆 🥇 ' +
  '💵 💳 🧾 💸 🏦 📈 ' +
  '🚚 📦 📬 🛵 🚀 ' +
  '🏢 💼 📅 📄 📎 ✏️ 🖨️ 💻 📱 ☎️ ⏰ 🔔 ' +
  '☀️ 🌤️ 🌧️ ⛅ 🌈 ❄️ ' +
  '🌸 🌹 🌻 🌼 💐 🌿 ' +
  '🍎 🍕 🍰 ☕ 🍵 🥭 🍛 ' +
  '💡 ✔️ ☑️ ❌ ❎ ➡️ ⬅️ ⬆️ ⬇️ ↩️ ' +
  '🔴 🟠 🟡 🟢 🔵 🟣 💛 💚 💙 💜'
).split(' ');

const cpLen = (s) => [...s].length;
const CAMPAIGN_STATUS = { running: ['Running', 'warn'], finished: ['Finished', 'ok'], stopped: ['Stopped', 'muted'] };

function extOf(name) {
  const i = name.lastIndexOf('.');
  return i < 0 ? null : name.slice(i + 1).toLowerCase();
}

function senderName(n) {
  return n.phone ? n.label + ' · +' + n.phone : n.label;
}

class CampaignPage extends Page {
  mount() {
    this.data = null;
    this.csvText = '';
    this.csvName = '';
    this.check = null;
    this.csvErr = '';
    this.text = '';
    this.upload = null;
    this.uploading = false;
    this.fileErr = '';
    this.chosen = '';
    this.permission = false;
    this.busy = false;
    this.starting = false;
    this.moreEmoji = false;
    this.csvKey = 0;
    this.fileKey = 0;
    // Made when a file is checked and sent with its start: a start asked for again
    // after its answer was lost (a restart, a dropped connection) gets the campaign
    // it made instead of a second one.
    this.startKey = '';
    // The outcome of the last Start, shown beside the button the user just pressed
    // and kept until they go on to the next campaign (any change of the form).
    this.startResult = null;
    this.poller(5000, () => this.load());
  }
  // The user goes on: the outcome of the last start is no longer news.
  edited() {
    this.startResult = null;
  }
  async load() {
    try {
      const r = await api.json('GET', '/api/campaign/list');
      this.data = r || {};
      const nums = this.data.numbers || [];
      if (!nums.some((n) => n.id === this.chosen)) this.chosen = nums.length === 1 ? nums[0].id : '';
      this.unavailable = '';
      redraw();
    } catch (e) {
      // A build without campaigns keeps saying so instead of loading for ever.
      if (e.status === 501) this.set({ unavailable: errText(e) });
      else this.notify('bad', errText(e));
    }
  }
  async chooseCSV(file) {
    this.edited();
    this.check = null;
    this.csvErr = '';
    this.csvText = '';
    this.csvName = file ? file.name : '';
    redraw();
    if (!file) return;
    if (file.size > 1048576) {
      this.set({ csvErr: 'The CSV file is too large (1 MB at most).' });
      return;
    }
    try {
      const text = await file.text();
      const r = await api.raw('POST', '/api/campaign/check', text, 'text/csv; charset=utf-8');
      this.csvText = text;
      this.check = (r && r.list) || null;
      this.startKey = newStartKey();
    } catch (e) {
      this.csvErr = errText(e);
    }
    redraw();
  }
  insertEmoji(e) {
    const ta = document.getElementById('campaign-text');
    let start = this.text.length, end = this.text.length;
    if (ta) {
      start = ta.selectionStart;
      end = ta.selectionEnd;
    }
    this.edited();
    this.text = this.text.slice(0, start) + e + this.text.slice(end);
    redraw();
    queueMicrotask(() => {
      const el = document.getElementById('campaign-text');
      if (el) {
        el.focus();
        el.selectionStart = el.selectionEnd = start + e.length;
      }
    });
  }
  async chooseFile(file) {
    this.edited();
    this.upload = null;
    this.fileErr = '';
    redraw();
    if (!file) return;
    const types = (this.data && this.data.file_types) || [];
    const max = Number(this.data && this.data.max_file_bytes) || 0;
    const ext = extOf(file.name);
    if (ext === null || !types.includes(ext)) {
      this.set({ fileErr: 'This type of file cannot be sent. Allowed: ' + types.join(', ') + '.' });
      return;
    }
    if (max && file.size > max) {
      this.set({ fileErr: 'The file is too large. The most is ' + Math.round(max / 1048576) + ' MB.' });
      return;
    }
    const form = new FormData();
    form.append('file', file, file.name);
    this.set({ uploading: true, busy: true });
    try {
      const r = await api.raw('POST', '/api/campaign/upload', form);
      this.upload = (r && r.upload) || null;
    } catch (e) {
      this.fileErr = errText(e);
    }
    this.set({ uploading: false, busy: false });
  }
  removeFile() {
    this.edited();
    this.upload = null;
    this.fileErr = '';
    this.fileKey++;
    redraw();
  }
  number() {
    const nums = (this.data && this.data.numbers) || [];
    return nums.find((n) => n.id === this.chosen) || null;
  }
  blocker() {
    const c = this.check;
    const maxText = Number(this.data && this.data.max_text) || 4000;
    if (!c || !(Number(c.valid) > 0) || c.too_many) return 'Choose a CSV file with valid numbers';
    if (!this.text.trim() && !this.upload) return 'Type the message or choose a file';
    if (cpLen(this.text) > maxText) return 'The message is too long';
    if (!this.number()) return 'Choose the number to send from';
    if (!this.permission) return 'Tick the permission box';
    if (this.busy) return 'Wait for the file to finish';
    return '';
  }
  async start() {
    const n = this.number();
    const valid = Number(this.check.valid) || 0;
    if (!confirm('Send this message to ' + count(valid, 'number', 'numbers') + ' from ' + senderName(n) + '?')) return;
    this.set({ busy: true, starting: true });
    try {
      await api.json('POST', '/api/campaign/start', {
        profile_id: n.id,
        text: this.text,
        upload_id: this.upload ? this.upload.id : '',
        csv: this.csvText,
        confirm_permission: this.permission,
        start_key: this.startKey,
      });
      this.startResult = { tone: 'ok', text: 'Campaign started: ' + count(valid, 'message', 'messages') + ' queued. They go out under the number\'s safety limits; see Messages.' };
      Object.assign(this, { csvText: '', csvName: '', check: null, csvErr: '', text: '', upload: null, fileErr: '', permission: false, startKey: '' });
      this.csvKey++;
      this.fileKey++;
      this.load();
    } catch (e) {
      this.startResult = { tone: 'bad', text: errText(e) };
    }
    this.set({ busy: false, starting: false });
    // Emptying the form moves what follows it: keep the outcome on the screen.
    setTimeout(() => {
      const el = document.querySelector('#page-campaign .start-result');
      if (el) el.scrollIntoView({ block: 'nearest' });
    }, 0);
  }
  async stop(c) {
    if (!confirm('Stop this campaign? The ' + count(c.waiting, 'message', 'messages') + ' not sent yet will be cancelled.')) return;
    try {
      await api.json('POST', '/api/campaign/' + seg(c.id) + '/stop');
      this.notify('ok', 'Campaign stopped.');
      this.load();
    } catch (e) {
      this.notify('bad', errText(e));
    }
  }
  view() {
    if (this.unavailable && !this.data) return [pageHead('Campaign', null), h('p', { className: 'muted' }, this.unavailable)];
    if (!this.data) return [this.renderNotice(), loading()];
    const d = this.data;
    const out = [
      pageHead('Campaign', 'Send one message to a list of numbers. The messages go out slowly, under the sending number\'s safety limits, and show on the Messages page.'),
      this.renderNotice(),
    ];
    out.push(this.renderWho(d), this.renderMessage(d), this.renderSender(d), this.renderPast(d));
    return out;
  }
  renderWho(d) {
    const c = this.check;
    const body = [
      h(
        'div',
        { className: 'row' },
        h('input', { key: 'csv' + this.csvKey, type: 'file', accept: '.csv,text/csv', 'aria-label': 'CSV file', onchange: (e) => this.chooseCSV(e.target.files[0]) }),
        h('a', { href: '/api/campaign/sample', download: 'campaign-numbers-sample.csv' }, 'Download a sample CSV'),
      ),
      h(
        'p',
        { className: 'muted' },
        'A CSV file with the header row ',
        h('code', null, 'country_code,number'),
        ' (commas or semicolons), for example ',
        h('code', null, '91,9876543210'),
        '. Spaces and dashes in the number are fine. At most ',
        fmtNum(d.max_numbers),
        ' numbers per campaign; repeated numbers get one message.',
      ),
    ];
    if (this.csvErr) body.push(notice('bad', this.csvErr));
    if (c) {
      body.push(
        figures([
          [fmtNum(c.rows), 'rows in ' + (this.csvName || 'the file')],
          [fmtNum(c.valid), 'valid numbers'],
          [fmtNum(c.duplicates), 'repeated (left out)'],
          [fmtNum(c.invalid), 'not valid (left out)'],
        ]),
      );
      if (c.too_many) body.push(notice('bad', c.message || 'A campaign can have at most ' + fmtNum(c.max) + ' numbers.'));
      else if (!(Number(c.valid) > 0)) body.push(notice('bad', 'The file has no valid numbers.'));
      const probs = c.problems || [];
      if (probs.length) {
        body.push(h('p', null, Number(c.invalid) > probs.length ? 'The first ' + probs.length + ' rows that are not valid:' : 'Rows that are not valid:'));
        body.push(table(['Row', 'Says', 'Why'], probs.map((p) => h('tr', null, h('td', null, String(p.row)), h('td', null, p.value), h('td', null, p.reason)))));
      }
    }
    return card('1. Who gets it', null, body);
  }
  renderMessage(d) {
    const maxText = Number(d.max_text) || 4000;
    const n = cpLen(this.text);
    const types = d.file_types || [];
    const emoji = (list) => list.map((e) => h('button', { type: 'button', className: 'emoji', onclick: () => this.insertEmoji(e), 'aria-label': 'Insert ' + e }, e));
    return card(
      '2. The message',
      null,
      h('div', { className: 'emoji-bar' }, emoji(EMOJI_TOP), btn(this.moreEmoji ? 'Less emoji' : 'More emoji', () => this.set({ moreEmoji: !this.moreEmoji }), { small: true })),
      this.moreEmoji ? h('div', { className: 'emoji-grid' }, emoji(EMOJI_MORE)) : null,
      h('textarea', { id: 'campaign-text', rows: '6', placeholder: 'Type the message. It is sent exactly as written.', 'aria-label': 'Message', value: this.text, oninput: (e) => { this.edited(); this.set({ text: e.target.value }); } }),
      h('div', { className: 'counter' + (n > maxText ? ' over' : '') }, fmtNum(n) + ' of ' + fmtNum(maxText) + ' characters'),
      h(
        'div',
        { className: 'row' },
        h('label', { className: 'field' }, h('span', { className: 'field-label' }, 'Attach a file (optional, the same file for everyone)'), h('input', { key: 'file' + this.fileKey, type: 'file', accept: types.map((t) => '.' + t).join(','), onchange: (e) => this.chooseFile(e.target.files[0]) })),
        this.upload ? btn('Remove the file', () => this.removeFile(), { small: true }) : null,
      ),
      this.uploading ? h('p', { className: 'muted' }, 'Uploading…') : null,
      this.upload
        ? h('p', null, 'Attached: ' + this.upload.file_name + ' (' + Math.max(1, Math.round((Number(this.upload.size) || 0) / 1024)) + ' KB). The text above goes with it as its caption.')
        : null,
      this.fileErr ? notice('bad', this.fileErr) : null,
      h('p', { className: 'muted' }, types.join(', ') + '; up to ' + Math.round((Number(d.max_file_bytes) || 0) / 1048576) + ' MB.'),
    );
  }
  renderSender(d) {
    const nums = d.numbers || [];
    if (!nums.length) return card('3. Send from', null, notice('warn', 'Add a WhatsApp number on the WhatsApp page first.'));
    const n = this.number();
    const reason = this.blocker();
    const valid = this.check ? Number(this.check.valid) || 0 : 0;
    const usable = this.check && valid > 0 && !this.check.too_many;
    let estimate = null;
    if (usable && n) {
      const limit = Number(n.daily_limit) || 0;
      const days = limit === 0 ? 0 : Math.max(1, Math.ceil(valid / limit));
      estimate = h('p', null, count(valid, 'message', 'messages') + ' at this number\'s daily limit of ' + fmtNum(limit) + ': about ' + count(days, 'day', 'days') + '. Quiet hours and the pauses between messages apply (Safety page).');
    }
    return card(
      '3. Send from',
      null,
      field(
        'WhatsApp number',
        h(
          'select',
          { value: this.chosen, onchange: (e) => { this.edited(); this.set({ chosen: e.target.value }); } },
          nums.length === 1 ? null : h('option', { value: '' }, 'Choose…'),
          nums.map((x) => h('option', { value: x.id }, x.phone ? x.label + ' · +' + x.phone + ' (' + stateLabel(x.state) + ')' : x.label + ' (' + stateLabel(x.state) + ')')),
        ),
      ),
      n && n.state !== 'connected' ? notice('warn', 'This number is not connected now. The messages wait until it is connected again.') : null,
      checkbox(this.permission, (v) => { this.edited(); this.set({ permission: v }); }, ' I have permission to message these numbers.'),
      estimate,
      h('div', { className: 'row' }, btn(this.starting ? 'Starting…' : 'Start campaign', () => this.start(), { primary: true, disabled: !!reason, title: reason || null })),
      this.startResult ? h('div', { className: 'start-result' }, notice(this.startResult.tone, this.startResult.text)) : null,
      reason && !this.startResult ? h('p', { className: 'muted start-reason' }, reason + '.') : null,
    );
  }
  renderPast(d) {
    const list = d.campaigns || [];
    if (!list.length) return card('Past campaigns', null, placeholder('No campaigns yet.'));
    return card(
      'Past campaigns',
      null,
      stackTable(
        ['Started', 'Sent from', 'Text', 'Total', 'Sent', 'Failed', 'Status', ''],
        list.map((c) => {
          const st = CAMPAIGN_STATUS[c.status] || [String(c.status ?? ''), 'muted'];
          return h(
            'tr',
            { 'data-id': c.id },
            h('td', null, fmtTime(c.created_at)),
            h('td', null, c.removed ? 'Removed number' : c.phone ? c.label + ' · …' + String(c.phone).slice(-4) : c.label),
            h('td', null, c.text_start ? c.text_start : h('span', { className: 'muted' }, '(no text)'), c.file_name ? h('div', { className: 'small' }, '📎 ' + c.file_name) : null),
            h('td', null, fmtNum(c.total)),
            h('td', null, fmtNum(c.sent)),
            h('td', null, fmtNum(c.failed)),
            h('td', null, badge(st[1], st[0]), c.status === 'running' ? h('div', { className: 'small muted' }, fmtNum(c.waiting) + ' waiting') : null),
            h('td', null, c.status === 'running' ? btn('Stop', () => this.stop(c), { small: true, danger: true }) : null),
          );
        }),
      ),
    );
  }
}

PAGE_CLASSES.campaign = CampaignPage;

// ---------------------------------------------------------------------------
// Reminders page.

function reminderForm(c) {
  c = c || {};
  return {
    enabled: !!c.enabled,
    host: String(c.host ?? ''),
    port: c.port === undefined || c.port === null ? '' : String(c.port),
    company: String(c.company ?? ''),
    every: c.every_days === undefined || c.every_days === null ? '' : String(c.every_days),
    grace: c.grace_days === undefined || c.grace_days === null ? '' : String(c.grace_days),
    min: c.min_amount === undefined || c.min_amount === null ? '' : String(c.min_amount),
    time: String(c.send_time ?? ''),
    excluded: (c.excluded || []).join('\n'),
    sender: String(c.profile_id ?? ''),
  };
}

function reminderBody(f) {
  return {
    enabled: f.enabled,
    host: f.host.trim(),
    port: Number(f.port),
    company: f.company,
    every_days: Number(f.every),
    grace_days: Number(f.grace),
    min_amount: Number(f.min),
    send_time: f.time,
    excluded: f.excluded.split('\n').map((s) => s.trim()).filter(Boolean),
    profile_id: f.sender,
  };
}

class RemindersPage extends Page {
  mount() {
    this.unavailable = false;
    this.loaded = false;
    this.loadErr = '';
    this.form = null;
    this.saved = null;
    this.status = null;
    this.senderProblem = '';
    this.profiles = [];
    this.companies = [];
    this.plan = null;
    this.planErr = '';
    this.ticked = [];
    this.history = null;
    this.busy = false;
    this.open();
  }
  async open() {
    try {
      const [r, p] = await Promise.all([api.json('GET', '/api/reminders'), api.json('GET', '/api/profiles')]);
      this.profiles = (p && p.profiles) || [];
      this.take(r);
      this.companies = this.form.company ? [this.form.company] : [];
      this.loaded = true;
      redraw();
      this.loadHistory();
    } catch (e) {
      if (e.status === 501) this.set({ unavailable: true });
      else this.set({ loadErr: errText(e) });
    }
  }
  take(r) {
    r = r || {};
    this.form = reminderForm(r.config);
    if (!this.profiles.some((p) => p.id === this.form.sender)) this.form.sender = '';
    const c = r.config || {};
    this.saved = JSON.stringify({
      enabled: !!c.enabled, host: String(c.host ?? ''), port: Number(c.port) || 0, company: String(c.company ?? ''),
      every_days: Number(c.every_days) || 0, grace_days: Number(c.grace_days) || 0, min_amount: Number(c.min_amount) || 0,
      send_time: String(c.send_time ?? ''), excluded: c.excluded || [], profile_id: String(c.profile_id ?? ''),
    });
    this.status = r.status || null;
    this.senderProblem = r.sender_problem || '';
  }
  changed() {
    return this.form && JSON.stringify(reminderBody(this.form)) !== this.saved;
  }
  async loadHistory() {
    try {
      const r = await api.json('GET', '/api/reminders/history');
      this.set({ history: (r && r.history) || [] });
    } catch (e) {
      // The history is a bonus; the page works without it.
    }
  }
  async testTally() {
    this.set({ busy: true });
    try {
      const r = await api.json('POST', '/api/reminders/test-tally', { host: this.form.host.trim(), port: Number(this.form.port) });
      const names = ((r && r.companies) || []).map((c) => c.name);
      const list = [];
      for (const n of [this.form.company].concat(names)) if (n && !list.includes(n)) list.push(n);
      this.companies = list;
      if (names.length === 1 && !this.form.company) this.form.company = names[0];
      this.notify('ok', names.length ? 'Connected. TallyPrime has ' + names.length + ' company(ies) open.' : 'Connected, but no company is open in TallyPrime.');
    } catch (e) {
      this.notify('bad', errText(e));
    }
    this.set({ busy: false });
  }
  async save() {
    try {
      const r = await api.json('PUT', '/api/reminders/config', reminderBody(this.form));
      this.take(r);
      if (this.form.company && !this.companies.includes(this.form.company)) this.companies.unshift(this.form.company);
      this.notify('ok', 'Saved.');
      return true;
    } catch (e) {
      this.notify('bad', errText(e));
      return false;
    }
  }
  async preview() {
    this.set({ busy: true });
    if (await this.save()) {
      try {
        const r = await api.json('POST', '/api/reminders/preview');
        this.plan = (r && r.plan) || null;
        this.planErr = '';
        this.ticked = [];
      } catch (e) {
        this.plan = null;
        this.planErr = errText(e);
      }
    }
    this.set({ busy: false });
  }
  async run(parties) {
    this.set({ busy: true });
    try {
      const r = await api.json('POST', '/api/reminders/run', { parties });
      const queued = Number(r && r.result && r.result.queued) || 0;
      this.notify('ok', fmtNum(queued) + ' reminder(s) queued. They go out under the safety limits; see Messages.');
      this.loadHistory();
      try {
        const s = await api.json('GET', '/api/reminders');
        this.status = (s && s.status) || null;
        this.senderProblem = (s && s.sender_problem) || '';
      } catch (e) {
        // The status line waits for the next opening.
      }
      this.busy = false;
      await this.preview();
    } catch (e) {
      this.notify('bad', errText(e));
    }
    this.set({ busy: false });
  }
  neverRemind(party) {
    const lines = this.form.excluded.split('\n').map((s) => s.trim()).filter(Boolean);
    if (!lines.some((l) => l.toLowerCase() === party.toLowerCase())) {
      lines.push(party);
      this.form.excluded = lines.join('\n');
    }
    this.notify('info', party + ' will be left out once you press Save.');
  }
  async cancelQueue() {
    try {
      const r = await api.json('POST', '/api/reminders/cancel-queue');
      this.notify('ok', fmtNum(r && r.cancelled) + ' waiting reminder(s) cancelled.');
    } catch (e) {
      this.notify('bad', errText(e));
    }
    this.loadHistory();
  }
  view() {
    if (this.unavailable) return [pageHead('Reminders', null), h('p', { className: 'muted' }, 'Payment reminders are not available in this build.')];
    if (!this.loaded) return [this.renderNotice(), this.loadErr ? notice('bad', this.loadErr) : loading()];
    const f = this.form;
    const upd = (k) => (e) => {
      f[k] = e.target.value;
      redraw();
    };
    const out = [
      pageHead('Reminders', 'Reminds customers about overdue bills on WhatsApp, using the bills in TallyPrime. TallyPrime must be open with the company loaded.'),
      this.renderNotice(),
    ];
    const one = this.profiles.length === 1;
    out.push(
      card(
        'TallyPrime connection',
        null,
        h(
          'div',
          { className: 'row' },
          field('Host', h('input', { type: 'text', value: f.host, oninput: upd('host') })),
          field('Port', h('input', { type: 'text', inputmode: 'numeric', value: f.port, oninput: upd('port') })),
          btn('Test connection', () => this.testTally(), { disabled: this.busy }),
        ),
        h('p', { className: 'help muted' }, 'In TallyPrime press F1 > Settings > Connectivity and switch the server on; the port is shown there (9000 unless you changed it).'),
        field(
          'Company to remind for',
          h('select', { value: f.company, onchange: upd('company') }, h('option', { value: '' }, 'Choose…'), this.companies.map((c) => h('option', { value: c }, c))),
          'Press Test connection to load the list of open companies.',
        ),
        field(
          'Send reminders from',
          h(
            'select',
            { value: f.sender || (one ? this.profiles[0].id : ''), onchange: upd('sender') },
            one ? null : h('option', { value: '' }, 'Choose…'),
            this.profiles.map((p) => h('option', { value: p.id }, p.label + ' ' + (p.phone ? '(' + fmtPhone(p.phone) + ')' : ''))),
          ),
          'Press Save under “When to remind” to keep a new choice.',
        ),
        this.senderProblem ? notice('warn', this.senderProblem) : null,
      ),
    );
    const st = this.status || {};
    const last = st.last_result;
    out.push(
      card(
        'When to remind',
        [btn('Save', () => this.save(), { primary: true, disabled: !this.changed() })],
        checkbox(f.enabled, (v) => { f.enabled = v; redraw(); }, ' Send reminders by themselves every day'),
        h(
          'div',
          { className: 'grid2' },
          field('Time of day', h('input', { type: 'time', value: f.time, oninput: upd('time') })),
          field('Remind each customer at most once in (days)', h('input', { type: 'text', inputmode: 'numeric', value: f.every, oninput: upd('every') })),
          field('Only bills that are this many days overdue', h('input', { type: 'text', inputmode: 'numeric', value: f.grace, oninput: upd('grace') })),
          field('Leave out customers who owe less than', h('input', { type: 'text', inputmode: 'decimal', value: f.min, oninput: upd('min') })),
        ),
        field('Customers never to remind (one name per line, as in Tally)', h('textarea', { rows: '4', value: f.excluded, oninput: upd('excluded') })),
        h(
          'p',
          { className: 'muted' },
          'Reminders use the standard wording (or the wording you saved earlier). Reminders are automatic messages: they wait for quiet hours to end and for the random pauses (see ',
          link('safety', 'Safety'),
          ').',
          st.next_run && f.enabled ? ' Next automatic run: ' + fmtTime(st.next_run) + '.' : '',
        ),
        last
          ? notice(last.error ? 'bad' : 'info', 'Last run ' + fmtTime(last.at) + ': ' + (last.error ? last.error : fmtNum(last.queued) + ' queued, ' + fmtNum(last.skipped) + ' left out.'))
          : null,
      ),
    );
    out.push(this.renderPlan());
    const hist = this.history;
    out.push(
      card(
        'Reminders sent',
        [btn('Cancel waiting reminders', () => this.cancelQueue(), { small: true, danger: true })],
        !hist || !hist.length
          ? placeholder('Nothing yet.')
          : stackTable(
              ['When', 'Customer', 'Number', 'Amount', 'Status'],
              hist.map((r) =>
                h('tr', null, h('td', null, fmtTime(r.at)), h('td', null, r.party), h('td', null, r.mobile ? fmtPhone(r.mobile) : '—'), h('td', null, String(r.amount ?? '')), h('td', null, r.status ? stateBadge(r.status) : h('span', { className: 'muted' }, 'removed'))),
              ),
            ),
      ),
    );
    return out;
  }
  renderPlan() {
    const plan = this.plan;
    const cands = (plan && plan.candidates) || [];
    const blockedSend = this.busy || !!(plan && plan.profile_err);
    const actions = [btn('Check Tally now', () => this.preview(), { disabled: this.busy || !this.form.company })];
    if (cands.some((c) => c.send)) actions.push(btn('Send to all marked', () => this.run([]), { primary: true, disabled: blockedSend }));
    const body = [];
    if (this.planErr) body.push(notice('bad', this.planErr));
    if (plan && plan.profile_err) body.push(notice('warn', plan.profile_err));
    if (plan && !plan.profile_err) body.push(h('p', null, 'Sent from ' + (plan.profile || '') + ' for ' + (plan.company || '') + '.'));
    if (!plan) body.push(placeholder('Press “Check Tally now” to see which customers are overdue.'));
    else if (!cands.length) body.push(placeholder('No customer has an overdue bill.'));
    else {
      const onPurpose = (c) => c.skip === 'Left out on purpose';
      body.push(
        stackTable(
          ['', 'Customer', 'Number', 'Owes', 'Bills', 'Oldest', 'Result', ''],
          cands.map((c) =>
            h(
              'tr',
              null,
              h(
                'td',
                null,
                h('input', {
                  type: 'checkbox',
                  'aria-label': 'Choose ' + c.party,
                  disabled: !c.mobile || onPurpose(c),
                  checked: this.ticked.includes(c.party),
                  onchange: (e) => {
                    this.ticked = e.target.checked ? this.ticked.concat([c.party]) : this.ticked.filter((p) => p !== c.party);
                    redraw();
                  },
                }),
              ),
              h('td', null, c.party, h('details', null, h('summary', null, 'Message'), h('div', { className: 'pre' }, c.message || ''))),
              h('td', null, c.mobile ? fmtPhone(c.mobile) : '—'),
              h('td', null, c.amount_text || ''),
              h('td', null, String(c.bills ?? '')),
              h('td', null, fmtNum(c.overdue_days) + ' days'),
              h('td', null, c.send ? badge('ok', 'Will be reminded') : h('span', { className: 'muted' }, c.skip || '')),
              h('td', null, onPurpose(c) ? null : btn('Never remind', () => this.neverRemind(c.party), { small: true })),
            ),
          ),
        ),
      );
      if (this.ticked.length)
        body.push(
          h('div', { className: 'row' }, btn('Send now to ' + this.ticked.length + ' chosen', () => this.run(this.ticked.slice()), { primary: true, disabled: blockedSend })),
          h('p', { className: 'muted' }, 'Chosen customers are reminded even if they were reminded recently.'),
        );
    }
    return card('Who would be reminded now', actions, body);
  }
}

PAGE_CLASSES.reminders = RemindersPage;

// ---------------------------------------------------------------------------
// Safety page.

const LIMITS = [
  ['daily_cap', 'Messages a day', 'same', 'Counted from midnight. The rest wait until tomorrow.'],
  ['per_minute', 'Most messages a minute', 'per_minute', 'A hard limit for every message, also those you send by hand.'],
  ['delay_min_s', 'Shortest pause between automatic messages (seconds)', 'delay', ''],
  ['delay_max_s', 'Longest pause between automatic messages (seconds)', 'delay', ''],
  ['long_every_min', 'Longer pause after at least this many messages', 'same', ''],
  ['long_every_max', 'Longer pause after at most this many messages', 'same', ''],
  ['long_pause_min_s', 'Shortest long pause (seconds)', 'delay', ''],
  ['long_pause_max_s', 'Longest long pause (seconds)', 'delay', ''],
  ['same_recipient_s', 'Gap between automatic messages to the same person (seconds)', 'same', ''],
  ['warmup_days', 'Warm-up days for a new number (0 = off)', 'same', 'A new number may send 30 messages on day 1, 60 on day 2, and so on.'],
];
const LEVELS = [['fast', 'Fast'], ['standard', 'Standard'], ['careful', 'Careful']];
const levelLabel = (v) => (LEVELS.find((l) => l[0] === v) || [v, String(v ?? '')])[1];

function safetyForm(s) {
  s = s || {};
  const f = { level: String(s.level ?? 'standard'), quiet_on: !!s.quiet_on, quiet_start: String(s.quiet_start ?? ''), quiet_end: String(s.quiet_end ?? ''), limits: {} };
  for (const [k] of LIMITS) f.limits[k] = s[k] === undefined || s[k] === null ? '' : String(s[k]);
  return f;
}

function safetyBody(f) {
  const b = { level: f.level, quiet_on: f.quiet_on, quiet_start: f.quiet_start, quiet_end: f.quiet_end };
  for (const [k] of LIMITS) b[k] = Number(f.limits[k]);
  return b;
}

// The value that a limit really has at a level, as the editor shows it.
function actuallyUsed(text, kind, mult) {
  const t = String(text).trim();
  if (t === '' || isNaN(Number(t))) return '-';
  const v = Number(t);
  if (kind === 'per_minute') return String(Math.max(1, Math.floor(v * mult.per_minute + 0.5)));
  if (kind === 'delay') {
    const x = v * mult.delay;
    return Number.isInteger(x) ? String(x) : x.toFixed(1);
  }
  return String(v);
}

class SafetyPage extends Page {
  mount() {
    this.data = null;
    this.unavailable = false;
    this.forms = {}; // 'defaults' and number ids
    this.allForm = null;
    this.tab = null;
    this.copyTo = '';
    this.poller(5000, () => this.load());
  }
  async load() {
    try {
      const r = await api.json('GET', '/api/safety');
      this.data = r || {};
      if (!this.forms.defaults) this.forms.defaults = safetyForm(this.data.settings);
      for (const p of this.data.profiles || []) if (!this.forms[p.id]) this.forms[p.id] = safetyForm(p.settings);
      if (!this.allForm) this.allForm = this.allFrom(this.data.settings);
      redraw();
    } catch (e) {
      if (e.status === 501) this.set({ unavailable: true });
    }
  }
  allFrom(s) {
    s = s || {};
    return { breaker: String(s.breaker_failures ?? ''), invalid: String(s.invalid_days ?? '') };
  }
  async act(fn, okText) {
    try {
      await fn();
      this.notify('ok', okText);
    } catch (e) {
      this.notify('bad', errText(e));
    }
    this.load();
  }
  saveNumber(p) {
    this.act(async () => {
      const r = await api.json('PUT', '/api/safety/profiles/' + seg(p.id) + '/settings', safetyBody(this.forms[p.id]));
      this.forms[p.id] = safetyForm(r && r.settings);
    }, 'Saved. The new limits apply to the next message from this number.');
  }
  useDefaults(p) {
    this.act(async () => {
      await api.json('DELETE', '/api/safety/profiles/' + seg(p.id) + '/settings');
      delete this.forms[p.id];
    }, 'This number uses the defaults again.');
  }
  copy(p) {
    const to = this.copyTo;
    this.act(async () => {
      await api.json('POST', '/api/safety/profiles/' + seg(p.id) + '/copy', { to });
      delete this.forms[to];
      this.copyTo = '';
    }, 'Copied. The saved settings of this number now apply to the other number too.');
  }
  saveDefaults() {
    this.act(async () => {
      const body = Object.assign({}, this.data.settings || {}, safetyBody(this.forms.defaults));
      const r = await api.json('PUT', '/api/safety/settings', body);
      this.forms.defaults = safetyForm(r && r.settings);
      for (const p of this.data.profiles || []) if (!p.own) delete this.forms[p.id];
    }, 'Saved. Numbers without their own settings use these from the next message.');
  }
  saveAll() {
    this.act(async () => {
      const body = Object.assign({}, this.data.settings || {}, { breaker_failures: Number(this.allForm.breaker), invalid_days: Number(this.allForm.invalid) });
      const r = await api.json('PUT', '/api/safety/settings', body);
      this.allForm = this.allFrom(r && r.settings);
    }, 'Saved.');
  }
  pause(p, on) {
    this.act(() => api.json('POST', '/api/safety/profiles/' + seg(p.id) + (on ? '/pause' : '/resume')), on ? 'Paused.' : 'Resumed.');
  }
  clearInvalid(number) {
    this.act(() => api.json('DELETE', '/api/safety/invalid-numbers' + (number === undefined ? '' : qs({ number }))), 'Cleared.');
  }
  view() {
    if (this.unavailable) return [pageHead('Safety', null), h('p', { className: 'muted' }, 'The safety layer is not available in this build.')];
    const out = [
      pageHead('Safety', 'Keeps sending calm and human-like: daily limits, pauses between messages, quiet hours. Each WhatsApp number has its own limits. These limits lower the risk of WhatsApp restricting a number; they cannot remove it.'),
      this.renderNotice(),
    ];
    if (!this.data) {
      out.push(loading());
      return out;
    }
    const profiles = this.data.profiles || [];
    let tab = this.tab;
    if (tab !== 'defaults' && !profiles.some((p) => p.id === tab)) tab = profiles.length ? profiles[0].id : 'defaults';
    const tabs = h(
      'div',
      { className: 'tabs', role: 'tablist' },
      profiles.map((p) => h('button', { type: 'button', role: 'tab', className: 'tab' + (tab === p.id ? ' current' : ''), 'aria-selected': tab === p.id ? 'true' : 'false', onclick: () => this.set({ tab: p.id, copyTo: '' }) }, p.label, p.phone ? h('span', { className: 'muted' }, ' +' + p.phone) : null)),
      h('button', { type: 'button', role: 'tab', className: 'tab' + (tab === 'defaults' ? ' current' : ''), 'aria-selected': tab === 'defaults' ? 'true' : 'false', onclick: () => this.set({ tab: 'defaults' }) }, 'Defaults'),
    );
    const body = [tabs];
    if (!profiles.length) body.push(h('p', null, 'No WhatsApp number is set up yet. The defaults below are used for new numbers.'));
    if (tab === 'defaults') {
      body.push(h('p', null, 'Used by numbers that have no settings of their own. A new number starts with these.'), this.editor(this.forms.defaults), btn('Save defaults', () => this.saveDefaults(), { primary: true }));
    } else {
      const p = profiles.find((x) => x.id === tab);
      body.push(this.numberTab(p, profiles));
    }
    out.push(card(null, null, body));
    const af = this.allForm;
    out.push(
      card(
        'All numbers',
        [btn('Save', () => this.saveAll(), { primary: true })],
        h(
          'div',
          { className: 'grid2' },
          field('Pause a number after this many failures in a row', h('input', { type: 'text', inputmode: 'numeric', value: af.breaker, oninput: (e) => { af.breaker = e.target.value; redraw(); } }), 'Failures while the number is disconnected do not count.'),
          field('Remember numbers that are not on WhatsApp for (days)', h('input', { type: 'text', inputmode: 'numeric', value: af.invalid, oninput: (e) => { af.invalid = e.target.value; redraw(); } })),
        ),
      ),
    );
    const inv = this.data.invalid_numbers || [];
    out.push(
      card(
        'Numbers that are not on WhatsApp',
        inv.length ? [btn('Clear all', () => this.clearInvalid(), { small: true, danger: true })] : [],
        inv.length
          ? table(['Number', 'Last checked', ''], inv.map((n) => h('tr', null, h('td', null, fmtPhone(n.number)), h('td', null, fmtTime(n.last_seen)), h('td', null, btn('Try again', () => this.clearInvalid(n.number), { small: true })))))
          : h('p', { className: 'muted' }, 'None. A number WhatsApp says is not registered is remembered here and skipped, so it does not use your limits again.'),
      ),
    );
    return out;
  }
  numberTab(p, profiles) {
    const s = p.safety || {};
    const others = profiles.filter((x) => x.id !== p.id);
    return [
      h('div', { className: 'card-head' }, h('h2', null, p.label, p.phone ? h('span', { className: 'muted' }, ' ' + fmtPhone(p.phone)) : null, ' ', stateBadge(p.state)), h('div', { className: 'actions' }, s.paused ? btn('Resume', () => this.pause(p, false), { primary: true }) : btn('Pause', () => this.pause(p, true)))),
      s.paused ? notice('bad', s.reason || '') : null,
      s.restricted ? notice('bad', 'WhatsApp may have restricted this number. Sending is on hold until you have checked it.') : null,
      !s.paused && !s.restricted && s.holding ? notice('warn', s.holding) : null,
      figures([
        [fmtNum(s.sent_today) + ' / ' + fmtNum(s.daily_cap), 'sent today'],
        [fmtNum(s.sent_last_minute) + ' / ' + fmtNum(s.per_minute), 'in the last minute'],
        [fmtNum(s.failures), 'failures in a row'],
        [s.quiet_now ? 'Quiet hours' : 'Normal', s.next_send_at ? 'next automatic message after ' + fmtTime(s.next_send_at) : 'automatic messages'],
      ]),
      p.own ? h('p', null, 'This number has its own settings. ', btn('Use the defaults', () => this.useDefaults(p), { small: true })) : h('p', null, 'This number uses the defaults until you save settings for it.'),
      this.editor(this.forms[p.id] || (this.forms[p.id] = safetyForm(p.settings))),
      btn('Save for ' + p.label, () => this.saveNumber(p), { primary: true }),
      others.length
        ? h(
            'div',
            { className: 'row copy-row' },
            h('select', { 'aria-label': 'Choose a number', value: this.copyTo, onchange: (e) => this.set({ copyTo: e.target.value }) }, h('option', { value: '' }, 'Choose a number'), others.map((o) => h('option', { value: o.id }, o.label))),
            btn('Copy these settings to another number', () => this.copy(p), { disabled: !this.copyTo }),
          )
        : null,
    ];
  }
  editor(f) {
    const levels = this.data.levels || {};
    const mult = levels[f.level] ? { delay: Number(levels[f.level].delay), per_minute: Number(levels[f.level].per_minute) } : { delay: 1, per_minute: 1 };
    const L = levelLabel(f.level);
    const explain =
      mult.delay === 1 && mult.per_minute === 1
        ? L + ': the values you set are used as they are.'
        : L + ': pauses are ' + mult.delay + ' times as long and the per-minute limit is ' + mult.per_minute + ' times what you set. The daily limit, the same-person gap and the long-pause counts stay as you set them.';
    const rows = LIMITS.map(([k, label, kind, help]) =>
      h(
        'tr',
        null,
        h('td', null, label, help ? h('div', { className: 'small muted' }, help) : null),
        h('td', null, h('input', { type: 'text', inputmode: 'decimal', className: 'short', 'aria-label': label, 'data-key': k, value: f.limits[k], oninput: (e) => { f.limits[k] = e.target.value; redraw(); } })),
        h('td', null, h('span', { className: 'mono' }, actuallyUsed(f.limits[k], kind, mult))),
      ),
    );
    rows.push(
      h(
        'tr',
        null,
        h('td', null, 'Quiet hours for automatic messages'),
        h(
          'td',
          null,
          h(
            'span',
            { className: 'quiet' },
            checkbox(f.quiet_on, (v) => { f.quiet_on = v; redraw(); }, ' On'),
            h('input', { type: 'time', 'aria-label': 'Quiet hours from', value: f.quiet_start, oninput: (e) => { f.quiet_start = e.target.value; redraw(); } }),
            h('span', { className: 'inline' }, ' to ', h('input', { type: 'time', 'aria-label': 'Quiet hours until', value: f.quiet_end, oninput: (e) => { f.quiet_end = e.target.value; redraw(); } })),
          ),
        ),
        h('td', null, h('span', { className: 'mono' }, f.quiet_on ? fmtHHMM(f.quiet_start) + ' to ' + fmtHHMM(f.quiet_end) : 'Off')),
      ),
    );
    return h(
      'div',
      { className: 'editor' },
      field('Safety level', h('select', { value: f.level, onchange: (e) => { f.level = e.target.value; redraw(); } }, LEVELS.map(([v, l]) => h('option', { value: v }, l)))),
      h('p', { className: 'muted' }, explain),
      stackTable(['Setting', 'You set', 'Actually used at ' + L], rows),
      h('p', { className: 'muted' }, 'Messages you send by pressing the button skip the pauses and quiet hours but still obey the daily and per-minute limits. Messages sent automatically use everything above. While a number is warming up it may send fewer than its daily limit.'),
    );
  }
}

PAGE_CLASSES.safety = SafetyPage;

// ---------------------------------------------------------------------------
// Settings page.

function dropForm(d) {
  d = d || {};
  return {
    enabled: !!d.enabled,
    dir: String(d.dir ?? ''),
    share_name: String(d.share_name ?? ''),
    share_user: String(d.share_user ?? ''),
    password: '',
    clear: false,
    password_set: !!d.share_password_set,
    interval: d.interval_s === undefined ? '' : String(d.interval_s),
    done: d.done_days === undefined ? '' : String(d.done_days),
    failed: d.failed_days === undefined ? '' : String(d.failed_days),
    types: (d.types || []).join(', '),
    unc: String(d.unc ?? ''),
  };
}

class SettingsPage extends Page {
  mount() {
    this.settings = null;
    this.isd = '';
    this.drop = null; // null before the answer, 'hidden' after a 501
    this.dform = null;
    this.open();
  }
  async open() {
    api
      .json('GET', '/api/settings')
      // What the user typed while the answer was on its way is kept, not replaced.
      .then((r) => this.set({ settings: r || {}, isd: this.isd !== '' ? this.isd : String((r && r.default_isd) || '') }))
      .catch((e) => this.notify('bad', errText(e)));
    try {
      const r = await api.json('GET', '/api/drop');
      this.set({ drop: (r && r.drop) || {}, dform: dropForm(r && r.drop) });
    } catch (e) {
      if (e.status === 501) this.set({ drop: 'hidden' });
      else this.notify('bad', errText(e));
    }
  }
  async saveISD() {
    try {
      const r = await api.json('PUT', '/api/settings', { default_isd: this.isd.trim() });
      const v = String((r && r.default_isd) || this.isd.trim());
      this.settings = Object.assign({}, this.settings, { default_isd: v });
      this.isd = v;
      this.notify('ok', 'Saved.');
    } catch (e) {
      this.notify('bad', errText(e));
    }
  }
  async saveDrop() {
    const f = this.dform;
    const unc = f.dir.trim().startsWith('\\\\');
    const body = {
      enabled: f.enabled,
      dir: f.dir.trim(),
      share_name: f.share_name.trim(),
      interval_s: Number(f.interval),
      done_days: Number(f.done),
      failed_days: Number(f.failed),
      types: f.types.split(',').map((s) => s.trim()).filter(Boolean),
      share_user: unc ? f.share_user.trim() : '',
      share_password: unc ? f.password : '',
      share_password_clear: unc ? f.clear : true,
    };
    try {
      const r = await api.json('PUT', '/api/settings/drop-folder', body);
      this.drop = (r && r.drop) || {};
      this.dform = dropForm(this.drop);
      if (r && r.connect_error) this.notify('bad', 'Saved, but the folder cannot be used yet: ' + r.connect_error);
      else this.notify('ok', 'Saved. The folder is read with these settings from the next check.');
    } catch (e) {
      this.notify('bad', errText(e));
    }
  }
  view() {
    const s = this.settings;
    const saved = s ? String(s.default_isd || '') : '';
    const isdOK = /^[1-9][0-9]{0,3}$/.test(this.isd.trim()) && this.isd.trim() !== saved;
    const out = [pageHead('Settings', null), this.renderNotice()];
    out.push(
      card(
        'Phone numbers',
        null,
        field('Country code for numbers without one', h('input', { type: 'text', inputmode: 'numeric', className: 'short', value: this.isd, oninput: (e) => this.set({ isd: e.target.value }) }), 'A 10-digit number from Tally gets this code in front. Use 91 for India.'),
        btn('Save', () => this.saveISD(), { primary: true, disabled: !isdOK }),
      ),
    );
    if (this.drop !== 'hidden') out.push(this.renderDrop());
    out.push(
      card(
        'About this installation',
        null,
        s
          ? h(
              'table',
              { className: 'kv' },
              h(
                'tbody',
                null,
                h('tr', null, h('th', null, 'Version'), h('td', null, s.version || '')),
                h('tr', null, h('th', null, 'Data folder'), h('td', null, h('span', { className: 'mono' }, s.data_dir || ''))),
                h('tr', null, h('th', null, 'PDF folder'), h('td', null, (s.export_dirs || []).join(', '))),
              ),
            )
          : loading(),
      ),
    );
    return out;
  }
  renderDrop() {
    const f = this.dform;
    if (!f) return card('Drop folder (Tally PCs on the network)', null, loading());
    const unc = f.dir.trim().startsWith('\\\\');
    const upd = (k) => (e) => {
      f[k] = e.target.value;
      redraw();
    };
    return card(
      'Drop folder (Tally PCs on the network)',
      null,
      h('p', { className: 'muted' }, 'Tally PCs save the attachment and then a small message file into the ', h('code', null, 'inbox'), ' folder inside this folder, and Velqor sends them from the right WhatsApp number. Share the folder on the network so the other PCs can write to it. Missing sub-folders are created when you press Save.'),
      unc
        ? h('p', { className: 'muted' }, 'The folder is on a file server. Enter a domain account that has full control of it; Velqor signs in with it and keeps the password encrypted on this PC. On the server, give the Tally PCs\' users permission to create files in ', h('code', null, 'inbox'), ' and to read ', h('code', null, 'status'), '.')
        : null,
      f.unc ? h('p', null, 'Type this as the drop folder in the Velqor settings in Tally: ', h('code', null, f.unc), ' This is the network path of the folder on this PC once it is shared.') : null,
      checkbox(f.enabled, (v) => { f.enabled = v; redraw(); }, ' Read the drop folder'),
      field('Drop folder: on this PC (C:\\VelqorDrop) or on a file server (\\\\SERVER\\VelqorDrop)', h('input', { type: 'text', className: 'mono', value: f.dir, oninput: upd('dir') })),
      unc
        ? [
            field('Account that may use that folder (DOMAIN\\user)', h('input', { type: 'text', value: f.share_user, oninput: upd('share_user') })),
            field('Password of that account', h('input', { type: 'password', autocomplete: 'new-password', placeholder: f.password_set ? '•••••• saved; type to change' : null, value: f.password, oninput: upd('password') })),
            f.password_set ? checkbox(f.clear, (v) => { f.clear = v; redraw(); }, ' Remove the saved password') : null,
          ]
        : field('Name of the network share', h('input', { type: 'text', value: f.share_name, oninput: upd('share_name') })),
      h(
        'div',
        { className: 'grid2' },
        field('Check every (seconds, 5 to 600)', h('input', { type: 'text', inputmode: 'numeric', value: f.interval, oninput: upd('interval') })),
        field('Keep finished files (days)', h('input', { type: 'text', inputmode: 'numeric', value: f.done, oninput: upd('done') })),
        field('Keep rejected files (days)', h('input', { type: 'text', inputmode: 'numeric', value: f.failed, oninput: upd('failed') })),
        field('Attachment types allowed', h('input', { type: 'text', value: f.types, oninput: upd('types') })),
      ),
      btn('Save', () => this.saveDrop(), { primary: true, disabled: !this.drop }),
    );
  }
}

PAGE_CLASSES.settings = SettingsPage;

// ---------------------------------------------------------------------------
// Updates page.

class UpdatesPage extends Page {
  mount() {
    this.info = null;
    this.loadErr = '';
    this.auto = false;
    this.time = '03:00';
    this.running = ''; // 'check', 'install' or 'save' while a call runs
    this.pendingPoll = this.poller(4000, () => this.refresh(), false);
    this.open();
  }
  take(u, settings) {
    this.info = u || {};
    if (settings) {
      const c = this.info.config || {};
      this.auto = !!c.auto_install;
      this.time = String(c.install_time ?? '');
    }
    const pending = this.info.state && this.info.state.pending;
    if (pending) this.pendingPoll.start();
    else this.pendingPoll.stop();
    redraw();
  }
  async open() {
    try {
      const r = await api.json('GET', '/api/updates');
      this.loadErr = '';
      this.take(r && r.updates, true);
    } catch (e) {
      this.set({ loadErr: errText(e) });
      this.notify('bad', errText(e));
    }
  }
  async refresh() {
    try {
      const r = await api.json('GET', '/api/updates');
      this.take(r && r.updates, false);
    } catch (e) {
      // While an update installs the service goes away; the shell handles that.
    }
  }
  async act(kind, fn, okText) {
    this.set({ running: kind });
    try {
      const r = await fn();
      this.take(r && r.updates, true);
      if (okText) this.notify('ok', okText);
    } catch (e) {
      // A refused action may have changed the stored state (a failed installation is
      // kept as its last error): fetch it, so the page shows what is true now. A
      // failure that the page then shows as a line of its own gets no notice beside it.
      let shown = false;
      try {
        const r = await api.json('GET', '/api/updates');
        this.take(r && r.updates, false);
        const st = (this.info && this.info.state) || {};
        shown = !!e.message && (st.last_error === e.message || st.check_error === e.message);
      } catch (e2) {
        // The notice below still says what went wrong.
      }
      if (!shown) this.notify('bad', errText(e));
    }
    this.set({ running: '' });
  }
  view() {
    const out = [pageHead('Updates', null)];
    const u = this.info;
    if (!u)
      return out.concat([card('Updates', null, this.renderNotice(), this.loadErr && !this.notice ? notice('bad', this.loadErr) : null)]);
    const st = u.state || {};
    const busy = !!this.running;
    const body = [
      this.renderNotice(),
      h('p', null, 'Installed version: ', h('b', null, u.current || ''), st.checked ? h('span', { className: 'muted' }, ' · last checked ' + fmtTime(st.checked)) : null),
    ];
    if (st.last_ok) body.push(h('p', null, lineBadge('ok', st.last_ok)));
    if (st.last_error) body.push(h('p', null, lineBadge('bad', st.last_error)));
    if (st.check_error && st.check_error !== st.last_error) body.push(h('p', null, lineBadge('bad', st.check_error)));
    if (st.pending) body.push(h('p', null, lineBadge('warn', 'Installing version ' + st.pending + '. Velqor restarts by itself; this page updates when it is back (messages already in the queue are kept).')));
    const av = st.available;
    if (u.has_newer && av && !st.pending)
      body.push(
        h(
          'div',
          { className: 'card inner' },
          h('p', null, h('b', null, 'Version ' + (av.version || '') + ' is available'), h('span', { className: 'muted' }, ' · ' + String(av.released ?? ''))),
          av.notes ? h('div', { className: 'pre' }, av.notes) : null,
          h(
            'p',
            null,
            btn(this.running === 'install' ? 'Downloading…' : 'Install now', () => this.act('install', () => api.json('POST', '/api/updates/install')), { primary: true, disabled: !u.can_apply || busy }),
            !u.can_apply ? h('span', { className: 'muted' }, ' This build cannot update itself.') : null,
          ),
        ),
      );
    else if (st.checked && !st.check_error) body.push(h('p', { className: 'muted' }, 'You have the latest version.'));
    body.push(
      h('p', null, btn(this.running === 'check' ? 'Checking…' : 'Check for updates', () => this.act('check', () => api.json('POST', '/api/updates/check')), { disabled: busy || !u.has_source })),
      h('p', { className: 'muted' }, u.has_source ? 'Velqor looks for updates by itself every hour. Press the button to look right now.' : 'This is a development build; it does not look for updates.'),
      h('h3', null, 'Settings'),
      h(
        'p',
        { className: 'row' },
        checkbox(this.auto, (v) => this.set({ auto: v }), ' Install by itself, when no message is waiting, after'),
        h('input', { type: 'text', className: 'short', 'aria-label': 'Install time', value: this.time, oninput: (e) => this.set({ time: e.target.value }) }),
      ),
      h('p', { className: 'muted' }, 'Every update is signed by the publisher and checked before it runs. An update stops Velqor for about a minute while it installs; the WhatsApp link and the queue are kept.'),
      btn('Save', () => this.act('save', () => api.json('PUT', '/api/updates/config', { auto_install: this.auto, install_time: this.time }), 'Saved.'), { primary: true, disabled: busy }),
    );
    return out.concat([card('Updates', null, body)]);
  }
}

PAGE_CLASSES.updates = UpdatesPage;

// ---------------------------------------------------------------------------
// Support page.

const TICKET_STATUS = { open: ['Open', 'info'], waiting: ['Your reply needed', 'warn'], done: ['Done', 'ok'], declined: ['Declined', 'muted'] };
const TOPICS = [['not_working', 'Something is not working'], ['other', 'Other']];
const ATTACH_TYPES = ['png', 'jpg', 'jpeg', 'pdf', 'txt', 'log', 'zip'];
const ATTACH_MAX = 5242880;

function ticketBadge(s) {
  const e = TICKET_STATUS[s];
  return e ? badge(e[1], e[0]) : badge('muted', String(s ?? ''));
}

function ticketTitle(t) {
  if (!t) return 'Request';
  const topic = TOPICS.find((x) => x[0] === t.kind);
  if (topic) return topic[1];
  if (t.what) return t.what.charAt(0).toUpperCase() + t.what.slice(1);
  return 'Request';
}

let attachSeq = 0;

// The files chosen for one message: checked here so a refused file never leaves the page.
class Attachments {
  constructor() {
    this.list = [];
    this.problem = '';
    this.preparing = false;
    this.inputKey = 0;
  }
  add(files) {
    this.problem = '';
    for (const f of files) {
      const ext = extOf(f.name);
      if (this.list.length >= 3) {
        this.problem = 'You can attach up to 3 files to one message.';
        break;
      }
      if (ext === null || !ATTACH_TYPES.includes(ext)) this.problem = '"' + f.name + '" cannot be attached. Allowed files: png, jpg, pdf, txt, log, zip.';
      else if (f.size === 0) this.problem = '"' + f.name + '" is empty.';
      else if (f.size > ATTACH_MAX) this.problem = '"' + f.name + '" is ' + fmtSize(f.size) + '. Each file can be up to 5 MB.';
      else this.list.push({ key: ++attachSeq, file: f, diag: false });
    }
    this.inputKey++;
    redraw();
  }
  async diagnostics() {
    this.preparing = true;
    redraw();
    try {
      const blob = await api.download('POST', '/api/support/diagnostics');
      const file = new File([blob], 'velqor-diagnostics.txt', { type: 'text/plain' });
      this.list = this.list.filter((a) => !a.diag);
      this.add([file]);
      const last = this.list[this.list.length - 1];
      if (last && last.file === file) last.diag = true;
    } catch (e) {
      this.problem = errText(e);
    }
    this.preparing = false;
    redraw();
  }
  remove(key) {
    this.list = this.list.filter((a) => a.key !== key);
    redraw();
  }
  clear() {
    this.list = [];
    this.problem = '';
    this.inputKey++;
  }
  view() {
    return h(
      'div',
      { className: 'attachments' },
      h(
        'div',
        { className: 'row' },
        h('label', { className: 'btn' }, 'Attach file…', h('input', { key: 'att' + this.inputKey, type: 'file', multiple: true, className: 'hidden-file', accept: '.png,.jpg,.jpeg,.pdf,.txt,.log,.zip', onchange: (e) => this.add(Array.from(e.target.files)) })),
        btn(this.preparing ? 'Preparing…' : 'Attach diagnostics', () => this.diagnostics(), { disabled: this.preparing }),
        h('span', { className: 'muted small' }, 'Up to 3 files, 5 MB each (png, jpg, pdf, txt, log, zip)'),
      ),
      this.problem ? notice('bad', this.problem) : null,
      h(
        'div',
        { className: 'chips' },
        this.list.map((a) => h('span', { className: 'chip' }, a.file.name + ' · ' + fmtSize(a.file.size), h('button', { type: 'button', className: 'chip-x', 'aria-label': 'Remove ' + a.file.name, onclick: () => this.remove(a.key) }, '✕'))),
      ),
    );
  }
  form(fields) {
    const fd = new FormData();
    for (const k in fields) fd.append(k, fields[k]);
    for (const a of this.list) fd.append('file', a.file, a.file.name);
    return fd;
  }
}

class SupportPage extends Page {
  mount() {
    this.view_ = 'list';
    this.list = null;
    this.listErr = null;
    this.fetching = false;
    this.thread = null;
    this.threadErr = null;
    this.threadId = null;
    this.newForm = null;
    this.reply = null;
    this.sending = false;
    this.sendErr = null;
    this.lastCount = -1;
    this.poll = this.poller(20000, () => this.fetch());
  }
  announce(n) {
    window.dispatchEvent(new CustomEvent('velqor:support-unread', { detail: Number(n) || 0 }));
  }
  fetch() {
    if (this.view_ === 'list') return this.fetchList();
    if (this.view_ === 'thread') return this.fetchThread();
  }
  async fetchList() {
    this.set({ fetching: true });
    try {
      const r = await api.json('GET', '/api/support');
      this.list = r || {};
      this.listErr = null;
      this.announce(r && r.unread);
    } catch (e) {
      this.listErr = e;
    }
    this.set({ fetching: false });
  }
  async fetchThread() {
    const id = this.threadId;
    try {
      const r = await api.json('GET', '/api/support/' + seg(id));
      if (this.threadId !== id || this.view_ !== 'thread') return;
      this.thread = r || {};
      this.threadErr = null;
      this.announce(r && r.unread);
      const n = (this.thread.messages || []).length;
      if (n !== this.lastCount) {
        this.lastCount = n;
        setTimeout(() => {
          const last = document.querySelector('.conversation .bubble-msg:last-child');
          if (last) last.scrollIntoView({ block: 'nearest' });
        }, 0);
      }
    } catch (e) {
      if (this.threadId === id) this.threadErr = e;
    }
    redraw();
  }
  go(view, id) {
    this.view_ = view;
    this.sendErr = null;
    if (view === 'thread') {
      this.threadId = id;
      this.thread = null;
      this.threadErr = null;
      this.lastCount = -1;
      this.reply = { text: '', att: new Attachments() };
    }
    if (view === 'new') this.newForm = { topic: 'not_working', text: '', att: new Attachments(), problem: '' };
    this.poll.stop();
    if (view !== 'new') this.poll.start();
    redraw();
  }
  async sendNew() {
    const f = this.newForm;
    if (!f.text.trim()) {
      this.set({ sendErr: { message: 'Write what you need help with.', code: '' } });
      return;
    }
    this.set({ sending: true, sendErr: null });
    try {
      const r = await api.raw('POST', '/api/support', f.att.form({ topic: f.topic, body: f.text }));
      this.sending = false;
      this.go('thread', r && r.id);
    } catch (e) {
      this.sendErr = e;
    }
    this.set({ sending: false });
  }
  async sendReply() {
    const f = this.reply;
    if (!f.text.trim() && !f.att.list.length) {
      this.set({ sendErr: { message: 'Write a message or attach a file.', code: '' } });
      return;
    }
    this.set({ sending: true, sendErr: null });
    try {
      await api.raw('POST', '/api/support/' + seg(this.threadId) + '/reply', f.att.form({ body: f.text }));
      f.text = '';
      f.att.clear();
      this.notify('ok', 'Sent.');
      this.fetchThread();
    } catch (e) {
      this.sendErr = e;
      if (e.code === 'closed') this.fetchThread();
    }
    this.set({ sending: false });
  }
  async downloadFile(file) {
    try {
      const blob = await api.download('GET', '/api/support/' + seg(this.threadId) + '/file/' + seg(file.id));
      saveBlob(blob, file.name, 10000);
      this.notify('ok', 'Downloaded ' + file.name + '. Open it from your Downloads folder.');
    } catch (e) {
      this.notify('bad', errText(e));
    }
  }
  errorBlock(e, retry) {
    return h(
      'div',
      { className: 'error-block' },
      notice('warn', errText(e)),
      e.code === 'offline' || e.code === 'server' ? btn('Try again', retry) : null,
    );
  }
  sendNotice() {
    const e = this.sendErr;
    if (!e) return null;
    return notice(e.code === 'offline' ? 'warn' : 'bad', e.message || 'Something went wrong');
  }
  view() {
    if (this.view_ === 'new') return this.renderNew();
    if (this.view_ === 'thread') return this.renderThread();
    return this.renderList();
  }
  renderList() {
    const out = [
      pageHead('Support', 'Write to your supplier from here. Your messages and their answers are also in your web portal.', btn('Refresh', () => this.fetchList(), { disabled: this.fetching }), btn('New request', () => this.go('new'), { primary: true })),
      this.renderNotice(),
    ];
    if (this.listErr) out.push(this.errorBlock(this.listErr, () => this.fetchList()));
    const tickets = this.list && this.list.tickets;
    let body;
    if (!this.list) body = this.listErr ? null : loading();
    else if (!tickets || !tickets.length) body = placeholder('No requests yet. Press New request to write to support.');
    else
      body = table(
        ['#', 'About', 'Last message', 'Status', ''],
        tickets.map((t) => {
          const from = t.last_from === 'staff' ? 'Support' : t.last_from === 'reseller' ? 'Your reseller' : 'You';
          return h(
            'tr',
            { className: 'clickable', onclick: () => this.go('thread', t.id), 'data-id': t.id },
            h('td', { className: 'num' }, String(t.id)),
            h('td', null, Number(t.unread) > 0 ? h('b', null, ticketTitle(t)) : ticketTitle(t)),
            h('td', null, from + ': “' + (t.preview || '') + '” ', h('span', { className: 'muted' }, '· ' + fmtTime(t.updated_at))),
            h('td', null, ticketBadge(t.status)),
            h('td', null, Number(t.unread) > 0 ? h('span', { className: 'pill' }, fmtNum(t.unread) + ' new') : null),
          );
        }),
        { className: 'tickets' },
      );
    out.push(card(null, null, body));
    return out;
  }
  trail(last) {
    return h('nav', { className: 'trail', 'aria-label': 'Trail' }, h('a', { href: '#/support', onclick: (e) => { e.preventDefault(); this.go('list'); } }, 'Support'), ' › ', h('b', null, last));
  }
  renderNew() {
    const f = this.newForm;
    return [
      this.trail('New request'),
      h('h1', null, 'New request'),
      this.renderNotice(),
      card(
        null,
        null,
        field('What is it about?', h('select', { value: f.topic, onchange: (e) => { f.topic = e.target.value; redraw(); } }, TOPICS.map(([v, l]) => h('option', { value: v }, l)))),
        h('textarea', { rows: '5', placeholder: 'Describe the problem…', maxlength: '4000', 'aria-label': 'Message', value: f.text, oninput: (e) => { f.text = e.target.value; redraw(); } }),
        f.att.view(),
        this.sendNotice(),
        h('div', { className: 'row' }, btn(this.sending ? 'Sending…' : 'Send', () => this.sendNew(), { primary: true, disabled: this.sending }), btn('Cancel', () => this.go('list'))),
        h('p', { className: 'muted small' }, 'Your request goes with this PC\'s name and the Velqor version, so support knows where it comes from.'),
      ),
    ];
  }
  renderThread() {
    const r = this.thread;
    const t = r && r.ticket;
    const out = [
      this.trail('#' + this.threadId),
      h('div', { className: 'title-row' }, h('h1', null, r ? ticketTitle(t) : 'Request'), t ? ticketBadge(t.status) : null, btn('Refresh', () => this.fetchThread(), { small: true })),
      this.renderNotice(),
    ];
    if (this.threadErr && !r) out.push(this.errorBlock(this.threadErr, () => this.fetchThread()));
    else if (this.threadErr) out.push(notice('warn', errText(this.threadErr)));
    if (!r) {
      if (!this.threadErr) out.push(loading());
      return out;
    }
    const msgs = r.messages || [];
    out.push(
      card(
        null,
        null,
        h(
          'div',
          { className: 'conversation' },
          msgs.map((m) => {
            const mine = m.kind === 'customer';
            let who;
            if (mine) who = 'You';
            else who = (m.kind === 'reseller' ? 'Your reseller' : 'Support') + (m.author ? ' (' + m.author + ')' : '');
            const via = mine && m.via === 'app' ? ' · from the app' : mine && m.via === 'portal' ? ' · from the web portal' : '';
            return h(
              'div',
              { className: 'bubble-msg' + (mine ? ' mine' : '') },
              h('div', { className: 'small muted' }, who + ' · ' + fmtTime(m.at) + via),
              h('div', { className: 'pre' }, m.body || ''),
              (m.files || []).map((f) => h('button', { type: 'button', className: 'file-btn', title: 'Download', onclick: () => this.downloadFile(f) }, f.name + ' ', h('span', { className: 'muted' }, '· ' + fmtSize(f.size)), ' ⬇')),
            );
          }),
        ),
        h('p', { className: 'muted small center' }, 'New replies appear within a few minutes, or press Refresh.'),
      ),
    );
    const f = this.reply;
    out.push(
      t && t.can_reply
        ? card(
            null,
            null,
            h('textarea', { rows: '3', placeholder: 'Write a reply…', maxlength: '4000', 'aria-label': 'Reply', value: f.text, oninput: (e) => { f.text = e.target.value; redraw(); } }),
            f.att.view(),
            this.sendNotice(),
            btn(this.sending ? 'Sending…' : 'Send reply', () => this.sendReply(), { primary: true, disabled: this.sending }),
          )
        : card(null, null, h('p', null, 'This request is closed. If you still need help, start a new request.'), btn('New request', () => this.go('new'), { primary: true })),
    );
    return out;
  }
}

PAGE_CLASSES.support = SupportPage;

// ---------------------------------------------------------------------------
// Support log page.

const LEVEL_TONES = { INFO: 'muted', WARN: 'warn', ERROR: 'bad' };

class SupportLogPage extends Page {
  mount() {
    this.data = null;
    this.err = '';
    this.day = '';
    this.problems = false;
    this.search = '';
    this.preparing = false;
    this.poll = this.poller(10000, () => this.load());
  }
  async load() {
    const p = {};
    if (this.day) p.day = this.day;
    if (this.problems) p.problems = '1';
    if (this.search.trim()) p.q = this.search.trim();
    try {
      const r = await api.json('GET', '/api/supportlog' + qs(p));
      this.set({ data: r || {}, err: '' });
    } catch (e) {
      this.set({ err: errText(e) });
    }
  }
  change(patch) {
    Object.assign(this, patch);
    redraw();
    this.load();
  }
  chooseDay(v) {
    const days = (this.data && this.data.days) || [];
    this.change({ day: days.length && v === days[0] ? '' : v });
  }
  async report() {
    this.set({ preparing: true });
    try {
      const blob = await api.download('POST', '/api/supportlog/report');
      saveBlob(blob, 'velqor-support-' + new Date().toISOString().slice(0, 10) + '.zip', 1000);
      this.notify('ok', 'Report downloaded. Attach it to your request on the Support page, or send it to your supplier.');
    } catch (e) {
      this.notify('bad', errText(e));
    }
    this.set({ preparing: false });
  }
  view() {
    const d = this.data;
    const days = (d && d.days) || [];
    const shown = this.day || (d && d.day) || '';
    const filters = h(
      'div',
      { className: 'filters' },
      h('label', { className: 'inline' }, 'Day ', h('select', { value: shown, onchange: (e) => this.chooseDay(e.target.value) }, days.map((x) => h('option', { value: x }, x)))),
      h('input', { type: 'search', placeholder: 'File name, reference (F0001) or last digits', 'aria-label': 'Search', value: this.search, oninput: (e) => this.change({ search: e.target.value }) }),
      checkbox(this.problems, (v) => this.change({ problems: v }), ' Problems only'),
    );
    let body;
    if (!d) body = this.err ? null : loading();
    else if (!(d.entries || []).length) body = placeholder('Nothing to show.');
    else
      body = stackTable(
        ['Time', 'Event', 'Ref', 'Details'],
        d.entries.map((e) =>
          h(
            'tr',
            null,
            h('td', null, h('span', { className: 'mono' }, String(e.time || '').slice(11))),
            h('td', null, badge(LEVEL_TONES[e.level] || 'muted', e.event || '')),
            h('td', null, e.ref ? btn(e.ref, () => this.change({ search: e.ref }), { small: true, title: 'Show only this file' }) : null),
            h('td', null, e.text || '', e.todo ? h('div', { className: 'muted' }, 'What to do: ' + e.todo) : null),
          ),
        ),
      );
    return [
      pageHead('Support log', 'What happened to every file and message. No message text is kept, and phone numbers show only their last 5 digits.'),
      this.renderNotice(),
      this.err ? notice('bad', this.err) : null,
      card('Events', [btn(this.preparing ? 'Preparing…' : 'Download support report', () => this.report(), { disabled: this.preparing })], filters, body),
    ];
  }
}

PAGE_CLASSES.supportlog = SupportLogPage;

// ---------------------------------------------------------------------------
// Diagnostics page.

function fmtUptime(s) {
  const m = Math.floor((Number(s) || 0) / 60);
  return m >= 60 ? Math.floor(m / 60) + ' h ' + (m % 60) + ' min' : m + ' min';
}

class DiagnosticsPage extends Page {
  mount() {
    this.data = null;
    this.err = '';
    this.poller(10000, () => this.load());
  }
  async load() {
    try {
      const r = await api.json('GET', '/api/diagnostics');
      this.set({ data: r || {}, err: '' });
    } catch (e) {
      this.set({ err: errText(e) });
    }
  }
  // The copied report is the service's text report, in which phone numbers and
  // secrets are already masked, never the raw answer shown below.
  async copy() {
    let text;
    try {
      const blob = await api.download('POST', '/api/support/diagnostics');
      text = await blob.text();
    } catch (e) {
      this.notify('bad', errText(e));
      return;
    }
    if (await copyText(text)) this.notify('ok', 'Copied. Paste it into your message to support.');
    else this.notify('bad', 'Could not copy. Select the text and copy it by hand.');
  }
  view() {
    const out = [pageHead('Diagnostics', 'Details to send to support if something is not working.'), this.renderNotice(), this.err ? notice('bad', this.err) : null];
    const d = this.data;
    if (!d) {
      if (!this.err) out.push(loading());
      return out;
    }
    const profiles = d.profiles || [];
    const rows = [
      ['Version', d.version || ''],
      ['Running for', fmtUptime(d.uptime_s)],
      ['Computer', (d.host || '') + ' (' + (d.os || '') + ')'],
      ['Data folder', h('span', { className: 'mono' }, d.data_dir || '')],
      ['PDF folder', (d.export_dirs || []).join(', ')],
      ['Numbers', profiles.length ? profiles.map((p) => p.label + ': ' + p.state).join(', ') : 'none'],
    ];
    const fails = d.recent_failures || [];
    out.push(
      card('Service', [btn('Copy report', () => this.copy())], h('table', { className: 'kv' }, h('tbody', null, rows.map(([k, v]) => h('tr', null, h('th', null, k), h('td', null, v)))))),
      card(
        'Recent failures',
        null,
        fails.length ? stackTable(['When', 'What', 'Reason'], fails.map((f) => h('tr', null, h('td', null, fmtTime(f.at)), h('td', null, String(f.voucher_type ?? '')), h('td', null, f.error || '')))) : placeholder('No failed messages.'),
      ),
      card('Full report', null, h('pre', { className: 'report' }, JSON.stringify(d, null, 2))),
    );
    return out;
  }
}

PAGE_CLASSES.diagnostics = DiagnosticsPage;

// ---------------------------------------------------------------------------
// Start.

rootEl = document.getElementById('root');
redraw();
checkSession();
setInterval(checkSession, 60000);

// A stand-in for the Velqor service's local HTTP API: serves the dashboard's files
// from dist/ and answers the API with fixture data held in memory, so the browser
// tests run without the C++ service. It keeps the service's rules that the
// dashboard depends on: the launch link and the vq_session cookie, 401 without a
// session, "X-VQ-UI: 1" and a same-origin Origin on every change, JSON envelopes,
// 501 "not_available" for the parts a build lacks.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const DIST = path.resolve(__dirname, '../dist');
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon',
};

const NOT_AVAILABLE = {
  drop: 'The drop folder is not available in this build',
  reminders: 'Payment reminders are not available in this build',
  safety: 'The safety layer is not available in this build',
  updates: 'Updates are not available in this build',
  support: 'Support is not available in this build.',
  supportlog: 'The support log is not available in this build',
  campaign: 'Campaigns are not available in this build',
  wa: 'WhatsApp connection is not available in this mode',
};

const now = () => new Date().toISOString();
let seq = 1000;
const newId = (p) => p + String(++seq).padStart(6, '0');

function baseSafety() {
  return {
    level: 'standard', daily_cap: 200, per_minute: 6, delay_min_s: 20, delay_max_s: 60, long_every_min: 8, long_every_max: 15,
    long_pause_min_s: 120, long_pause_max_s: 300, same_recipient_s: 30, quiet_on: true, quiet_start: '21:00', quiet_end: '08:00',
    warmup_days: 0, breaker_failures: 5, invalid_days: 30,
  };
}

// Fixture state. `full` fills every part; otherwise the parts that today's service
// lacks answer 501.
function makeState(full) {
  const st = {
    version: '1.4.2',
    missing: new Set(full ? [] : ['drop', 'reminders', 'updates', 'support', 'campaign', 'wa']),
    profiles: [],
    items: [],
    searchScan: 20000, // the most rows one search looks at, as the service's store
    campaigns: [],
    starts: [], // every campaign start request, in order
    startKeys: new Map(), // start key -> the campaign it started
    loseStartAnswers: false, // cut off the answers of starts (the campaign still starts)
    isd: '91',
    dataDir: 'C:\\ProgramData\\Velqor',
    exportDirs: ['C:\\ProgramData\\Velqor\\exports'],
    safetyDefaults: baseSafety(),
    ownSafety: {},
    paused: {},
    invalid: full ? [{ number: '919800000001', reason: 'not on WhatsApp', first_seen: now(), last_seen: now() }] : [],
    pairing: {}, // id -> {state, qr}
    qrScript: {}, // id -> list of codes the fake WhatsApp link hands out
    testSendAfter: 1, // looks until a test message counts as sent
    uploads: {},
    tickets: [],
    unread: 0,
    updates: null,
    installError: '', // the text of a failed installation start, when set
    reminders: null,
  };
  if (full) {
    st.profiles.push({ id: 'P01', label: 'Shop', phone: '919876543210', state: 'connected', archived: false });
    st.profiles.push({ id: 'P02', label: 'Office', phone: '', state: 'unlinked', archived: false });
    const types = ['sale', 'receipt', 'test', 'drop', 'campaign', 'sale', 'credit_note'];
    const statuses = ['sent', 'delivered', 'read', 'failed_final', 'queued', 'blocked', 'scheduled'];
    for (let i = 0; i < 7; i++) {
      st.items.push(item(st, {
        profile_id: i % 3 === 2 ? 'P02' : 'P01', voucher_type: types[i], status: statuses[i], recipient: '9198765000' + (10 + i),
        source: types[i] === 'drop' ? 'drop' : types[i] === 'campaign' ? 'campaign' : 'bridge', source_ref: types[i] === 'drop' ? 'F0007' : '',
        last_error: statuses[i] === 'failed_final' ? 'The number is not on WhatsApp' : '',
        message_text: statuses[i] === 'sent' || statuses[i] === 'read' ? 'Dear Customer,\nPlease find invoice 12.' : '',
        caption: 'Invoice [VoucherNo]', file_name: i % 2 ? 'invoice-' + i + '.pdf' : '',
        sent_at: ['sent', 'delivered', 'read'].includes(statuses[i]) ? now() : '',
      }));
    }
    st.campaigns.push({ id: 'C01', created_at: now(), profile_id: 'P01', text: 'Diwali offer', text_start: 'Diwali offer', file_name: 'offer.pdf', total: 40, sent: 40, failed: 0, waiting: 0, cancelled: 0, status: 'finished', label: 'Shop', phone: '919876543210', removed: false });
    st.tickets.push({ id: 12, kind: 'not_working', what: '', status: 'waiting', can_reply: true, created_at: now(), updated_at: now(), source: 'app', last_from: 'staff', unread: 1, preview: 'Please send the log' });
    st.tickets.push({ id: 9, kind: 'billing', what: 'billing question', status: 'done', can_reply: false, created_at: now(), updated_at: now(), source: 'portal', last_from: 'customer', unread: 0, preview: 'Thanks' });
    st.unread = 1;
    st.updates = {
      current: '1.4.2', can_apply: true, has_source: true, config: { auto_install: false, install_time: '03:00' },
      state: { checked: now(), available: { version: '1.5.0', url: 'https://example.invalid/x', sha256: '', size: 1, notes: 'Faster sending.\nClearer errors.', released: '2026-12-01T10:00:00Z' } },
      has_newer: true, key_loaded: true,
    };
    st.reminders = {
      config: { enabled: true, host: 'localhost', port: 9000, company: 'Asha Traders', every_days: 7, grace_days: 3, min_amount: 500, send_time: '10:00', excluded: ['Cash'], profile_id: 'P01' },
      status: { last_run: now(), last_result: { at: now(), queued: 4, skipped: 1, duplicate: 0, error: '' }, next_run: now() },
      sender_problem: '',
    };
  }
  return st;
}

function item(st, f) {
  const t = now();
  return Object.assign({ id: newId('Q'), profile_id: '', company_guid: '', voucher_type: 'sale', recipient: '', status: 'queued', attempts: 0, last_error: '', message_id: '', source: 'bridge', source_ref: '', created_at: t, updated_at: t, message_text: '', caption: '' }, f);
}

function counts(list, key) {
  const out = {};
  for (const x of list) out[x[key]] = (out[x[key]] || 0) + 1;
  return out;
}

class Stub {
  constructor(opts) {
    this.st = makeState(!!(opts && opts.full));
    this.sessions = new Set();
    this.launches = new Set();
    this.requests = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.sockets = new Set();
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
  }
  listen(port) {
    return new Promise((resolve) => this.server.listen(port || 0, '127.0.0.1', () => {
      this.port = this.server.address().port;
      this.base = 'http://127.0.0.1:' + this.port;
      resolve(this);
    }));
  }
  // Stops answering at once, like a service that went away.
  stop() {
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      for (const s of this.sockets) s.destroy();
    });
  }
  launchURL() {
    const t = crypto.randomBytes(24).toString('hex');
    this.launches.add(t);
    return this.base + '/ui/launch?token=' + t;
  }
  revokeSessions() {
    this.sessions.clear();
  }
  profile(id) {
    return this.st.profiles.find((p) => p.id === id && !p.archived);
  }

  send(res, status, body, headers) {
    const text = JSON.stringify(body) + '\n';
    res.writeHead(status, Object.assign({ 'Content-Type': 'application/json; charset=utf-8', 'X-VQ-API': '1' }, headers || {}));
    res.end(text);
  }
  fail(res, status, code, message) {
    this.send(res, status, { code, message, success: false });
  }
  hasSession(req) {
    const m = /(?:^|;\s*)vq_session=([^;]*)/.exec(req.headers.cookie || '');
    return !!m && this.sessions.has(m[1]);
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks);
    this.requests.push({ method: req.method, path: p, search: url.search, headers: req.headers, body: raw });
    try {
      if (p === '/ui/launch') return this.launch(req, res, url);
      if (p.startsWith('/api/')) return await this.apiRoute(req, res, url, raw);
      return this.file(req, res, p);
    } catch (e) {
      this.fail(res, 500, 'internal', 'internal error');
    }
  }
  launch(req, res, url) {
    const t = url.searchParams.get('token') || '';
    if (!this.launches.delete(t)) {
      res.writeHead(401, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end('<!doctype html><p>This link has expired or was already used. Open the dashboard again from the Velqor tray icon, or run <code>velqor ui</code>.</p>');
    }
    const s = crypto.randomBytes(24).toString('hex');
    this.sessions.add(s);
    res.writeHead(302, { Location: '/', 'Set-Cookie': 'vq_session=' + s + '; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict' });
    res.end();
  }
  file(req, res, p) {
    if ((p === '/' || p === '/index.html') && !this.hasSession(req)) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end('<!doctype html><title>Velqor</title><p>Open the dashboard from the Velqor tray icon, or run <code>velqor ui</code>.</p>');
    }
    const rel = p === '/' ? 'index.html' : p.slice(1);
    const full = path.resolve(DIST, rel);
    if (!full.startsWith(DIST + path.sep) || !fs.existsSync(full) || !fs.statSync(full).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found\n');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(full)] || 'application/octet-stream', 'Cache-Control': 'no-cache' });
    res.end(fs.readFileSync(full));
  }

  async apiRoute(req, res, url, raw) {
    const p = url.pathname;
    const m = req.method;
    if (p === '/api/ui/ping') return this.send(res, 200, { ok: true }, { 'Cache-Control': 'no-store' });
    if (p === '/api/ui/session') {
      if (!this.hasSession(req)) return this.fail(res, 401, 'unauthorized', 'open the dashboard from the Velqor tray icon');
      return this.send(res, 200, { success: true, support_unread: this.st.unread, version: this.st.version });
    }
    if (p === '/api/ui/logout') {
      const c = /(?:^|;\s*)vq_session=([^;]*)/.exec(req.headers.cookie || '');
      if (c) this.sessions.delete(c[1]);
      return this.send(res, 200, { success: true }, { 'Set-Cookie': 'vq_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict' });
    }
    if (!this.hasSession(req)) return this.fail(res, 401, 'unauthorized', 'open the dashboard from the Velqor tray icon');
    if (!['GET', 'HEAD', 'OPTIONS'].includes(m)) {
      if (req.headers['x-vq-ui'] !== '1') return this.fail(res, 403, 'forbidden', 'missing X-VQ-UI header');
      if (req.headers.origin !== this.base) return this.fail(res, 403, 'forbidden', 'cross-origin request refused');
    }
    let body = {};
    const ctype = req.headers['content-type'] || '';
    if (ctype.startsWith('application/json')) {
      try {
        body = JSON.parse(raw.toString('utf8') || '{}');
      } catch (e) {
        return this.fail(res, 400, 'invalid_request', 'The request is not valid JSON');
      }
    }
    const parts = p.split('/').slice(2).map(decodeURIComponent); // after "/api/"
    const area = parts[0];
    const na = (name) => this.st.missing.has(name) && (this.fail(res, 501, 'not_available', NOT_AVAILABLE[name]), true);
    const st = this.st;
    const ok = (extra, status) => this.send(res, status || 200, Object.assign({ success: true }, extra || {}));

    switch (area) {
      case 'status':
        return this.send(res, 200, { profiles: st.profiles.filter((x) => !x.archived).map(statusView), queue: counts(st.items, 'status'), version: st.version });
      case 'profiles':
        return this.profiles(req, res, parts, body, ok);
      case 'queue':
        return this.queue(req, res, parts, url, ok);
      case 'settings':
        if (parts[1] === 'drop-folder') {
          if (na('drop')) return;
          return ok({ drop: dropView(), connect_error: '' });
        }
        if (m === 'PUT') {
          if (!/^[1-9][0-9]{0,3}$/.test(String(body.default_isd ?? ''))) return this.fail(res, 400, 'invalid_request', 'Country code must be 1 to 4 digits, for example 91');
          st.isd = body.default_isd;
          return ok({ default_isd: st.isd });
        }
        return ok({ data_dir: st.dataDir, default_isd: st.isd, export_dirs: st.exportDirs, version: st.version });
      case 'diagnostics':
        if (st.diagBroken) {
          res.writeHead(500, { 'Content-Type': 'text/plain' });
          return res.end('boom');
        }
        return ok({
          version: st.version, uptime_s: 3700, host: 'SHOP-PC', os: 'windows/amd64', data_dir: st.dataDir, export_dirs: st.exportDirs,
          default_isd: st.isd, time: now(), profiles: st.profiles.filter((x) => !x.archived).map(pub), queue: counts(st.items, 'status'),
          recent_failures: st.items.filter((i) => i.status === 'failed_final').map((i) => ({ at: i.updated_at, error: i.last_error, id: i.id, voucher_type: i.voucher_type })),
        });
      case 'drop':
        if (na('drop')) return;
        if (parts[1] === 'scan') return ok({ queued: 1, failed: 0, duplicate: 2, waiting: 0 });
        return ok({ drop: dropView() });
      case 'safety':
        return this.safety(req, res, parts, url, body, ok, na);
      case 'campaign':
        if (na('campaign')) return;
        return this.campaign(req, res, parts, raw, body, ok);
      case 'reminders':
        if (na('reminders')) return;
        if (parts[1] === 'history') return ok({ history: [{ at: now(), party: 'Ravi Stores', company: 'Asha Traders', mobile: '919811112222', amount: 1250, bills: 2, status: 'sent' }] });
        if (parts[1] === 'config') {
          st.reminders.config = Object.assign({}, st.reminders.config, body);
          return ok(st.reminders);
        }
        if (parts[1] === 'test-tally') return ok({ companies: [{ name: 'Asha Traders', guid: 'g1' }] });
        if (parts[1] === 'preview')
          return ok({ plan: { company: 'Asha Traders', company_guid: 'g1', profile: 'Shop', profile_err: '', candidates: [
            { party: 'Ravi Stores', mobile: '919811112222', amount: 1250, amount_text: '₹1,250.00', bills: 2, oldest_due: '2026-11-01', overdue_days: 44, message: 'Dear Ravi Stores,\nYou owe ₹1,250.00.', send: true },
            { party: 'Cash', mobile: '', amount: 10, amount_text: '₹10.00', bills: 1, oldest_due: '2026-11-20', overdue_days: 25, message: '', send: false, skip: 'Left out on purpose' },
          ] } });
        if (parts[1] === 'run') return ok({ result: { at: now(), queued: 1, skipped: 0, duplicate: 0, error: '' } });
        if (parts[1] === 'cancel-queue') return ok({ cancelled: 0 });
        return ok(st.reminders);
      case 'updates':
        if (na('updates')) return;
        // An installer this system cannot start: the service keeps the failure as the
        // last error and refuses the request with the same text.
        if (parts[1] === 'install' && st.installError) {
          st.updates.state.last_error = st.installError;
          return this.fail(res, 409, 'update_blocked', st.installError);
        }
        if (parts[1] === 'config') {
          if (!/^([01][0-9]|2[0-3]):[0-5][0-9]$/.test(body.install_time || '')) return this.fail(res, 400, 'invalid_request', 'Install time must look like 03:00');
          st.updates.config = { auto_install: !!body.auto_install, install_time: body.install_time };
        }
        return ok({ updates: st.updates });
      case 'support':
        if (parts[1] === 'diagnostics') {
          res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Disposition': 'attachment; filename="velqor-diagnostics.txt"' });
          return res.end('Velqor diagnostics\r\nNumbers:\r\n  Shop: connected, phone *******43210\r\n');
        }
        if (na('support')) return;
        if (parts.length === 1 && m === 'GET') return ok({ tickets: st.tickets, unread: st.unread });
        if (parts.length === 1 && m === 'POST') {
          const id = 13;
          st.tickets.unshift({ id, kind: 'not_working', what: '', status: 'open', can_reply: true, created_at: now(), updated_at: now(), source: 'app', last_from: 'customer', unread: 0, preview: 'New' });
          return ok({ id });
        }
        {
          const t = st.tickets.find((x) => String(x.id) === parts[1]);
          if (!t) return this.fail(res, 404, 'not_found', 'No such request.');
          if (parts[2] === 'reply') return ok();
          if (parts[2] === 'file') {
            res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Disposition': 'attachment; filename="log.txt"' });
            return res.end('log');
          }
          return ok({ ticket: t, unread: st.unread, messages: [
            { id: 1, kind: 'customer', author: '', at: now(), body: 'Messages are not going out.', via: 'app', files: [] },
            { id: 2, kind: 'staff', author: 'Meera', at: now(), body: 'Please send the log.\nThank you.', via: '', files: [{ id: 5, name: 'steps.pdf', mime: 'application/pdf', size: 204800 }] },
          ] });
        }
      case 'supportlog':
        if (na('supportlog')) return;
        if (parts[1] === 'report') {
          res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Disposition': 'attachment; filename="velqor-support.zip"' });
          return res.end(Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'binary'));
        }
        {
          const entries = [
            { time: '2026-12-15 09:05:11', level: 'INFO', event: 'FILE', ref: 'F0007', text: 'invoice-7.xml read | 1 message queued' },
            { time: '2026-12-15 09:01:02', level: 'ERROR', event: 'SEND', ref: 'F0006', text: 'message to ******00017 failed', todo: 'Check the number in Tally.' },
          ].filter((e) => url.searchParams.get('problems') !== '1' || e.level !== 'INFO')
            .filter((e) => !url.searchParams.get('q') || (e.ref + ' ' + e.event + ' ' + e.text).toLowerCase().includes(url.searchParams.get('q').toLowerCase()));
          return ok({ day: url.searchParams.get('day') || '2026-12-15', days: ['2026-12-15', '2026-12-14'], entries });
        }
    }
    return this.fail(res, 404, 'not_found', 'Unknown API path');
  }

  profiles(req, res, parts, body, ok) {
    const st = this.st;
    const m = req.method;
    if (parts.length === 1) {
      if (m === 'POST') {
        const label = String(body.label || '').trim();
        if (!label) return this.fail(res, 400, 'invalid_request', 'label is required');
        const pr = { id: newId('P'), label, phone: '', state: 'unlinked', archived: false };
        st.profiles.push(pr);
        return ok({ profile: pub(pr) }, 201);
      }
      return ok({ profiles: st.profiles.filter((x) => !x.archived).map(pub) });
    }
    const pr = this.profile(parts[1]);
    if (!pr) return this.fail(res, 404, 'not_found', 'profile not found');
    if (parts[2] === 'whatsapp') {
      if (st.missing.has('wa')) return this.fail(res, 501, 'not_available', NOT_AVAILABLE.wa);
      const action = parts[3];
      if (action === 'pair') {
        if (pr.state === 'connected') return this.fail(res, 409, 'conflict', 'this profile is already linked; log out first');
        pr.state = 'pairing';
        st.pairing[pr.id] = { state: 'pairing', qr: '' };
        const codes = (st.qrScript[pr.id] || []).slice();
        // The fake link hands out its codes one after another.
        const next = () => {
          const s = st.pairing[pr.id];
          if (!s || s.state !== 'pairing' || !codes.length) return;
          s.qr = codes.shift();
          s.timer = setTimeout(next, st.qrEvery || 400);
        };
        setTimeout(next, 150);
        return ok({ message: 'Pairing started' });
      }
      if (action === 'qr' && parts[4] === 'stream') return this.qrStream(req, res, pr);
      if (action === 'reconnect') return ok({ message: 'Reconnecting' });
      if (action === 'logout') {
        pr.state = 'unlinked';
        pr.phone = '';
        return ok({ message: 'Logged out' });
      }
    }
    if (parts[2] === 'test-send') {
      const digits = String(body.number || '').replace(/\D/g, '');
      if (digits.length < 10) return this.fail(res, 422, 'invalid_number', 'Invalid contact number: ' + (body.number || ''));
      const it = item(st, { profile_id: pr.id, voucher_type: 'test', source: 'ui', recipient: digits.length === 10 ? st.isd + digits : digits, caption: 'Velqor test message. If you can read this, WhatsApp is linked correctly.' });
      it.looks = 0;
      st.items.unshift(it);
      return ok({ item: it }, 202);
    }
    if (req.method === 'PATCH') {
      if (!String(body.label || '').trim()) return this.fail(res, 400, 'invalid_request', 'A name is required');
      pr.label = body.label.trim();
      return ok();
    }
    if (req.method === 'DELETE') {
      pr.archived = true;
      return ok();
    }
    return this.fail(res, 404, 'not_found', 'Unknown API path');
  }

  qrStream(req, res, pr) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    let last = null;
    const look = () => {
      const s = this.st.pairing[pr.id] || { state: pr.state, qr: '' };
      const cur = JSON.stringify({ state: s.state, qr: s.qr });
      if (cur !== last) {
        last = cur;
        res.write('data: ' + cur + '\n\n');
      }
      if (s.state === 'connected') {
        clearInterval(timer);
        res.end();
      }
    };
    const timer = setInterval(look, 100);
    look();
    req.on('close', () => clearInterval(timer));
    res.on('close', () => clearInterval(timer));
  }
  // The scripted phone scans the code: the number becomes linked.
  finishPairing(id, phone) {
    const pr = this.profile(id);
    const s = this.st.pairing[id];
    if (s) {
      clearTimeout(s.timer);
      s.state = 'connected';
      s.qr = '';
    }
    pr.state = 'connected';
    pr.phone = phone;
  }

  queue(req, res, parts, url, ok) {
    const st = this.st;
    if (parts[1] === 'list') {
      let list = st.items.slice();
      const q = url.searchParams;
      if (q.get('status')) list = list.filter((i) => i.status === q.get('status'));
      if (q.get('profile')) list = list.filter((i) => i.profile_id === q.get('profile'));
      if (q.get('cursor')) list = list.slice(list.findIndex((i) => i.id === q.get('cursor')) + 1);
      const limit = Number(q.get('limit')) || 50;
      if (q.get('q')) {
        // As the service: a search looks at no more than searchScan rows of those the
        // other filters pass; when it stops there before the page is full, the cursor
        // goes on from the last row it looked at.
        const scanned = list.slice(0, st.searchScan);
        const found = scanned.filter((i) => i.recipient.includes(q.get('q'))).slice(0, limit);
        if (found.length < limit && list.length > st.searchScan) {
          return ok({ items: found, next_cursor: scanned[scanned.length - 1].id, search_limit: st.searchScan });
        }
        list = found;
      }
      list = list.slice(0, limit);
      return ok({ items: list, next_cursor: list.length ? list[list.length - 1].id : '' });
    }
    if (parts[1] === 'by-number') {
      const numbers = st.profiles.filter((x) => !x.archived).map((x) => {
        const mine = st.items.filter((i) => i.profile_id === x.id);
        const sent = mine.filter((i) => ['sent', 'delivered', 'read'].includes(i.status)).length;
        return { profile_id: x.id, label: x.label, phone: x.phone, state: x.state, sent_today: sent, sent_month: sent, sent_total: sent, failed_total: mine.filter((i) => i.status === 'failed_final').length };
      });
      const all = { sent_today: 0, sent_month: 0, sent_total: 0, failed_total: 0 };
      for (const n of numbers) for (const k in all) all[k] += n[k];
      return ok({ numbers, all });
    }
    if (parts[1] === 'item') {
      const it = st.items.find((i) => i.id === parts[2]);
      if (!it) return this.fail(res, 404, 'not_found', 'queue item not found');
      if (parts[3] === 'cancel') {
        it.status = 'cancelled';
        it.updated_at = now();
        return ok();
      }
      if (parts[3] === 'resend') {
        const copy = item(st, Object.assign({}, it, { id: undefined, status: 'queued', resend_of: it.id }));
        copy.id = newId('Q');
        st.items.unshift(copy);
        return ok({ item: copy }, 202);
      }
      if (req.method === 'DELETE') {
        st.items = st.items.filter((i) => i !== it);
        return ok();
      }
      if (it.looks !== undefined && it.status === 'queued' && ++it.looks >= st.testSendAfter) {
        it.status = 'sent';
        it.sent_at = it.updated_at = now();
      }
      return ok({ item: Object.assign({ file_available: it.file_name ? true : undefined }, it) });
    }
    return this.fail(res, 404, 'not_found', 'Unknown API path');
  }

  safety(req, res, parts, url, body, ok, na) {
    if (na('safety')) return;
    const st = this.st;
    const m = req.method;
    if (parts[1] === 'settings' && m === 'PUT') {
      st.safetyDefaults = Object.assign({}, st.safetyDefaults, body);
      return ok({ settings: st.safetyDefaults });
    }
    if (parts[1] === 'invalid-numbers') {
      const n = url.searchParams.get('number');
      st.invalid = n === null ? [] : st.invalid.filter((x) => x.number !== n);
      return ok({ at: now() });
    }
    if (parts[1] === 'profiles') {
      const pr = this.profile(parts[2]);
      if (!pr) return this.fail(res, 404, 'not_found', 'That WhatsApp number does not exist');
      const action = parts[3];
      if (action === 'pause') st.paused[pr.id] = true;
      if (action === 'resume') delete st.paused[pr.id];
      if (action === 'pause' || action === 'resume') return ok();
      if (action === 'settings' && m === 'PUT') st.ownSafety[pr.id] = Object.assign({}, st.safetyDefaults, body);
      if (action === 'settings' && m === 'DELETE') delete st.ownSafety[pr.id];
      if (action === 'copy') {
        if (!this.profile(body.to)) return this.fail(res, 404, 'not_found', 'That WhatsApp number does not exist');
        st.ownSafety[body.to] = Object.assign({}, st.ownSafety[pr.id] || st.safetyDefaults);
        return ok({ settings: st.ownSafety[body.to], own: true });
      }
      return ok({ settings: st.ownSafety[pr.id] || st.safetyDefaults, own: !!st.ownSafety[pr.id] });
    }
    return ok({
      settings: st.safetyDefaults,
      defaults: baseSafety(),
      levels: { fast: { delay: 0.5, per_minute: 2 }, standard: { delay: 1, per_minute: 1 }, careful: { delay: 2, per_minute: 0.5 } },
      profiles: st.profiles.filter((x) => !x.archived).map((x) => ({
        id: x.id, label: x.label, phone: x.phone, state: x.state, own: !!st.ownSafety[x.id], settings: st.ownSafety[x.id] || st.safetyDefaults,
        safety: { paused: !!st.paused[x.id], reason: st.paused[x.id] ? 'Paused by an operator.' : '', sent_today: 3, daily_cap: 200, sent_last_minute: 0, per_minute: 6, failures: 0, quiet_now: false, next_send_at: '', restricted: false, holding: (st.holding && st.holding[x.id]) || (x.state === 'unlinked' ? 'Waiting for the number to be linked.' : '') },
      })),
      invalid_numbers: st.invalid,
    });
  }

  campaign(req, res, parts, raw, body, ok) {
    const st = this.st;
    if (parts[1] === 'list')
      return ok({
        numbers: st.profiles.filter((x) => !x.archived).map((x) => ({ id: x.id, label: x.label, phone: x.phone, state: x.state, daily_limit: 100 })),
        campaigns: st.campaigns, max_numbers: 5000, max_text: 4000, file_types: ['pdf', 'jpg', 'png'], max_file_bytes: 104857600,
      });
    if (parts[1] === 'sample') {
      res.writeHead(200, { 'Content-Type': 'text/csv; charset=utf-8', 'Content-Disposition': 'attachment; filename="campaign-numbers-sample.csv"' });
      return res.end('country_code,number\r\n91,9876543210\r\n+91,98765 43211\r\n91,98765-43212\r\n');
    }
    if (parts[1] === 'check' || parts[1] === 'start') {
      const csv = parts[1] === 'check' ? raw.toString('utf8') : String(body.csv || '');
      const rows = csv.split(/\r?\n/).slice(1).filter((l) => l.trim());
      const seen = new Set();
      let valid = 0, dup = 0, invalid = 0;
      const problems = [];
      rows.forEach((l, i) => {
        const [cc, num] = l.split(/[,;]/);
        const d = String(num || '').replace(/[\s-]/g, '');
        if (!/^\d{10}$/.test(d)) {
          invalid++;
          problems.push({ row: i + 2, value: l, reason: 'not a 10-digit number' });
        } else if (seen.has(cc + d)) dup++;
        else {
          seen.add(cc + d);
          valid++;
        }
      });
      const list = { rows: rows.length, valid, duplicates: dup, invalid, too_many: false, max: 5000, problems };
      if (parts[1] === 'check') return ok({ list });
      if (!body.confirm_permission) return this.fail(res, 400, 'permission_required', 'Tick "I have permission to message these numbers." to start.');
      const pr = this.profile(body.profile_id);
      if (!pr) return this.fail(res, 400, 'invalid_profile', 'Choose the WhatsApp number to send from.');
      st.starts.push(body);
      st.lastStart = body;
      // A start key that started a campaign already answers it, as the service does.
      const earlier = body.start_key ? st.startKeys.get(body.start_key) : null;
      if (earlier) return st.loseStartAnswers ? req.socket.destroy() : ok({ campaign: earlier, list });
      const c = { id: newId('C'), created_at: now(), profile_id: pr.id, text: body.text, text_start: body.text.slice(0, 60), file_name: body.upload_id ? (st.uploads[body.upload_id] || '') : '', total: valid, sent: 0, failed: 0, waiting: valid, cancelled: 0, status: 'running', label: pr.label, phone: pr.phone, removed: false };
      st.campaigns.unshift(c);
      if (body.start_key) st.startKeys.set(body.start_key, c);
      // The campaign starts but its answer is lost on the way back (the browser may
      // send the request once more by itself; that answer is lost too).
      if (st.loseStartAnswers) return req.socket.destroy();
      return ok({ campaign: c, list }, 201);
    }
    if (parts[1] === 'upload') {
      const m = /filename="([^"]*)"/.exec(raw.toString('latin1'));
      const id = newId('U');
      st.uploads[id] = m ? m[1] : 'file';
      return ok({ upload: { id, file_name: st.uploads[id], size: raw.length } });
    }
    const c = st.campaigns.find((x) => x.id === parts[1]);
    if (!c) return this.fail(res, 404, 'not_found', 'campaign not found');
    if (c.status !== 'running') return this.fail(res, 409, 'conflict', 'This campaign has finished; there is nothing left to stop.');
    c.status = 'stopped';
    c.cancelled = c.waiting;
    c.waiting = 0;
    return ok({ campaign: c });
  }
}

function pub(p) {
  return { id: p.id, label: p.label, phone: p.phone, state: p.state };
}

// The status summary adds the adapter's live condition of a number, only while it holds.
function statusView(p) {
  const v = pub(p);
  if (p.condition) Object.assign(v, { condition: p.condition, note: p.note });
  return v;
}

function dropView() {
  return {
    enabled: true, dir: 'C:\\VelqorDrop', share_name: 'VelqorDrop', unc: '\\\\SHOP-PC\\VelqorDrop', remote: false, share_user: '', share_password_set: false,
    interval_s: 30, done_days: 30, failed_days: 60, types: ['pdf', 'jpg'], dir_ok: true, folders: { inbox: 1, processing: 0, done: 12, failed: 1 },
    last_scan: now(), last_error: '', waiting_for_attachment: 1,
    waiting_files: [{ name: 'INV-13.json', reason: 'attachment INV-13.pdf is not in inbox yet', until: now() }],
    recent: [
      { at: now(), name: 'invoice-7.xml', status: 'queued', message: '', sender: '919876543210', company: 'Asha Traders', warning: '', items: 3, live: { sent: 3 } },
      { at: now(), name: 'bad.xml', status: 'failed', message: 'The file is not a message file', sender: '', company: '', warning: '', items: 0, live: {} },
    ],
  };
}

module.exports = { Stub };

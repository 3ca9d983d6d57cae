// The dashboard against the real program: `velqor service -fake` on a free loopback
// port with a temporary data folder and registry root. Runs when VELQOR_BIN names
// the built program; skipped otherwise.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const layout = require('../layout');

const BIN = process.env.VELQOR_BIN || '';
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SHOTS = layout.SHOTS;
const T = 120000; // as in dashboard.test.js

let browser, service, root, env;

function launchURL(e) {
  const out = execFileSync(BIN, ['ui'], { env: Object.assign({}, e || env, { BROWSER: 'echo' }), encoding: 'utf8', timeout: T });
  const m = /http:\/\/127\.0\.0\.1:\d+\/ui\/launch\?token=[0-9a-f]+/.exec(out);
  if (!m) throw new Error('no launch link in: ' + out);
  return m[0];
}

// The environment of a service whose data folder and registry root lie under dir.
function serviceEnv(dir) {
  fs.mkdirSync(path.join(dir, 'registry'), { recursive: true });
  return Object.assign({}, process.env, { VELQOR_REGISTRY_ROOT: path.join(dir, 'registry'), VELQOR_SERVICE_ROOT: path.join(dir, 'services') });
}

// `velqor service -fake` over dir's data folder, once it says it has started.
async function startService(dir, e) {
  // Port 0: the system picks a free one and the service publishes it in the registry.
  const proc = spawn(BIN, ['service', '-fake', '-no-drop', '-data', path.join(dir, 'data'), '-port', '0'], { env: e, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stdout.on('data', (d) => (log += d));
  proc.stderr.on('data', (d) => (log += d));
  const end = Date.now() + 20000;
  while (!/velqor started/.test(log)) {
    if (Date.now() > end || proc.exitCode !== null) throw new Error('the service did not start:\n' + log);
    await new Promise((r) => setTimeout(r, 100));
  }
  return proc;
}

async function stopService(proc) {
  if (!proc || proc.exitCode !== null) return;
  const exited = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  await exited;
}

before(async () => {
  if (!BIN) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'velqor-webui-'));
  env = serviceEnv(root);
  service = await startService(root, env);
  fs.mkdirSync(SHOTS, { recursive: true });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  await stopService(service);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const PAGES = [
  ['status', 'Status'], ['whatsapp', 'WhatsApp'], ['queue', 'Messages'], ['campaign', 'Campaign'], ['reminders', 'Reminders'],
  ['safety', 'Safety'], ['updates', 'Updates'], ['support', 'Support'], ['settings', 'Settings'], ['supportlog', 'Support log'],
  ['diagnostics', 'Diagnostics'],
];

test('the dashboard works against velqor service -fake', { skip: !BIN && 'set VELQOR_BIN to the built velqor program' }, async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    const link = launchURL();
    await page.goto(link);
    await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor({ timeout: T });
    // The fake transport's "sent" rows must not pass for real ones: every page says so.
    await page.getByRole('status').filter({ hasText: 'the fake WhatsApp transport runs' }).waitFor({ timeout: T });
    await page.getByText('In test mode it needs no linking').waitFor({ timeout: T });
    await page.evaluate(() => (location.hash = '#/whatsapp'));
    await page.getByRole('status').filter({ hasText: 'Messages are not really sent' }).waitFor({ timeout: T });
    await page.getByPlaceholder('Name, for example Shop').fill('Shop');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    // Test mode links nothing: the page says the number sends as it is, and offers no code.
    await page.getByText('Added. In test mode it sends without linking.').waitFor({ timeout: T });
    await page.getByText('Test mode: messages from this number go to the fake transport').waitFor({ timeout: T });
    assert.equal(await page.getByRole('button', { name: 'Link WhatsApp' }).count(), 0);
    for (const theme of ['light', 'dark']) {
      await page.getByRole('button', { name: theme === 'dark' ? 'Dark' : 'Normal', exact: true }).click();
      for (const [id, title] of PAGES) {
        await page.evaluate((h) => (location.hash = h), '#/' + id);
        await page.getByRole('heading', { level: 1, name: title }).first().waitFor({ timeout: T });
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(SHOTS, 'service-' + id + '-' + theme + '.png') });
      }
    }
    // The computer line names the system the service runs on.
    const arch = { x64: 'amd64', arm64: 'arm64', ia32: '386', arm: 'arm' }[process.arch] || process.arch;
    const system = (process.platform === 'win32' ? 'windows' : process.platform) + '/' + arch;
    await page.evaluate(() => (location.hash = '#/diagnostics'));
    await page.getByText(os.hostname() + ' (' + system + ')').waitFor({ timeout: T });
    // On a phone every page fits the window and starts on the first screen.
    await page.setViewportSize({ width: 390, height: 844 });
    for (const [id, title] of PAGES) {
      await page.evaluate((h) => (location.hash = h), '#/' + id);
      await page.getByRole('heading', { level: 1, name: title }).first().waitFor({ timeout: T });
      await page.waitForTimeout(300);
      await page.evaluate(() => window.scrollTo(0, 0));
      const size = await layout.width(page);
      assert.ok(size.width <= 390, `${title} is ${size.width} px wide: ${size.culprits.join(', ')}`);
      for (const b of await layout.timeBoxes(page)) assert.ok(b.scrollWidth <= b.clientWidth, `${title}: the time box ${b.label} is cut`);
      const head = await layout.heading(page);
      assert.ok(head.bottom <= head.screen && head.bar <= head.screen / 8, `${title}: the heading ends at ${head.bottom} px under a ${head.bar} px bar`);
      await layout.shot(page, 'service-' + id + '-390', true);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    // Settings and safety limits survive a reload.
    await page.evaluate(() => (location.hash = '#/settings'));
    await page.getByLabel('Country code for numbers without one').fill('44');
    await page.getByRole('button', { name: 'Save' }).first().click();
    await page.getByText('Saved.').first().waitFor({ timeout: T });
    await page.evaluate(() => (location.hash = '#/safety'));
    await page.locator('input[data-key="daily_cap"]').fill('150');
    await page.getByRole('button', { name: 'Save for Shop' }).click();
    await page.getByText('Saved. The new limits apply to the next message from this number.').waitFor({ timeout: T });
    await page.reload();
    await page.getByRole('heading', { level: 1, name: 'Safety' }).waitFor({ timeout: T });
    await page.getByText('This number has its own settings.').waitFor({ timeout: T });
    assert.equal(await page.locator('input[data-key="daily_cap"]').inputValue(), '150');
    await page.evaluate(() => (location.hash = '#/settings'));
    await page.waitForFunction(() => document.querySelector('#page-settings input') && document.querySelector('#page-settings input').value === '44', null, { timeout: T });
    // The session ends with Sign out.
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { level: 1, name: 'Session ended' }).waitFor({ timeout: T });
    // A used link says how to get a new one, also where there is no tray icon.
    const used = await page.goto(link);
    assert.equal(used.status(), 401);
    await page.getByText('This link has expired or was already used. Open the dashboard again from the Velqor tray icon, or run velqor ui.').waitFor({ timeout: T });
    assert.equal(await page.locator('code').innerText(), 'velqor ui');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Years of history: 45,000 sent rows, ids in time order, of which only the 44,900th
// newest goes to +44 7700 900123. A search looks through 20,000 rows at a time, so it
// is found at the third step, two "Search older" away.
const HISTORY = `
INSERT OR IGNORE INTO profiles (id, label, created_at, updated_at, state, wa_jid, wa_phone)
  VALUES ('P0', 'Shop', 't', 't', 'connected', '919810000010@s.whatsapp.net', '919810000010');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45000)
INSERT INTO queue (id, profile_id, company_guid, voucher_type, recipient, idem_key, caption_raw, message_text, status,
                   attempts, wa_message_id, created_at, updated_at, sent_at, delivered_at, read_at)
SELECT printf('0H%024d', i), 'P0', 'company-1', 'sale', CASE WHEN i = 101 THEN '447700900123' ELSE printf('9198%08d', i) END,
       printf('hist|%d', i), 'Invoice', 'Invoice', 'sent', 1, printf('3EB0%016X', i), t, t, t, '', ''
FROM (SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000Z', 'now', printf('-%d seconds', 45000 - i)) AS t FROM n);
`;

test('"Search older" finds a message far back in a long history while the page refreshes itself', { skip: !BIN && 'set VELQOR_BIN to the built velqor program' }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velqor-webui-history-'));
  const e = serviceEnv(dir);
  let proc = await startService(dir, e);
  let context;
  try {
    // The service made app.db; the history goes in while it is stopped.
    await stopService(proc);
    execFileSync('sqlite3', [path.join(dir, 'data', 'app.db')], { input: HISTORY, timeout: T });
    proc = await startService(dir, e);
    context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (x) => errors.push(x.message));
    const lists = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/api/queue/list') lists.push(u.search);
    });
    // The page asks for the totals at each of its timed refreshes.
    const nextRefresh = () => page.waitForEvent('requestfinished', { predicate: (r) => new URL(r.url()).pathname === '/api/queue/by-number', timeout: T });
    await page.goto(launchURL(e));
    await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor({ timeout: T });
    await page.evaluate(() => (location.hash = '#/queue'));
    await page.getByRole('heading', { level: 1, name: 'Messages' }).waitFor({ timeout: T });
    assert.ok(await page.getByLabel('Refresh automatically').isChecked());
    await page.getByPlaceholder('Search number').fill('7700 900');
    await page.getByText('No messages match these filters among the newest searched.').waitFor({ timeout: T });
    await page.getByText('A search looks through 20,000 messages at a time').waitFor({ timeout: T });
    await nextRefresh();
    const from = lists.length;
    const found = page.getByText('+447700900123');
    for (let step = 0; step < 2; step++) {
      const answered = page.waitForEvent('requestfinished', { predicate: (r) => /\/api\/queue\/list\?.*cursor=/.test(r.url()), timeout: T });
      await page.getByRole('button', { name: 'Search older' }).click();
      await answered;
      // The timer fires, twice, before the next step.
      await nextRefresh();
      await nextRefresh();
    }
    await found.waitFor({ timeout: T });
    await nextRefresh();
    await nextRefresh();
    assert.equal(await found.count(), 1);
    // From the first step on, the list was asked for only the two steps further back.
    const asked = lists.slice(from);
    const steps = asked.slice(asked.findIndex((q) => /cursor=/.test(q)));
    assert.equal(steps.length, 2, asked.join(' '));
    assert.ok(steps.every((q) => /[?&]q=7700900&cursor=/.test(q)), asked.join(' '));
    await layout.shot(page, 'service-queue-search-older', false);
    assert.deepEqual(errors, []);
  } finally {
    if (context) await context.close();
    await stopService(proc);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Browser tests of the dashboard: headless Chromium (Debian's package) driven by
// playwright-core against the stub service of stub.js.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const jsQR = require('jsqr');
const { Stub } = require('../stub');
const layout = require('../layout');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SHOTS = layout.SHOTS;
const DIST = path.resolve(__dirname, '../../dist');
// Longest wait for anything the page does by itself; generous because the suite runs
// beside every other test on a loaded machine, and a wait ends as soon as it is met.
const T = 120000;

let browser;

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  // Playwright starts Chromium with a new, empty --user-data-dir of its own.
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
});

async function open(stub, opts) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    colorScheme: 'light',
    deviceScaleFactor: (opts && opts.scale) || 1,
    timezoneId: (opts && opts.timezoneId) || undefined,
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => {
    throw e;
  });
  await page.goto(stub.launchURL());
  await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor({ timeout: T });
  return { context, page };
}

async function go(page, id, title) {
  await page.evaluate((h) => (location.hash = h), '#/' + id);
  await page.getByRole('heading', { level: 1, name: title }).first().waitFor({ timeout: T });
}

const text = (page, s) => page.getByText(s, { exact: false }).first().waitFor({ timeout: T });

async function shot(page, name) {
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: false });
}

async function setTheme(page, t) {
  await page.getByRole('button', { name: t === 'dark' ? 'Dark' : 'Normal', exact: true }).click();
}

// Reads the QR symbol drawn on the page's canvas, with a white margin added so the
// reader finds the finder patterns.
async function readQR(page) {
  const img = await page.evaluate(() => {
    const c = document.querySelector('canvas.qr');
    if (!c || !c.width) return null;
    const pad = 40;
    const big = document.createElement('canvas');
    big.width = c.width + 2 * pad;
    big.height = c.height + 2 * pad;
    const ctx = big.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, big.width, big.height);
    ctx.drawImage(c, pad, pad);
    // One grey byte per pixel, as base64, keeps the transfer small.
    const d = ctx.getImageData(0, 0, big.width, big.height).data;
    let bin = '';
    for (let i = 0; i < d.length; i += 4) bin += String.fromCharCode(d[i]);
    return { w: big.width, h: big.height, grey: btoa(bin) };
  });
  if (!img) return null;
  const grey = Buffer.from(img.grey, 'base64');
  const rgba = new Uint8ClampedArray(grey.length * 4);
  for (let i = 0; i < grey.length; i++) {
    rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = grey[i];
    rgba[i * 4 + 3] = 255;
  }
  const r = jsQR(rgba, img.w, img.h, { inversionAttempts: 'dontInvert' });
  return r ? r.data : null;
}

async function waitQR(page, want) {
  const end = Date.now() + 2 * T;
  let got = null;
  while (Date.now() < end) {
    got = await readQR(page);
    if (got === want) return;
    await page.waitForTimeout(100);
  }
  assert.equal(got, want);
}

const PAGES = [
  ['status', 'Status'], ['whatsapp', 'WhatsApp'], ['queue', 'Messages'], ['campaign', 'Campaign'], ['reminders', 'Reminders'],
  ['safety', 'Safety'], ['updates', 'Updates'], ['support', 'Support'], ['settings', 'Settings'], ['supportlog', 'Support log'],
  ['diagnostics', 'Diagnostics'],
];

// A text of each page that shows its data has arrived.
const CHECKS = {
  status: ['Drop folder', '3 Sent', '1 message has failed.', '1 message is on hold', 'attachment INV-13.pdf is not in inbox yet'],
  whatsapp: ['Add a number', 'Send test message'],
  queue: ['All numbers', 'Sales invoice'],
  campaign: ['Past campaigns', 'Diwali offer', 'pdf, jpg, png; up to 100 MB.'],
  reminders: ['Who would be reminded now', 'Last run'],
  safety: ['Numbers that are not on WhatsApp', 'Save for Shop'],
  updates: ['Version 1.5.0 is available', 'Install now'],
  support: ['Something is not working', 'Billing question', '1 new'],
  settings: ['Drop folder (Tally PCs on the network)', '\\\\SHOP-PC\\VelqorDrop'],
  supportlog: ['What to do: Check the number in Tally.'],
  diagnostics: ['1 h 1 min', 'SHOP-PC (windows/amd64)', 'The number is not on WhatsApp'],
};

test('launch link opens the dashboard once; without a session the root is the hint page', async () => {
  const stub = await new Stub({ full: true }).listen();
  try {
    const hint = await (await fetch(stub.base + '/')).text();
    assert.match(hint, /Open the dashboard from the Velqor tray icon/);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const url = stub.launchURL();
    await page.goto(url);
    await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor({ timeout: T });
    await text(page, 'v1.4.2');
    // The navigation holds every page in order, the current one marked.
    const labels = await page.locator('nav a.nav-link > span:not(.pill)').allTextContents();
    assert.deepEqual(labels, PAGES.map((p) => p[1]));
    assert.equal(await page.locator('a[aria-current="page"]').getAttribute('href'), '#/status');
    // The support entry shows the unread count.
    assert.equal(await page.locator('a[href="#/support"] .pill').textContent(), '1 new');
    const second = await context.newPage();
    const res = await second.goto(url);
    assert.equal(res.status(), 401);
    // Unknown and slash-less fragments.
    await page.evaluate(() => (location.hash = '#queue'));
    await page.getByRole('heading', { level: 1, name: 'Messages' }).waitFor({ timeout: T });
    await page.evaluate(() => (location.hash = '#/nothing'));
    await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor({ timeout: T });
    await context.close();
  } finally {
    await stub.stop();
  }
});

test('parts the service lacks (501) show their not-available texts', async () => {
  const stub = await new Stub({ full: false }).listen();
  stub.st.profiles.push({ id: 'P01', label: 'Shop', phone: '', state: 'unlinked', archived: false });
  const { context, page } = await open(stub);
  try {
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await go(page, 'status', 'Status');
      await text(page, 'Nothing is waiting to be sent.');
      await page.waitForTimeout(300);
      assert.equal(await page.getByRole('heading', { name: 'Drop folder' }).count(), 0);
      await shot(page, 'na-status-' + theme);
      await go(page, 'reminders', 'Reminders');
      await text(page, 'Payment reminders are not available in this build.');
      await shot(page, 'na-reminders-' + theme);
      await go(page, 'campaign', 'Campaign');
      await text(page, 'Campaigns are not available in this build');
      await shot(page, 'na-campaign-' + theme);
      await go(page, 'updates', 'Updates');
      await text(page, 'Updates are not available in this build');
      await shot(page, 'na-updates-' + theme);
      await go(page, 'support', 'Support');
      await text(page, 'Support is not available in this build.');
      assert.equal(await page.getByRole('button', { name: 'Try again' }).count(), 0);
      await shot(page, 'na-support-' + theme);
      await go(page, 'settings', 'Settings');
      await text(page, 'C:\\ProgramData\\Velqor');
      assert.equal(await page.getByRole('heading', { name: 'Drop folder (Tally PCs on the network)' }).count(), 0);
      await shot(page, 'na-settings-' + theme);
      await go(page, 'whatsapp', 'WhatsApp');
      await page.getByRole('button', { name: 'Link WhatsApp' }).click();
      await text(page, 'WhatsApp connection is not available in this mode');
    }
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('every page in light and dark theme', async () => {
  const stub = await new Stub({ full: true }).listen();
  const { context, page } = await open(stub);
  try {
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      for (const [id, title] of PAGES) {
        await go(page, id, title);
        for (const s of CHECKS[id]) await text(page, s);
        await shot(page, id + '-' + theme);
      }
    }
    // The message detail panel opens, and Escape closes it.
    await go(page, 'queue', 'Messages');
    await page.getByRole('button', { name: 'View message' }).first().click();
    await page.getByRole('dialog', { name: 'Message' }).waitFor({ timeout: T });
    await text(page, 'Timeline');
    await shot(page, 'queue-detail-dark');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Message' }).waitFor({ state: 'detached', timeout: T });
    // Support: a thread, and the attachment rules.
    await go(page, 'support', 'Support');
    await page.getByText('Something is not working').click();
    await text(page, 'Please send the log.');
    await text(page, 'Support (Meera)');
    const files = ['a.txt', 'b.txt', 'c.txt', 'd.txt'].map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from('x') }));
    await page.locator('input[type=file]').setInputFiles(files);
    await text(page, 'You can attach up to 3 files to one message.');
    assert.equal(await page.locator('.chip').count(), 3);
    await page.getByRole('button', { name: 'Remove c.txt' }).click();
    await page.locator('input[type=file]').setInputFiles([{ name: 'e.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('x') }]);
    await text(page, '"e.exe" cannot be attached. Allowed files: png, jpg, pdf, txt, log, zip.');
    await shot(page, 'support-thread-dark');
  } finally {
    await context.close();
    await stub.stop();
  }
});

// A row that has not gone out says why in Details: its number's holding reason (quiet
// hours here), or that its number is not linked.
test('waiting messages give their reason in Details', async () => {
  const stub = await new Stub({ full: true }).listen();
  stub.st.holding = { P01: 'Quiet hours: automatic messages wait until 08:00.' };
  const { context, page } = await open(stub);
  try {
    await go(page, 'queue', 'Messages');
    const row = (status) => page.locator('tr[data-id="' + stub.st.items.find((i) => i.status === status).id + '"]');
    await row('queued').getByText('Quiet hours: automatic messages wait until 08:00.').waitFor({ timeout: T });
    await row('blocked').getByText('On hold: this number is not linked.').waitFor({ timeout: T });
    assert.equal(await row('sent').getByText('Quiet hours').count(), 0);
  } finally {
    await context.close();
    await stub.stop();
  }
});

// A text of the page that is visible (on a phone the page list, with its own texts,
// stays closed).
const shown = (page, s) => page.getByText(s, { exact: false }).filter({ visible: true }).first().waitFor({ timeout: T });

test('every page fits phone and desktop windows in both English locales; time boxes show their whole value', async () => {
  const stub = await new Stub({ full: true }).listen();
  // Values as long as real ones get: an update failure with its address, and the
  // export folders of Tally named after the company.
  stub.st.updates.state.last_error = 'Version 1.5.0 was not installed: the downloaded file does not match its signature (sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08).';
  stub.st.updates.state.check_error = 'Get "https://updates.velqor.example/stable/windows-amd64/manifest.json": dial tcp: lookup updates.velqor.example: no such host';
  stub.st.exportDirs = ['C:\\Users\\Shop\\Documents\\TallyPrime\\Exports\\AshaTradersPvtLtd-2026-27', 'D:\\TallyPrime\\Data\\Exports\\WhatsAppInvoices'];
  stub.st.dataDir = 'C:\\ProgramData\\VelqorConnector\\ServiceData\\AshaTradersPvtLtd';
  const sizes = [[1366, 768], [390, 844], [360, 740]];
  try {
    for (const locale of ['en-US', 'en-GB']) {
      const context = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale, colorScheme: 'light' });
      const page = await context.newPage();
      page.on('pageerror', (e) => {
        throw e;
      });
      await page.goto(stub.launchURL());
      await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor({ timeout: T });
      for (const [w, hgt] of sizes) {
        await page.setViewportSize({ width: w, height: hgt });
        for (const [id, title] of PAGES) {
          await go(page, id, title);
          for (const s of CHECKS[id]) await shown(page, s);
          await page.evaluate(() => window.scrollTo(0, 0));
          const where = `${title} at ${w} px in ${locale}`;
          const size = await layout.width(page);
          assert.ok(size.width <= w, `${where} is ${size.width} px wide: ${size.culprits.join(', ')}`);
          for (const b of await layout.timeBoxes(page)) {
            assert.ok(b.scrollWidth <= b.clientWidth, `${where}: the time box ${b.label} needs ${b.scrollWidth} px and has ${b.clientWidth}`);
          }
          if (w === 390) {
            const head = await layout.heading(page);
            assert.ok(head.bottom <= head.screen, `${where}: the heading ends at ${head.bottom} px, below the first screen`);
            assert.ok(head.bar <= head.screen / 8, `${where}: the navigation takes ${head.bar} px of the first screen`);
          }
          if (locale === 'en-US' && w !== 360) await layout.shot(page, `layout-${id}-${w}`, true);
        }
      }
      // At desktop width the quiet hours read "On [from] to [until]" on one line.
      await page.setViewportSize({ width: 1366, height: 768 });
      await go(page, 'safety', 'Safety');
      const tops = [];
      for (const l of ['Quiet hours from', 'Quiet hours until']) tops.push((await page.getByLabel(l).boundingBox()).y);
      tops.push((await page.locator('.quiet .check').boundingBox()).y);
      assert.ok(Math.max(...tops) - Math.min(...tops) < 12, 'quiet hours wrap: ' + tops.join(', '));
      // The hours in use read as the time fields beside them do: one form in one row.
      const used = await page.locator('tr', { hasText: 'Quiet hours for automatic messages' }).locator('td').last().innerText();
      assert.equal(used.trim(), locale === 'en-US' ? '09:00 PM to 08:00 AM' : '21:00 to 08:00');
      // A phone's menu button opens the page list and choosing a page closes it again.
      await page.setViewportSize({ width: 390, height: 844 });
      const menu = page.getByRole('button', { name: /^Menu/ });
      assert.equal(await page.getByRole('link', { name: 'Updates', exact: true }).isVisible(), false);
      assert.match(await menu.textContent(), /1 unread support answers/);
      await menu.click();
      assert.equal(await menu.getAttribute('aria-expanded'), 'true');
      await page.getByRole('button', { name: 'Dark', exact: true }).waitFor({ timeout: T });
      if (locale === 'en-US') await layout.shot(page, 'layout-menu-390');
      await page.getByRole('link', { name: 'Updates', exact: true }).click();
      await page.getByRole('heading', { level: 1, name: 'Updates' }).waitFor({ timeout: T });
      assert.equal(await menu.getAttribute('aria-expanded'), 'false');
      assert.equal(await page.getByRole('link', { name: 'Safety', exact: true }).isVisible(), false);
      await context.close();
    }
  } finally {
    await stub.stop();
  }
});

test('pairing draws each QR code so a reader gets its text back; expiry and link', async () => {
  const stub = await new Stub({ full: true }).listen();
  stub.st.qrEvery = 1e9;
  // A screen of two device pixels per CSS pixel, as on most laptops sold today, so
  // the largest symbol below still has whole pixels per module.
  const { context, page } = await open(stub, { scale: 2 });
  try {
    await go(page, 'whatsapp', 'WhatsApp');
    const office = page.locator('section.number-card[data-id="P02"]');
    await office.getByRole('button', { name: 'Link WhatsApp' }).click();
    await text(page, 'Connecting to WhatsApp…');
    // First round: one code, then the link gives up.
    await page.waitForTimeout(200);
    stub.st.pairing.P02.qr = '2@short,code';
    await waitQR(page, '2@short,code');
    await page.getByRole('img', { name: 'WhatsApp pairing code' }).waitFor();
    stub.st.pairing.P02.state = 'unlinked';
    stub.st.pairing.P02.qr = '';
    await text(page, 'The code expired before it was scanned. Press Cancel and try again.');
    await office.getByRole('button', { name: 'Cancel' }).click();
    // Second round: codes of several QR versions (one block up to many, with
    // version information), then the phone links.
    await office.getByRole('button', { name: 'Link WhatsApp' }).click();
    await page.waitForTimeout(200);
    const codes = [
      '2@' + 'A'.repeat(30),
      '2@' + 'Xy9+/'.repeat(40) + ',k1,k2,k3',
      '2@' + 'Qw3rTy/+='.repeat(60),
      'ünïcødé ' + 'z'.repeat(900),
    ];
    for (const code of codes) {
      stub.st.pairing.P02.qr = code;
      await waitQR(page, code);
    }
    await shot(page, 'whatsapp-pairing-light');
    stub.finishPairing('P02', '919800011122');
    await text(page, 'WhatsApp is linked.');
    await office.getByText('Connected').waitFor({ timeout: T });
    assert.equal(await page.locator('canvas.qr').count(), 0);
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('the Status page tells a number taken over by another session and a lost connection apart from the stored state', async () => {
  const stub = await new Stub({ full: true }).listen();
  const shop = stub.st.profiles[0];
  Object.assign(shop, { state: 'disconnected', condition: 'replaced', note: 'replaced by another session of this number: close the other Velqor or re-link' });
  stub.st.profiles.push({ id: 'P03', label: 'Till', phone: '919876500000', state: 'connected', archived: false, condition: 'connection_lost', note: 'connection lost, reconnecting' });
  const { context, page } = await open(stub);
  try {
    const taken = page.locator('.notice.tone-bad', { hasText: 'Shop: replaced by another session of this number: close the other Velqor or re-link.' });
    await taken.waitFor({ timeout: T });
    assert.equal(await taken.getByRole('link', { name: 'WhatsApp' }).count(), 1);
    await page.locator('.notice.tone-warn', { hasText: 'Till: connection lost, reconnecting.' }).waitFor({ timeout: T });
    const row = (label) => page.locator('tr', { has: page.locator('td', { hasText: new RegExp('^' + label + '$') }) });
    await row('Shop').locator('.badge.tone-bad', { hasText: 'In use elsewhere' }).waitFor({ timeout: T });
    await row('Till').locator('.badge.tone-warn', { hasText: 'Connection lost' }).waitFor({ timeout: T });
    assert.equal(await row('Shop').getByText('Reconnecting').count(), 0);
    await shot(page, 'status-conditions');
    // Once the condition is gone, the stored state speaks again.
    delete shop.condition;
    delete shop.note;
    shop.state = 'connected';
    await row('Shop').locator('.badge.tone-ok', { hasText: 'Connected' }).waitFor({ timeout: T });
    assert.equal(await page.getByText('Shop: replaced by another session').count(), 0);
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('a test message reaches Sent; a bad number shows the service error', async () => {
  const stub = await new Stub({ full: true }).listen();
  stub.st.testSendAfter = 2;
  const { context, page } = await open(stub);
  try {
    await go(page, 'whatsapp', 'WhatsApp');
    const shop = page.locator('section.number-card[data-id="P01"]');
    const input = shop.getByPlaceholder('Number to send a test to');
    const send = shop.getByRole('button', { name: 'Send test message' });
    assert.equal(await send.isDisabled(), true);
    await input.fill('12');
    await send.click();
    await shop.getByText('Invalid contact number: 12').waitFor({ timeout: T });
    await input.fill('98765 43210');
    await send.click();
    await shop.getByText('Sending…').waitFor({ timeout: T });
    await shop.getByText('Sent. Check that the message arrived on that phone.').waitFor({ timeout: T });
    const post = stub.requests.find((r) => r.method === 'POST' && r.path === '/api/profiles/P01/test-send' && r.body.toString().includes('98765'));
    assert.equal(post.headers['x-vq-ui'], '1');
    assert.equal(post.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(post.body), { number: '98765 43210' });
    // GET requests carry no marker header.
    const get = stub.requests.find((r) => r.method === 'GET' && r.path === '/api/profiles');
    assert.equal(get.headers['x-vq-ui'], undefined);
    // Adding a number: blank names do nothing, a name adds it.
    const add = page.getByPlaceholder('Name, for example Shop');
    await add.fill('   ');
    assert.equal(await page.getByRole('button', { name: 'Add', exact: true }).isDisabled(), true);
    await add.fill('Counter');
    await add.press('Enter');
    await text(page, 'Added. Press Link WhatsApp to connect it.');
    await page.getByRole('heading', { name: /Counter/ }).waitFor({ timeout: T });
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('a small campaign starts and stops', async () => {
  const stub = await new Stub({ full: true }).listen();
  const { context, page } = await open(stub);
  page.on('dialog', (d) => d.accept());
  try {
    await go(page, 'campaign', 'Campaign');
    await text(page, 'Choose a CSV file with valid numbers.');
    const csv = 'country_code,number\n91,9876543210\n91,98765-43211\n91,9876543210\n91,12\n91,98765 43212\n';
    await page.getByLabel('CSV file').setInputFiles({ name: 'list.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await text(page, 'rows in list.csv');
    await text(page, 'Rows that are not valid:');
    const figs = await page.locator('.figs').first().locator('.fig-n').allTextContents();
    assert.deepEqual(figs, ['5', '3', '1', '1']);
    await text(page, 'Type the message or choose a file.');
    await page.getByRole('button', { name: 'Insert 🎉' }).click();
    await page.getByLabel('Message', { exact: true }).pressSequentially(' Year-end sale');
    assert.equal(await page.getByLabel('Message', { exact: true }).inputValue(), '🎉 Year-end sale');
    await text(page, '15 of 4,000 characters');
    await text(page, 'Choose the number to send from.');
    await page.getByLabel('WhatsApp number').selectOption('P01');
    await text(page, 'Tick the permission box.');
    await page.getByText('I have permission to message these numbers.').click();
    await text(page, '3 messages at this number\'s daily limit of 100: about 1 day.');
    await page.getByRole('button', { name: 'Start campaign' }).click();
    await text(page, 'Campaign started: 3 messages queued.');
    // The confirmation is where the user pressed Start, on the screen, and stays there
    // past the time a page notice lasts.
    const started = page.locator('.start-result', { hasText: 'Campaign started: 3 messages queued.' });
    const onScreen = async () => {
      const box = await started.boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= 800, 'the confirmation is off the screen: ' + JSON.stringify(box));
    };
    await onScreen();
    await page.waitForTimeout(5000);
    assert.equal(await started.count(), 1);
    await onScreen();
    const start = stub.st.lastStart;
    assert.equal(start.profile_id, 'P01');
    assert.equal(start.text, '🎉 Year-end sale');
    assert.equal(start.csv, csv);
    assert.equal(start.confirm_permission, true);
    await text(page, '3 waiting');
    await shot(page, 'campaign-running-light');
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await text(page, 'Campaign stopped.');
    await page.locator('tr', { hasText: 'Year-end sale' }).getByText('Stopped').waitFor({ timeout: T });
    assert.equal(await page.getByLabel('Message', { exact: true }).inputValue(), '');
    // Going on to the next campaign puts it away.
    assert.equal(await started.count(), 1);
    await page.getByLabel('Message', { exact: true }).fill('Next one');
    await started.waitFor({ state: 'detached', timeout: T });
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('the campaign form keeps the chosen file, the typed text and its caret while the page refreshes and notices come and go', async () => {
  const stub = await new Stub({ full: true }).listen();
  const { context, page } = await open(stub);
  try {
    await go(page, 'campaign', 'Campaign');
    await page.getByLabel('CSV file').setInputFiles({ name: 'list.csv', mimeType: 'text/csv', buffer: Buffer.from('country_code,number\n91,9876543210\n') });
    await text(page, 'rows in list.csv');
    await page.getByLabel('WhatsApp number').selectOption('P01');
    const message = page.getByLabel('Message', { exact: true });
    await message.click();
    await page.keyboard.type('Sale ends');
    // The next timed refresh fails, and its notice shows; the one after it works, and the
    // notice goes by itself later. The user types on all along.
    let failed;
    const refreshFailed = new Promise((resolve) => (failed = resolve));
    await page.route(
      '**/api/campaign/list',
      async (route) => {
        await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ success: false, code: 'internal', message: 'The list could not be read.' }) });
        failed();
      },
      { times: 1 },
    );
    await refreshFailed;
    const bad = page.getByRole('alert').filter({ hasText: 'The list could not be read.' });
    await bad.waitFor({ timeout: T });
    await page.keyboard.type(' Sunday');
    await page.waitForEvent('requestfinished', { predicate: (r) => new URL(r.url()).pathname === '/api/campaign/list', timeout: T });
    await page.keyboard.press('Home');
    await page.keyboard.type('Big ');
    await bad.waitFor({ state: 'detached', timeout: T });
    await page.keyboard.press('End');
    await page.keyboard.type('.');
    assert.equal(await message.inputValue(), 'Big Sale ends Sunday.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'campaign-text');
    // The file stays chosen in its field, and the check and the number with it.
    assert.equal(await page.getByLabel('CSV file').evaluate((el) => el.files.length), 1);
    await text(page, 'rows in list.csv');
    assert.equal(await page.getByLabel('WhatsApp number').inputValue(), 'P01');
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('a start whose answer was lost is asked for again with its key and starts one campaign', async () => {
  const stub = await new Stub({ full: true }).listen();
  const { context, page } = await open(stub);
  page.on('dialog', (d) => d.accept());
  try {
    await go(page, 'campaign', 'Campaign');
    const before = stub.st.campaigns.length;
    const fill = async (name) => {
      await page.getByLabel('CSV file').setInputFiles({ name, mimeType: 'text/csv', buffer: Buffer.from('country_code,number\n91,9876543210\n') });
      await text(page, 'rows in ' + name);
      await page.getByLabel('Message', { exact: true }).fill('Offer');
      await page.getByLabel('WhatsApp number').selectOption('P01');
      const tick = page.getByText('I have permission to message these numbers.');
      if (!(await page.getByRole('checkbox', { name: /I have permission/ }).isChecked())) await tick.click();
    };
    await fill('first.csv');
    stub.st.loseStartAnswers = true;
    await page.getByRole('button', { name: 'Start campaign' }).click();
    await text(page, 'Cannot reach the Velqor service. Check that it is running.');
    stub.st.loseStartAnswers = false;
    // Clicked again: the same key, so the service answers the campaign already made.
    await page.getByRole('button', { name: 'Start campaign' }).click();
    await text(page, 'Campaign started: 1 message queued.');
    const lost = stub.st.starts[0];
    assert.match(lost.start_key, /^[0-9a-f]{32}$/);
    assert.ok(stub.st.starts.length >= 2);
    for (const s of stub.st.starts) assert.equal(s.start_key, lost.start_key);
    assert.equal(stub.st.campaigns.length, before + 1);
    const first = stub.st.starts.length;

    // A file checked anew is a new start with a new key.
    await fill('second.csv');
    await page.getByRole('button', { name: 'Start campaign' }).click();
    await text(page, 'Campaign started: 1 message queued.');
    assert.equal(stub.st.starts.length, first + 1);
    assert.match(stub.st.starts[first].start_key, /^[0-9a-f]{32}$/);
    assert.notEqual(stub.st.starts[first].start_key, lost.start_key);
    assert.equal(stub.st.campaigns.length, before + 2);
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('safety, settings and the theme persist after a reload', async () => {
  const stub = await new Stub({ full: true }).listen();
  const { context, page } = await open(stub);
  try {
    await go(page, 'safety', 'Safety');
    await text(page, 'This number uses the defaults until you save settings for it.');
    const daily = page.locator('input[data-key="daily_cap"]');
    await daily.fill('150');
    await page.getByLabel('Safety level').selectOption('careful');
    await text(page, 'Actually used at Careful');
    const used = async (k) => page.locator('tr', { has: page.locator(`input[data-key="${k}"]`) }).locator('td .mono').textContent();
    assert.equal(await used('per_minute'), '3');
    assert.equal(await used('delay_min_s'), '40');
    await page.locator('input[data-key="delay_min_s"]').fill('2.5');
    assert.equal(await used('delay_min_s'), '5');
    await page.getByRole('button', { name: 'Save for Shop' }).click();
    await text(page, 'Saved. The new limits apply to the next message from this number.');
    await go(page, 'settings', 'Settings');
    const isd = page.getByLabel('Country code for numbers without one');
    const save = page.getByRole('button', { name: 'Save' }).first();
    await isd.fill('091');
    assert.equal(await save.isDisabled(), true);
    await isd.fill('44');
    await save.click();
    await text(page, 'Saved.');
    await setTheme(page, 'dark');
    await page.reload();
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor({ timeout: T });
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('velqor-theme')), 'dark');
    assert.equal(await page.getByRole('button', { name: 'Dark', exact: true }).getAttribute('aria-pressed'), 'true');
    await page.getByLabel('Country code for numbers without one').and(page.locator('input')).waitFor();
    assert.equal(await page.getByLabel('Country code for numbers without one').inputValue(), '44');
    await go(page, 'safety', 'Safety');
    await text(page, 'This number has its own settings.');
    assert.equal(await page.locator('input[data-key="daily_cap"]').inputValue(), '150');
    assert.equal(await page.getByLabel('Safety level').inputValue(), 'careful');
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('a revoked session and signing out show Session ended', async () => {
  const stub = await new Stub({ full: true }).listen();
  const { context, page } = await open(stub);
  try {
    stub.revokeSessions();
    await page.getByRole('heading', { level: 1, name: 'Session ended' }).waitFor({ timeout: T });
    await text(page, 'velqor ui');
    await shot(page, 'session-ended-light');
    // A new launch link in the same browser brings the application back.
    await page.goto(stub.launchURL());
    await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor({ timeout: T });
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { level: 1, name: 'Session ended' }).waitFor({ timeout: T });
    const logout = stub.requests.find((r) => r.path === '/api/ui/logout');
    assert.equal(logout.headers['x-vq-ui'], '1');
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('a restart shows Please wait, then reloads; a lost session shows Velqor is back', async () => {
  let stub = await new Stub({ full: true }).listen();
  const port = stub.port;
  const { context, page } = await open(stub);
  try {
    const sessions = stub.sessions;
    await stub.stop();
    await page.getByRole('heading', { level: 1, name: 'Please wait' }).waitFor({ timeout: T });
    await shot(page, 'restarting-light');
    stub = await new Stub({ full: true }).listen(port);
    stub.sessions = sessions;
    await page.waitForEvent('load', { timeout: T });
    await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor({ timeout: T });
    await stub.stop();
    await page.getByRole('heading', { level: 1, name: 'Please wait' }).waitFor({ timeout: T });
    stub = await new Stub({ full: true }).listen(port);
    await page.getByRole('heading', { level: 1, name: 'Velqor is back' }).waitFor({ timeout: T });
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('Copy report copies the masked text report; a non-JSON error names the status', async () => {
  const stub = await new Stub({ full: true }).listen();
  const { context, page } = await open(stub);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stub.base });
  try {
    await go(page, 'diagnostics', 'Diagnostics');
    await text(page, '919876543210'); // the full report on screen
    await page.getByRole('button', { name: 'Copy report' }).click();
    await text(page, 'Copied. Paste it into your message to support.');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /\*{7}43210/);
    assert.doesNotMatch(copied, /919876543210/);
    assert.ok(stub.requests.some((r) => r.method === 'POST' && r.path === '/api/support/diagnostics'));
    stub.st.diagBroken = true;
    await go(page, 'status', 'Status');
    await go(page, 'diagnostics', 'Diagnostics');
    await text(page, 'The request failed (500)');
  } finally {
    await context.close();
    await stub.stop();
  }
});

// A timing: it means something only on a machine that runs nothing else, so the
// suite that runs beside other tests leaves it to an entry of its own that runs alone.
const TIMING_ELSEWHERE = process.env.VELQOR_WEBUI_TIMING === 'alone';

test('the Status page is interactive within one second; page weight', { skip: TIMING_ELSEWHERE && 'measured by its own test entry, alone' }, async () => {
  const stub = await new Stub({ full: true }).listen();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // Notes the moment the numbers table of the Status page is drawn, inside the page.
  await context.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (document.querySelector('#page-status table')) {
        window.__statusDrawn = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  try {
    // The machine is shared with builds: the best of three loads tells what the
    // page needs, one load alone mostly tells how busy the machine was.
    let best = null;
    for (let i = 0; i < 3; i++) {
      const page = await context.newPage();
      await page.goto(stub.launchURL());
      await page.locator('#page-status table').first().waitFor({ timeout: T });
      const t = await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const status = performance.getEntriesByName(location.origin + '/api/status')[0];
        return { interactive: nav.domInteractive, ready: window.__statusDrawn, answered: status ? status.responseEnd : -1 };
      });
      await page.close();
      if (!best || t.ready < best.ready) best = t;
    }
    const js = fs.statSync(path.join(DIST, 'assets/app.js')).size;
    const css = fs.statSync(path.join(DIST, 'assets/app.css')).size;
    console.log(`page weight: app.js ${js} bytes, app.css ${css} bytes; Status DOM interactive after ${best.interactive.toFixed(0)} ms, status answered after ${best.answered.toFixed(0)} ms, drawn after ${best.ready.toFixed(0)} ms`);
    assert.ok(best.ready < 1000, 'Status page took ' + best.ready + ' ms');
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('messages: filters, older pages and actions', async () => {
  const stub = await new Stub({ full: true }).listen();
  for (let i = 0; i < 55; i++) stub.st.items.push(Object.assign({}, stub.st.items[0], { id: 'Q0' + String(i).padStart(5, '0'), status: 'sent', recipient: '91700000' + String(i).padStart(4, '0') }));
  const { context, page } = await open(stub);
  try {
    await go(page, 'queue', 'Messages');
    await page.getByLabel('Refresh automatically').uncheck();
    await page.getByRole('button', { name: 'Show older' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#page-queue tr[data-id]').length === 62, null, { timeout: T });
    assert.equal(await page.getByRole('button', { name: 'Show older' }).count(), 0);
    await page.getByPlaceholder('Search number').fill('abc');
    await page.getByLabel('Show').selectOption('queued');
    await page.getByRole('button', { name: 'Cancel', exact: true }).first().click();
    await text(page, 'Cancelled.');
    const list = stub.requests.filter((r) => r.path === '/api/queue/list').pop();
    assert.equal(list.search, '?limit=50&status=queued&q=');
    await text(page, 'No messages match these filters.');
    await page.getByLabel('Show').selectOption('');
    await page.getByPlaceholder('Search number').fill('');
    await page.getByLabel('Refresh automatically').check();
    await page.locator('#page-queue tr[data-id]').first().waitFor({ timeout: T });
    await page.getByRole('row', { name: /Office/ }).first().click();
    await page.waitForFunction(() => [...document.querySelectorAll('#page-queue tr[data-id]')].length === 2, null, { timeout: T });
  } finally {
    await context.close();
    await stub.stop();
  }
});

// Resolves once the Messages page's timed refresh (or an action) has fetched the
// per-number totals again: the page asks for them at every refresh.
const nextRefresh = (page) => page.waitForEvent('requestfinished', { predicate: (r) => new URL(r.url()).pathname === '/api/queue/by-number', timeout: T });
const listAsks = (stub, from) => stub.requests.slice(from).filter((r) => r.path === '/api/queue/list');

test('messages: a search walks older rows while the list refreshes itself; what it found, the open row and the typed text stay', async () => {
  const stub = await new Stub({ full: true }).listen();
  // A long history, scaled down: 4,500 rows of which a search looks at 2,000 at a time,
  // and the one match is among the oldest.
  stub.st.searchScan = 2000;
  for (let i = 0; i < 4500; i++) {
    stub.st.items.push(Object.assign({}, stub.st.items[0], { id: 'H' + String(4500 - i).padStart(6, '0'), status: 'sent', recipient: '9198' + String(i).padStart(8, '0') }));
  }
  const match = stub.st.items[stub.st.items.length - 11];
  match.recipient = '447700900123';
  const row = page => page.locator('#page-queue tr[data-id="' + match.id + '"]');
  const held = (page) => page.getByText('Older messages are shown, so the list stays where it is and does not refresh by itself.');
  const { context, page } = await open(stub);
  try {
    await go(page, 'queue', 'Messages');
    await text(page, 'Sales invoice');
    // A notice that comes and goes while the user types does not take the search box
    // from them.
    await page.getByRole('button', { name: 'Cancel', exact: true }).first().click();
    await text(page, 'Cancelled.');
    const search = page.getByPlaceholder('Search number');
    await search.click();
    await page.keyboard.type('770');
    await page.getByText('Cancelled.').waitFor({ state: 'detached', timeout: T });
    await nextRefresh(page);
    await page.keyboard.type('0900');
    assert.equal(await search.inputValue(), '7700900');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('placeholder')), 'Search number');
    await text(page, 'A search looks through 2,000 messages at a time');
    await text(page, 'No messages match these filters among the newest searched.');
    await nextRefresh(page);

    // A refresh asked for before "Search older" answers after it: the rows searched
    // stay.
    let release;
    const held1 = new Promise((resolve) => {
      page.route('**/api/queue/list?*', async (route) => {
        if (new URL(route.request().url()).searchParams.get('cursor') || release) return route.continue();
        release = () => route.continue();
        resolve();
      });
    });
    await held1;
    const from = stub.requests.length;
    await page.getByRole('button', { name: 'Search older' }).click();
    await held(page).waitFor({ timeout: T });
    await page.getByRole('button', { name: 'Search older' }).and(page.locator(':enabled')).waitFor({ timeout: T });
    release();
    await nextRefresh(page);
    await nextRefresh(page);
    await held(page).waitFor({ timeout: T });
    await page.unroute('**/api/queue/list?*');
    // Searched further, never again from the newest row.
    await page.getByRole('button', { name: 'Search older' }).click();
    await row(page).waitFor({ timeout: T });
    await nextRefresh(page);
    await nextRefresh(page);
    assert.equal(await row(page).count(), 1);
    // Besides the refresh held back, asked for before the first click, only the two
    // steps further back.
    const asks = listAsks(stub, from).map((r) => r.search);
    assert.deepEqual(asks.filter((q) => !/cursor=/.test(q)), ['?limit=50&q=7700900'], asks.join(' '));
    assert.deepEqual(asks.filter((q) => /cursor=/.test(q)), ['?limit=50&q=7700900&cursor=' + stub.st.items[1999].id, '?limit=50&q=7700900&cursor=' + stub.st.items[3999].id]);

    // The open row is kept current while the list stands still; an action and the
    // switch leave the place too.
    await row(page).getByRole('button', { name: 'View message' }).click();
    await page.getByRole('dialog', { name: 'Message' }).getByText('+447700900123').waitFor({ timeout: T });
    match.status = 'delivered';
    match.updated_at = new Date().toISOString();
    await row(page).getByText('Delivered').waitFor({ timeout: T });
    await page.getByRole('dialog', { name: 'Message' }).getByText('Delivered', { exact: true }).first().waitFor({ timeout: T });
    await page.getByRole('dialog', { name: 'Message' }).getByRole('button', { name: 'Send again' }).click();
    await text(page, 'Queued to send again.');
    await page.keyboard.press('Escape');
    await page.getByLabel('Refresh automatically').uncheck();
    await page.getByLabel('Refresh automatically').check();
    await nextRefresh(page);
    await nextRefresh(page);
    assert.equal(await row(page).count(), 1);
    await held(page).waitFor({ timeout: T });

    // Back to the newest rows, which the refresh keeps current again.
    const back = stub.requests.length;
    await page.getByRole('button', { name: 'Back to newest' }).click();
    await row(page).waitFor({ state: 'detached', timeout: T });
    // Among the newest rows now: only the copy that "Send again" queued.
    assert.equal(await page.locator('#page-queue tr[data-id]').count(), 1);
    await text(page, 'A search looks through 2,000 messages at a time');
    assert.equal(await held(page).count(), 0);
    await nextRefresh(page);
    await nextRefresh(page);
    const newest = listAsks(stub, back);
    assert.ok(newest.length >= 2 && newest.every((r) => !/cursor=/.test(r.search)), newest.map((r) => r.search).join(' '));

    // Other filters are another list, from its newest rows.
    await page.getByRole('button', { name: 'Search older' }).click();
    await held(page).waitFor({ timeout: T });
    await search.fill('');
    await page.locator('#page-queue tr[data-id]').nth(49).waitFor({ timeout: T });
    assert.equal(await held(page).count(), 0);

    // Older pages stay through the refresh as well.
    await page.getByRole('button', { name: 'Show older' }).click();
    await page.locator('#page-queue tr[data-id]').nth(99).waitFor({ timeout: T });
    await nextRefresh(page);
    await nextRefresh(page);
    assert.equal(await page.locator('#page-queue tr[data-id]').count(), 100);
    await held(page).waitFor({ timeout: T });
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('updates, support and support log actions', async () => {
  const stub = await new Stub({ full: true }).listen();
  const { context, page } = await open(stub);
  try {
    await go(page, 'updates', 'Updates');
    await page.getByLabel('Install time').fill('3:00');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await text(page, 'Install time must look like 03:00');
    await page.getByLabel('Install time').fill('04:30');
    await page.getByText('Install by itself, when no message is waiting, after').click();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await text(page, 'Saved.');
    assert.deepEqual(stub.st.updates.config, { auto_install: true, install_time: '04:30' });
    await go(page, 'support', 'Support');
    await page.getByRole('button', { name: 'New request' }).click();
    await page.getByRole('heading', { level: 1, name: 'New request' }).waitFor({ timeout: T });
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await text(page, 'Write what you need help with.');
    await page.getByPlaceholder('Describe the problem…').fill('Nothing is sent since morning.');
    await page.getByRole('button', { name: 'Attach diagnostics' }).click();
    await page.locator('.chip', { hasText: 'velqor-diagnostics.txt' }).waitFor({ timeout: T });
    await page.getByRole('button', { name: 'Attach diagnostics' }).click();
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.chip', { hasText: 'velqor-diagnostics.txt' }).count(), 1);
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await text(page, '#13');
    const post = stub.requests.find((r) => r.method === 'POST' && r.path === '/api/support');
    assert.match(post.headers['content-type'], /^multipart\/form-data; boundary=/);
    const form = post.body.toString();
    assert.match(form, /name="topic"\r\n\r\nnot_working/);
    assert.match(form, /name="file"; filename="velqor-diagnostics.txt"/);
    await go(page, 'supportlog', 'Support log');
    await page.getByRole('button', { name: 'F0006' }).click();
    assert.equal(await page.getByPlaceholder('File name, reference (F0001) or last digits').inputValue(), 'F0006');
    await page.getByText('Problems only').click();
    await page.getByLabel('Day').selectOption('2026-12-14');
    await page.waitForTimeout(300);
    await page.getByLabel('Day').selectOption('2026-12-15');
    await page.waitForTimeout(300);
    const logs = stub.requests.filter((r) => r.path === '/api/supportlog').map((r) => r.search);
    assert.ok(logs.includes('?day=2026-12-14&problems=1&q=F0006'), logs.join(' '));
    assert.equal(logs[logs.length - 1], '?problems=1&q=F0006');
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('the updates page shows the release date as published and a failed installation at once, once', async () => {
  const stub = await new Stub({ full: true }).listen();
  stub.st.updates.state.available.released = '2026-12-17';
  stub.st.installError = 'Could not start the installer: this system cannot run Windows Installer packages (Velqor-1.5.0-x64.msi)';
  // West of UTC a date read as midnight UTC falls on the day before.
  const { context, page } = await open(stub, { timezoneId: 'America/New_York' });
  try {
    await go(page, 'updates', 'Updates');
    await text(page, 'Version 1.5.0 is available');
    assert.equal(await page.locator('.card.inner .muted').first().innerText(), ' · 2026-12-17');
    await page.getByRole('button', { name: 'Install now' }).click();
    const failure = page.getByText(stub.st.installError, { exact: true });
    await failure.first().waitFor({ timeout: T });
    // Past the time a notice stays, the failure is still on the page, and only once.
    await page.waitForTimeout(10000);
    assert.equal(await failure.count(), 1);
    await page.getByRole('button', { name: 'Install now' }).waitFor({ timeout: T });
    assert.equal(await page.getByRole('button', { name: 'Install now' }).isEnabled(), true);
    // Reopening the page shows the same single line.
    await go(page, 'status', 'Status');
    await go(page, 'updates', 'Updates');
    await failure.first().waitFor({ timeout: T });
    assert.equal(await failure.count(), 1);
  } finally {
    await context.close();
    await stub.stop();
  }
});

test('with browser storage refused the theme buttons still switch; narrow screens get a top bar', async () => {
  const stub = await new Stub({ full: true }).listen();
  const context = await browser.newContext({ viewport: { width: 700, height: 800 }, colorScheme: 'dark' });
  await context.addInitScript(() => {
    Storage.prototype.setItem = () => {
      throw new DOMException('refused', 'SecurityError');
    };
    Storage.prototype.getItem = () => {
      throw new DOMException('refused', 'SecurityError');
    };
  });
  const page = await context.newPage();
  try {
    await page.goto(stub.launchURL());
    await page.getByRole('heading', { level: 1, name: 'Status' }).waitFor({ timeout: T });
    // No stored theme: the system's dark preference is the pressed one.
    assert.equal(await page.getByRole('button', { name: 'Dark', exact: true }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
    await page.getByRole('button', { name: 'Normal', exact: true }).click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(243, 245, 247)');
    const side = await page.locator('aside.side').boundingBox();
    assert.ok(side.width > 600 && side.y === 0, 'the side bar runs across the top');
    await shot(page, 'status-narrow-light');
  } finally {
    await context.close();
    await stub.stop();
  }
});

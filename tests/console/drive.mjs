// One scenario of console_test.cpp: drives the console in chromium through puppeteer-core
// and checks what it did through the API. Says what failed on standard error and exits 1.
//   LEASEQ_CONSOLE_URL=http://127.0.0.1:PORT CHROMIUM=/usr/bin/chromium SHOTS=DIR \
//     node drive.mjs SCENARIO
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const base = process.env.LEASEQ_CONSOLE_URL;
const shots = process.env.SHOTS;
const scenario = process.argv[2];
// A bound on each wait, so a broken page fails instead of hanging; not a speed target.
const GUARD = 60000;

class Failure extends Error {}
function check(ok, what) {
  if (!ok) throw new Failure(what);
}
function equal(got, want, what) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) throw new Failure(`${what}: got ${g}, want ${w}`);
}

// One call of the API: {status, text, body} with the body parsed when there is one. Written
// by hand over HTTP/1.0 (the answer ends with the connection) because node's client does
// not send a header's UTF-8 bytes as they are.
function api(p, queue, body) {
  const url = new URL(base + p);
  const data = Buffer.from(body === undefined ? '' : (typeof body === 'string' ? body : JSON.stringify(body)), 'utf8');
  const head = [`POST ${url.pathname} HTTP/1.0`, `Host: ${url.host}`, `Content-Length: ${data.length}`];
  // With API tokens on, the tests' own calls go as the token with every right.
  if (process.env.TOKEN_ALL) head.push('Authorization: Bearer ' + process.env.TOKEN_ALL);
  const request = Buffer.concat([
    Buffer.from(head.join('\r\n') + '\r\n', 'latin1'),
    queue === undefined ? Buffer.alloc(0) : Buffer.concat([Buffer.from('queue: '), Buffer.from(queue, 'utf8'), Buffer.from('\r\n')]),
    Buffer.from('\r\n'), data]);
  return new Promise((resolve, reject) => {
    const parts = [];
    const sock = net.connect(Number(url.port), url.hostname, () => sock.end(request));
    sock.on('data', (c) => parts.push(c));
    sock.on('error', reject);
    sock.on('close', () => {
      const all = Buffer.concat(parts);
      const split = all.indexOf('\r\n\r\n');
      if (split < 0) return reject(new Error(`no answer to ${p}: ${all.toString('latin1')}`));
      const status = Number(all.subarray(0, split).toString('latin1').split(' ')[1]);
      const text = all.subarray(split + 4).toString('utf8');
      resolve({ status, text, body: text ? JSON.parse(text) : null });
    });
  });
}

async function put(queue, task) {
  const r = await api('/api/v1/put', queue, task);
  equal(r.status, 202, `put into ${queue}`);
}

async function stats(queue) {
  const r = await api('/api/v1/stats', queue);
  equal(r.status, 200, `stats of ${queue}`);
  return r.body;
}

async function deadIds(queue) {
  const r = await api('/api/v1/dead', queue, { limit: 1000 });
  equal(r.status, 200, `dead list of ${queue}`);
  return r.body.tasks.map((t) => t.id);
}

// Tasks put with max_attempts 1 and a lease of 0 s: each take after the first moves one
// to the dead tasks. Returns their ids in the order put.
async function makeDead(queue, payloads) {
  for (const payload of payloads) await put(queue, { payload, seconds_to_execute: 0, max_attempts: 1 });
  for (let i = 0; i <= payloads.length; i++) await api('/api/v1/take', queue);
  const ids = await deadIds(queue);
  equal(ids.length, payloads.length, `dead tasks made in ${queue}`);
  return ids;
}

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${scenario}-${name}.png`), fullPage: true });
}

function launch() {
  const args = [
    '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic',
  ];
  // Chromium refuses to start as root with its sandbox; other users keep it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    args,
    userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'leaseq-chromium-')),
  });
}

// A page that records what would show a fault: script errors, policy violations, alerts,
// answers of a status not `allowed`; its refresh period set to 1 s so that the charts
// gather samples.
async function open(browser, url, allowed = []) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  page.setDefaultTimeout(GUARD);
  page.faults = [];
  page.on('pageerror', (e) => page.faults.push('script error: ' + e.message));
  page.on('dialog', async (d) => {
    page.faults.push('browser dialog: ' + d.message());
    await d.dismiss();
  });
  page.on('console', (m) => {
    const status = /the server responded with a status of (\d+)/.exec(m.text());
    if (m.type() === 'error' && !(status && allowed.includes(Number(status[1])))) page.faults.push('console error: ' + m.text());
  });
  await page.evaluateOnNewDocument(() => {
    sessionStorage.setItem('leaseq.refresh', '1000');
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  if (url) await page.goto(url, { waitUntil: 'domcontentloaded' });
  return page;
}

async function noFaults(page) {
  const violations = await page.evaluate(() => window.__violations);
  equal(violations, [], 'policy violations');
  equal(page.faults, [], 'faults seen by the page');
}

// The cells of the queue list's row of `name`, as text; null when there is no such row.
function rowOf(page, name) {
  return page.evaluate((n) => {
    const tr = [...document.querySelectorAll('#queue-rows tr')].find((r) => r.dataset.queue === n);
    return tr ? [...tr.cells].map((c) => c.textContent) : null;
  }, name);
}

// Waits until the row of `name` shows `want`: {column index: text}.
async function waitRow(page, name, want, what) {
  try {
    await page.waitForFunction((n, w) => {
      const tr = [...document.querySelectorAll('#queue-rows tr')].find((r) => r.dataset.queue === n);
      return tr !== undefined && Object.entries(w).every(([i, v]) => tr.cells[i].textContent === v);
    }, {}, name, want);
  } catch (e) {
    const names = await page.evaluate(() => [...document.querySelectorAll('#queue-rows tr')].map((r) => r.dataset.queue));
    throw new Failure(`${what}: row of ${JSON.stringify(name)} is ${JSON.stringify(await rowOf(page, name))}; rows ${JSON.stringify(names)}`);
  }
}

async function waitText(page, selector, text, what) {
  try {
    await page.waitForFunction((s, t) => {
      const e = document.querySelector(s);
      return e !== null && !e.closest('[hidden]') && e.textContent.includes(t);
    }, {}, selector, text);
  } catch (e) {
    const got = await page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
    throw new Failure(`${what}: ${selector} shows ${JSON.stringify(got)}, not ${JSON.stringify(text)}`);
  }
}

// The count boxes of the queue view, once they show `want` (a subset, as numbers).
async function waitCounts(page, want, what) {
  const read = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#counts [data-count]')]
    .map((d) => [d.dataset.count, d.querySelector('b').textContent])));
  try {
    await page.waitForFunction((w) => {
      const got = Object.fromEntries([...document.querySelectorAll('#counts [data-count]')]
        .map((d) => [d.dataset.count, d.querySelector('b').textContent]));
      return Object.entries(w).every(([k, v]) => got[k] === String(v));
    }, {}, want);
  } catch (e) {
    throw new Failure(`${what}: counts ${JSON.stringify(await read())}, want ${JSON.stringify(want)}`);
  }
}

async function confirmDialog(page, { typed, ok }) {
  await page.waitForSelector('#confirm-dialog[open]');
  if (typed !== undefined) {
    equal(await page.$eval('#confirm-ok', (b) => b.disabled), true, 'confirm before typing');
    await page.type('#confirm-typed', typed + 'x');
    equal(await page.$eval('#confirm-ok', (b) => b.disabled), true, 'confirm with a wrong name typed');
    await page.$eval('#confirm-typed', (i) => { i.value = ''; });
    await page.type('#confirm-typed', typed);
    equal(await page.$eval('#confirm-ok', (b) => b.disabled), false, 'confirm with the name typed');
  }
  await page.click(ok ? '#confirm-ok' : '#confirm-cancel');
  await page.waitForSelector('#confirm-dialog:not([open])');
}

const scenarios = {
  // The queue list: every queue with its counts, a name that is not ASCII reached as
  // itself, the depth chart gathering samples, counts following the queue.
  async queues(browser) {
    await put('mail', { payload: { to: 'ada' }, seconds_to_execute: 30 });
    await put('mail', { payload: { to: 'bob' }, seconds_to_execute: 30, delay: 3600e9 });
    await put('café ☕', { payload: { n: 1 }, seconds_to_execute: 30 });
    await makeDead('reports', [{ r: 1 }]);

    const page = await open(browser, base + '/');
    equal(new URL(page.url()).pathname, '/console', 'where / leads');
    await waitRow(page, 'mail', { 1: '1', 2: '1', 3: '0', 4: '0', 6: 'taking' }, 'mail listed');
    await waitRow(page, 'café ☕', { 1: '1' }, 'café listed');
    await waitRow(page, 'reports', { 1: '0', 4: '1' }, 'reports listed');
      await page.waitForFunction(() => {
      const tr = [...document.querySelectorAll('#queue-rows tr')].find((r) => r.dataset.queue === 'mail');
      return tr && Number(tr.querySelector('svg.chart').dataset.samples) >= 3 && tr.querySelector('polyline.depth');
    });
    for (let i = 0; i < 3; i++) await put('mail', { payload: { i }, seconds_to_execute: 30 });
    await waitRow(page, 'mail', { 1: '4' }, 'mail after three more puts');
    await page.waitForSelector('#throughput-chart');
    await shot(page, 'list');

    await page.evaluate(() => [...document.querySelectorAll('#queue-rows a')].find((a) => a.textContent === 'café ☕').click());
    await waitText(page, '#queue-title', 'café ☕', 'title of café');
    await waitCounts(page, { ready: 1, delayed: 0, leased: 0, dead: 0 }, 'counts of café');
    await waitText(page, '#tasks', '"n": 1', 'café ready task');
    await shot(page, 'queue');
    await noFaults(page);
  },

};

// Payloads and names as text: markup in them stays text, a number past 2^53 keeps every
// digit (the body is written by hand so that it keeps them on the wire too), the policy
// blocks nothing of the console's own.
scenarios.payloads = async (browser) => {
  const name = '<b>x</b>';
  const evil = '<img src=x onerror="window.__pwned=1">';
  const body = `{"payload":{"html":${JSON.stringify(evil)},"big":9007199254740993,"nested":{"a":[1,"two"]}},"seconds_to_execute":30}`;
  const r = (await api('/api/v1/put', name, body)).status;
  equal(r, 202, 'put of the markup payload');
  await put(name, { payload: { later: true }, seconds_to_execute: 30, delay: 3600e9 });

  const page = await open(browser, base + '/console#/queue/' + encodeURIComponent(name), [400]);
  await waitText(page, '#queue-title', name, 'title');
  await waitText(page, '#tasks', JSON.stringify(evil), 'payload with markup');
  await waitText(page, '#tasks', '"big": 9007199254740993', 'payload number');
  equal(await page.evaluate(() => document.querySelectorAll('img, #queue-title *, #tasks pre *').length), 0, 'elements made from data');
  equal(await page.evaluate(() => window.__pwned), undefined, 'script run from a payload');
  const id = await page.$eval('#tasks tbody tr', (tr) => tr.dataset.id);
  check(/^[0-9a-f]{24}$/.test(id), `id of the row: ${id}`);
  await shot(page, 'ready');

  await page.type('#find-id', 'not-an-id');
  await page.click('#find-task button');
  await waitText(page, '#notice.error', 'leaseq refused the request: 400, bad_id', 'notice after a malformed id');
  await page.$eval('#find-id', (i) => { i.value = ''; });
  await page.type('#find-id', id);
  await page.click('#find-task button');
  await waitText(page, '#found-task', JSON.stringify(evil), 'task found by id');
  await page.click('[data-tab="delayed"]');
  await waitText(page, '#tasks[data-state="delayed"]', '"later": true', 'delayed task');
  await shot(page, 'delayed');
  await noFaults(page);
};

// The dead list: redrive one really moves that task back, redrive all asks first and a
// cancel moves nothing.
scenarios.redrive = async (browser) => {
  const [first, second] = await makeDead('jobs', [{ job: 'first' }, { job: 'second' }]);
  const page = await open(browser, base + '/console#/queue/jobs/dead');
  await waitText(page, '#tasks[data-state="dead"]', '"job": "second"', 'dead list');
  equal(await page.$$eval('#tasks tbody tr', (rows) => rows.map((r) => r.dataset.id)), [first, second], 'dead rows');
  await waitCounts(page, { ready: 0, dead: 2 }, 'counts before the redrive');
  await shot(page, 'dead');

  await page.click(`tr[data-id="${first}"] [data-action="redrive"]`);
  await waitText(page, '#notice', 'Redrove ' + first, 'notice after redrive');
  equal(await deadIds('jobs'), [second], 'dead tasks after redriving the first');
  const taken = await api('/api/v1/take', 'jobs');
  equal([taken.body.task.id, taken.body.task.attempt, taken.body.task.payload], [first, 0, { job: 'first' }], 'the redriven task taken');
  await waitCounts(page, { dead: 1 }, 'counts after the redrive');

  await page.click('#redrive-all');
  await confirmDialog(page, { ok: false });
  equal(await deadIds('jobs'), [second], 'dead tasks after a cancelled redrive of all');
  await page.click('#redrive-all');
  await confirmDialog(page, { ok: true });
  await waitText(page, '#notice', 'Redrove 1 task.', 'notice after redrive all');
  equal(await deadIds('jobs'), [], 'dead tasks after redriving all');
  await waitText(page, '#task-list', 'No dead tasks.', 'empty dead list');
  await shot(page, 'redriven');
  await noFaults(page);
};

// Pause and resume, seen by takes; purge only after the name is typed.
scenarios.manage = async (browser) => {
  for (let i = 0; i < 3; i++) await put('work', { payload: { i }, seconds_to_execute: 3600 });
  const page = await open(browser, base + '/console#/queue/work');
  await waitCounts(page, { ready: 3 }, 'counts at first');
  await waitText(page, '#pause-state', 'Taking', 'state at first');

  await page.click('#pause');
  await confirmDialog(page, { ok: true });
  await waitText(page, '#pause-state', 'Paused', 'state after pause');
  equal((await api('/api/v1/take', 'work')).body, { task: null }, 'take of the paused queue');
  await shot(page, 'paused');
  await page.click('#resume');
  await confirmDialog(page, { ok: false });
  equal((await api('/api/v1/take', 'work')).body, { task: null }, 'take after a cancelled resume');
  await page.click('#resume');
  await confirmDialog(page, { ok: true });
  await waitText(page, '#pause-state', 'Taking', 'state after resume');
  const taken = await api('/api/v1/take', 'work');
  check(taken.body.task !== null, 'take after resume: ' + taken.text);

  await page.click('#purge-free');
  await confirmDialog(page, { typed: 'work', ok: true });
  await waitText(page, '#notice', 'Purged 2 tasks.', 'notice after purge');
  const s = await stats('work');
  equal([s.ready, s.delayed, s.leased], [0, 0, 1], 'counts after purging the free tasks');
  await waitCounts(page, { ready: 0, leased: 1 }, 'counts shown after purge');
  await shot(page, 'purged');
  await page.click('#purge-all');
  await confirmDialog(page, { ok: false });
  equal((await stats('work')).leased, 1, 'leased after a cancelled purge of all');
  await page.click('#purge-all');
  await confirmDialog(page, { typed: 'work', ok: true });
  await waitText(page, '#notice', 'Purged 1 task.', 'notice after purging all');
  equal((await stats('work')).leased, 0, 'leased after purging all');
  await noFaults(page);
};

// The queue list a page at a time: 105 queues are a page of 100 and one of 5.
scenarios.paging = async (browser) => {
  const names = Array.from({ length: 105 }, (_, i) => 'q' + String(i).padStart(3, '0'));
  for (const n of names) await put(n, { payload: {}, seconds_to_execute: 30 });
  const page = await open(browser, base + '/console');
  const shown = () => page.$$eval('#queue-rows tr', (rows) => rows.map((r) => r.dataset.queue));
  const waitFirst = async (first, count, what) => {
    try {
      await page.waitForFunction((f, c) => {
        const rows = document.querySelectorAll('#queue-rows tr');
        return rows.length === c && rows[0].dataset.queue === f;
      }, {}, first, count);
    } catch (e) {
      throw new Failure(`${what}: rows ${JSON.stringify(await shown())}`);
    }
  };
  await waitFirst('q000', 100, 'first page');
  equal(await shown(), names.slice(0, 100), 'first page');
  equal(await page.$eval('#queues-prev', (b) => b.disabled), true, 'previous on the first page');
  await page.click('#queues-next');
  await waitFirst('q100', 5, 'second page');
  equal(await shown(), names.slice(100), 'second page');
  equal(await page.$eval('#queues-next', (b) => b.disabled), true, 'next on the last page');
  await shot(page, 'second');
  await page.click('#queues-prev');
  await waitFirst('q000', 100, 'first page again');
  await noFaults(page);
};

// A token asked for on the first 401, kept for the tab, sent as a bearer header; a wrong
// one asked for again. The service's answers are replaced by the page's interception: it
// answers 401 to every API call without the right header.
scenarios.token = async (browser) => {
  await put('tokened', { payload: { t: 1 }, seconds_to_execute: 30 });
  const page = await open(browser, undefined, [401, 403]);
  await page.setRequestInterception(true);
  const seen = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith('/api/') && u.pathname !== '/metrics') return req.continue();
    const auth = req.headers().authorization;
    seen.push([u.pathname, auth ?? null]);
    if (auth !== 'Bearer s3cret-token') return req.respond({ status: 401, body: '' });
    // A token without the right to pause.
    if (u.pathname === '/api/v1/pause') return req.respond({ status: 403, body: '' });
    return req.continue();
  });
  await page.goto(base + '/console#/queue/tokened', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('#token-dialog[open]');
  await waitText(page, '#token-reason', 'asks for a token', 'first reason');
  await page.type('#token-input', 'wrong');
  await page.click('#token-ok');
  await waitText(page, '#token-reason', 'not accepted', 'reason after a wrong token');
  await page.waitForSelector('#token-dialog[open]');
  await shot(page, 'asked');
  await page.$eval('#token-input', (i) => { i.value = ''; });
  await page.type('#token-input', 's3cret-token');
  await page.click('#token-ok');
  await waitCounts(page, { ready: 1 }, 'counts with the token');
  equal(await page.evaluate(() => sessionStorage.getItem('leaseq.token')), 's3cret-token', 'token kept');
  const stats = seen.filter(([p]) => p === '/api/v1/stats').map(([, a]) => a);
  equal([stats[0], stats[stats.length - 1]], [null, 'Bearer s3cret-token'], 'headers of the stats calls');
  check(stats.includes('Bearer wrong'), 'the wrong token was sent: ' + JSON.stringify(stats));

  seen.length = 0;
  await page.reload({ waitUntil: 'domcontentloaded' });
  await waitCounts(page, { ready: 1 }, 'counts after a reload');
  check(seen.length > 0 && seen.every(([, a]) => a === 'Bearer s3cret-token'), 'headers after a reload: ' + JSON.stringify(seen));
  equal(await page.$eval('#token-dialog', (d) => d.open), false, 'dialog after a reload');
  await page.click('#pause');
  await confirmDialog(page, { ok: true });
  await waitText(page, '#notice.error', 'this token may not do that', 'notice after a 403');
  equal(await page.$eval('#token-dialog', (d) => d.open), false, 'dialog after a 403');
  await page.click('#forget-token');
  equal(await page.evaluate(() => sessionStorage.getItem('leaseq.token')), null, 'token after forgetting');
  await shot(page, 'in');
  await noFaults(page);
};

// With real API tokens (TOKEN_ALL: every right on every queue; TOKEN_OTHER: admin on
// the queue "other" alone): the console's files load without one, the token typed in opens
// the queues it may see, and an action on another queue is refused and says so.
scenarios.tokens = async (browser) => {
  const [dead] = await makeDead('jobs', [{ job: 'once' }]);
  await put('other', { payload: { o: 1 }, seconds_to_execute: 30 });
  const page = await open(browser, base + '/console', [401, 403]);
  await page.waitForSelector('#token-dialog[open]');
  await page.type('#token-input', process.env.TOKEN_ALL);
  await page.click('#token-ok');
  await waitRow(page, 'jobs', { 4: '1' }, 'jobs with the token');
  await waitRow(page, 'other', { 1: '1' }, 'other with the token');
  await page.evaluate(() => { location.hash = '#/queue/jobs/dead'; });
  await page.waitForSelector(`tr[data-id="${dead}"] [data-action="redrive"]`);
  await page.click(`tr[data-id="${dead}"] [data-action="redrive"]`);
  await waitText(page, '#notice', 'Redrove ' + dead, 'notice after redrive');
  equal(await deadIds('jobs'), [], 'dead tasks after the redrive');

  await page.click('#forget-token');
  await page.evaluate(() => { location.hash = '#/'; });
  await page.waitForSelector('#token-dialog[open]');
  await page.type('#token-input', process.env.TOKEN_OTHER);
  await page.click('#token-ok');
  await waitRow(page, 'other', { 1: '1' }, 'other with the narrow token');
  equal(await page.$$eval('#queue-rows tr', (rows) => rows.map((r) => r.dataset.queue)), ['other'], 'queues the narrow token sees');
  await page.evaluate(() => { location.hash = '#/queue/jobs'; });
  await waitText(page, '#notice.error', 'this token may not do that: 403', 'notice on a queue beyond the token');
  await shot(page, 'refused');
  await noFaults(page);
};

async function main() {
  const run = scenarios[scenario];
  if (!run) {
    console.error('no scenario ' + scenario);
    process.exit(2);
  }
  const browser = await launch();
  try {
    await run(browser);
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e instanceof Failure ? 'FAILED: ' + e.message : e.stack || String(e));
  process.exit(1);
});

// The leaseq console: queues, their tasks and dead tasks, managed through the HTTP API
// alone. What the server sends goes into the page as text (textContent), never as markup.
'use strict';
(() => {
  const TOKEN_KEY = 'leaseq.token';
  const REFRESH_KEY = 'leaseq.refresh';
  const HISTORY_MS = 10 * 60 * 1000; // how far back the charts reach
  const PAGE = 100;

  // ---- the page, built from nodes and text

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children.flat()) {
      if (c !== undefined && c !== null && c !== false) e.append(c instanceof Node ? c : String(c));
    }
    return e;
  }

  function svg(tag, attrs) {
    const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    return e;
  }

  function queueLabel(name) {
    return name === '' ? el('span', { class: 'empty-name' }, '(the empty name)') : name;
  }

  function queueHref(name, tab) {
    return '#/queue/' + encodeURIComponent(name) + (tab ? '/' + tab : '');
  }

  function seconds(s) {
    if (typeof s !== 'number') return '–';
    if (s < 60) return (Math.round(s * 10) / 10) + ' s';
    if (s < 3600) return Math.round(s / 60) + ' min';
    if (s < 86400) return (Math.round(s / 360) / 10) + ' h';
    return (Math.round(s / 8640) / 10) + ' d';
  }

  // Payload numbers are kept as written: 2^53 and beyond would otherwise be rounded.
  function parseJson(text) {
    if (typeof JSON.rawJSON !== 'function') return JSON.parse(text);
    return JSON.parse(text, (key, value, context) =>
      typeof value === 'number' && context && context.source !== String(value)
        ? JSON.rawJSON(context.source) : value);
  }

  function payloadText(p) {
    return p === undefined ? '' : JSON.stringify(p, null, 2);
  }

  const notice = document.getElementById('notice');
  let noticeTimer = 0;
  function say(text, isError) {
    notice.textContent = text;
    notice.className = isError ? 'error' : '';
    notice.hidden = false;
    clearTimeout(noticeTimer);
    if (!isError) noticeTimer = setTimeout(() => { notice.hidden = true; }, 8000);
  }

  // ---- the API

  class ApiError extends Error {
    constructor(status, path, reason) {
      super(ApiError.describe(status) + (reason ? ', ' + reason : '') + ' (' + path + ')');
      this.status = status;
    }
    static describe(status) {
      switch (status) {
        case 0: return 'leaseq did not answer';
        case 400: return 'leaseq refused the request: 400';
        case 401: return 'no token was accepted: 401';
        case 403: return 'this token may not do that: 403';
        case 404: return 'this leaseq has no such endpoint: 404';
        case 500: return 'the database failed: 500';
        default: return 'leaseq answered ' + status;
      }
    }
  }

  // A header value is sent as bytes, one a character: the name's UTF-8 bytes.
  function headerBytes(s) {
    return Array.from(new TextEncoder().encode(s), (b) => String.fromCharCode(b)).join('');
  }

  // Calls that meet a 401 wait for the one token dialog, then go again with its token.
  let tokenWanted = null;
  async function call(path, { queue, body, method = 'POST', raw = false } = {}) {
    for (let round = 0; ; round++) {
      // A 400 or 500 then says why, as {"error": code, "detail": text}.
      const headers = { 'error-reasons': '1' };
      if (queue !== undefined) headers.queue = headerBytes(queue);
      const token = sessionStorage.getItem(TOKEN_KEY);
      if (token) headers.Authorization = 'Bearer ' + token;
      const init = { method, headers, cache: 'no-store', credentials: 'omit', redirect: 'error' };
      if (body !== undefined) init.body = JSON.stringify(body);
      let resp;
      try {
        resp = await fetch(path, init);
      } catch (e) {
        throw new ApiError(0, path);
      }
      if (resp.status === 401 && round < 5) {
        await askForToken(token ? 'That token was not accepted.' : 'This leaseq asks for a token.');
        continue;
      }
      if (!resp.ok) throw new ApiError(resp.status, path, await reasonOf(resp));
      const text = await resp.text();
      if (raw) return text;
      return text === '' ? null : parseJson(text);
    }
  }

  async function reasonOf(resp) {
    try {
      const r = JSON.parse(await resp.text());
      return typeof r.error === 'string' ? r.error + (typeof r.detail === 'string' && r.detail ? ' (' + r.detail + ')' : '') : '';
    } catch (e) {
      return '';
    }
  }

  function askForToken(reason) {
    if (tokenWanted) return tokenWanted;
    const dialog = document.getElementById('token-dialog');
    const input = document.getElementById('token-input');
    document.getElementById('token-reason').textContent = reason;
    input.value = '';
    tokenWanted = new Promise((resolve, reject) => {
      const done = (token) => {
        form.removeEventListener('submit', onSubmit);
        cancel.removeEventListener('click', onCancel);
        dialog.removeEventListener('cancel', onCancel);
        dialog.close();
        tokenWanted = null;
        if (token === null) {
          reject(new ApiError(401, 'token'));
        } else {
          sessionStorage.setItem(TOKEN_KEY, token);
          showForget();
          resolve();
        }
      };
      const form = document.getElementById('token-form');
      const cancel = document.getElementById('token-cancel');
      const onSubmit = (ev) => {
        ev.preventDefault();
        const t = input.value.trim();
        if (t !== '') done(t);
      };
      const onCancel = (ev) => { ev.preventDefault(); done(null); };
      form.addEventListener('submit', onSubmit);
      cancel.addEventListener('click', onCancel);
      dialog.addEventListener('cancel', onCancel);
    });
    dialog.showModal();
    input.focus();
    return tokenWanted;
  }

  function showForget() {
    document.getElementById('forget-token').hidden = sessionStorage.getItem(TOKEN_KEY) === null;
  }

  // Resolves true once confirmed. With `typed`, the user must type it first.
  function confirmAction(title, text, typed) {
    const dialog = document.getElementById('confirm-dialog');
    const form = document.getElementById('confirm-form');
    const input = document.getElementById('confirm-typed');
    const ok = document.getElementById('confirm-ok');
    const cancel = document.getElementById('confirm-cancel');
    document.getElementById('confirm-title').textContent = title;
    document.getElementById('confirm-text').textContent = text;
    document.getElementById('confirm-typed-label').hidden = typed === undefined;
    document.getElementById('confirm-expected').textContent = typed === '' ? '(nothing)' : (typed || '');
    input.value = '';
    ok.disabled = typed !== undefined && typed !== '';
    const onInput = () => { ok.disabled = input.value !== typed; };
    return new Promise((resolve) => {
      const done = (yes) => {
        form.removeEventListener('submit', onSubmit);
        cancel.removeEventListener('click', onCancel);
        dialog.removeEventListener('cancel', onCancel);
        input.removeEventListener('input', onInput);
        dialog.close();
        resolve(yes);
      };
      const onSubmit = (ev) => {
        ev.preventDefault();
        if (typed === undefined || input.value === typed) done(true);
      };
      const onCancel = (ev) => { ev.preventDefault(); done(false); };
      form.addEventListener('submit', onSubmit);
      cancel.addEventListener('click', onCancel);
      dialog.addEventListener('cancel', onCancel);
      input.addEventListener('input', onInput);
      dialog.showModal();
      (typed === undefined ? cancel : input).focus();
    });
  }

  // ---- samples for the charts, taken by this page whenever counts come in

  const samples = new Map(); // queue name -> [{t, depth}]
  function record(q, t) {
    let list = samples.get(q.queue);
    if (!list) samples.set(q.queue, (list = []));
    const last = list[list.length - 1];
    if (last && t - last.t < 500) return;
    list.push({ t, depth: q.ready + q.delayed + q.leased });
    while (list.length > 0 && t - list[0].t > HISTORY_MS) list.shift();
  }

  // Net change of the depth per minute over the last minute sampled (puts and redrives
  // in, finishes, deaths and purges out): the queue's throughput when nothing comes in.
  function netPerMinute(list) {
    if (!list || list.length < 2) return null;
    const last = list[list.length - 1];
    let first = list[0];
    for (const s of list) if (last.t - s.t <= 60000) { first = s; break; }
    if (first === last) first = list[list.length - 2];
    return (last.depth - first.depth) * 60000 / (last.t - first.t);
  }

  // A line of `points` ({t, v}) over the last `span` ms, scaled to its own range.
  function line(points, cls, w, h, now, span) {
    if (points.length === 0) return null;
    let lo = Math.min(0, ...points.map((p) => p.v));
    let hi = Math.max(...points.map((p) => p.v));
    if (hi === lo) hi = lo + 1;
    const xy = points.map((p) => {
      const x = w - ((now - p.t) / span) * w;
      const y = h - 1 - ((p.v - lo) / (hi - lo)) * (h - 2);
      return x.toFixed(1) + ',' + y.toFixed(1);
    });
    if (xy.length === 1) xy.push(xy[0]);
    return svg('polyline', { class: cls, points: xy.join(' ') });
  }

  function chart(list, rates) {
    const w = 160, h = 32, now = Date.now();
    const s = svg('svg', { class: 'chart', width: w, height: h, viewBox: `0 0 ${w} ${h}`, role: 'img' });
    s.append(svg('line', { class: 'base', x1: 0, y1: h - 0.5, x2: w, y2: h - 0.5 }));
    const pts = (list || []).map((p) => ({ t: p.t, v: p.depth }));
    // The samples fill the width once they reach back a minute; at most HISTORY_MS is shown.
    const oldest = Math.min(now, ...pts.map((p) => p.t), ...(rates || []).map((p) => p.t));
    const span = Math.min(HISTORY_MS, Math.max(60000, now - oldest));
    const depth = line(pts, 'depth', w, h, now, span);
    if (depth) s.append(depth);
    if (rates) {
      const r = line(rates, 'rate', w, h, now, span);
      if (r) s.append(r);
    }
    const t = svg('title', {});
    t.textContent = pts.length === 0 ? 'no samples yet'
      : `depth now ${pts[pts.length - 1].v}, highest ${Math.max(...pts.map((p) => p.v))}, ` +
        `${pts.length} samples over ${seconds((now - pts[0].t) / 1000)}`;
    s.append(t);
    s.dataset.samples = String(pts.length);
    return s;
  }

  // Service-wide throughput from /metrics: puts and finishes a second, all queues together.
  const throughput = []; // {t, put, finished}
  async function sampleThroughput() {
    let text;
    try {
      text = await call('/metrics', { method: 'GET', raw: true });
    } catch (e) {
      return null;
    }
    const counter = (name) => {
      const m = new RegExp('^' + name + ' ([0-9.e+]+)$', 'm').exec(text);
      return m ? Number(m[1]) : NaN;
    };
    const t = Date.now();
    throughput.push({ t, put: counter('leaseq_tasks_put_total'), finished: counter('leaseq_tasks_finished_total') });
    while (throughput.length > 0 && t - throughput[0].t > HISTORY_MS) throughput.shift();
    return throughput;
  }

  function rates(key) {
    const out = [];
    for (let i = 1; i < throughput.length; i++) {
      const a = throughput[i - 1], b = throughput[i];
      const v = (b[key] - a[key]) * 1000 / (b.t - a.t);
      if (Number.isFinite(v) && v >= 0) out.push({ t: b.t, v });
    }
    return out;
  }

  // ---- views: each refreshes on the page's timer while it is shown

  const view = document.getElementById('view');
  let current = null; // {refresh: async () => void}
  let timer = 0;
  let busy = false;

  function every() {
    return Number(document.getElementById('refresh-every').value) || 5000;
  }

  function startTimer() {
    clearInterval(timer);
    timer = setInterval(tick, every());
  }

  async function tick() {
    if (busy || !current) return;
    busy = true;
    try {
      await current.refresh();
    } catch (e) {
      say(e.message, true);
    } finally {
      busy = false;
    }
  }

  function show(v) {
    current = v;
    busy = false;
    tick();
    startTimer();
  }

  function numCell(v) {
    return el('td', { class: 'num' }, v === undefined || v === null ? '–' : v);
  }

  function queuesView() {
    let after = null;        // the page shown starts after this name (null: the first)
    const before = [];       // the pages' starts before it, for "previous"
    let next = null;
    const summary = el('div', { class: 'legend', id: 'throughput' });
    const tbody = el('tbody', { id: 'queue-rows' });
    const prev = el('button', { type: 'button', id: 'queues-prev', disabled: true }, 'Previous page');
    const more = el('button', { type: 'button', id: 'queues-next', disabled: true }, 'Next page');
    const status = el('p', { class: 'muted', id: 'queues-status' });
    prev.addEventListener('click', () => { after = before.pop() ?? null; tick(); });
    more.addEventListener('click', () => { before.push(after); after = next; tick(); });
    view.replaceChildren(
      el('h1', {}, 'Queues'),
      summary,
      el('table', { id: 'queues' },
        el('thead', {}, el('tr', {},
          el('th', {}, 'Queue'), el('th', { class: 'num' }, 'Ready'), el('th', { class: 'num' }, 'Delayed'),
          el('th', { class: 'num' }, 'Leased'), el('th', { class: 'num' }, 'Dead'),
          el('th', { class: 'num' }, 'Oldest ready'), el('th', {}, 'State'),
          el('th', {}, 'Depth, up to 10 min'), el('th', { class: 'num' }, 'Net / min'))),
        tbody),
      status,
      el('div', { class: 'pager' }, prev, more));

    async function refresh() {
      const body = { limit: PAGE };
      if (after !== null) body.after = after;
      let data;
      try {
        data = await call('/api/v1/queues', { body });
      } catch (e) {
        if (e.status === 404) {
          status.textContent = 'This leaseq does not list its queues; open one by name above.';
          return;
        }
        throw e;
      }
      const t = Date.now();
      const rows = [];
      for (const q of data.queues) {
        record(q, t);
        const list = samples.get(q.queue);
        const net = netPerMinute(list);
        rows.push(el('tr', { 'data-queue': q.queue },
          el('td', { class: 'queue-name' }, el('a', { href: queueHref(q.queue) }, queueLabel(q.queue))),
          numCell(q.ready), numCell(q.delayed), numCell(q.leased), numCell(q.dead),
          el('td', { class: 'num' }, seconds(q.oldest_ready_seconds)),
          el('td', {}, q.paused ? el('span', { class: 'paused' }, 'paused') : 'taking'),
          el('td', {}, chart(list)),
          el('td', { class: 'num' }, net === null ? '–' : (net > 0 ? '+' : '') + Math.round(net))));
      }
      tbody.replaceChildren(...rows);
      next = data.next;
      more.disabled = next === null || next === undefined;
      prev.disabled = before.length === 0;
      status.textContent = rows.length === 0 && after === null ? 'No queues yet: put a task.' : '';
      if (await sampleThroughput()) {
        const put = rates('put'), fin = rates('finished');
        const last = (r) => (r.length ? (Math.round(r[r.length - 1].v * 10) / 10) : '–');
        summary.replaceChildren(
          'Whole service: ',
          el('span', { class: 'depth-key' }, 'puts ' + last(put) + '/s'), ', ',
          el('span', { class: 'rate-key' }, 'finishes ' + last(fin) + '/s'),
          ' ', throughputChart(put, fin));
      }
    }
    return { refresh };
  }

  function throughputChart(put, fin) {
    const c = chart(put.map((p) => ({ t: p.t, depth: p.v })), fin);
    c.id = 'throughput-chart';
    return c;
  }

  function taskRow(task, state, onRedrive) {
    const cells = [
      el('td', { class: 'id' }, task.id === null ? '–' : task.id),
      numCell(task.attempt),
    ];
    if (state === 'dead') {
      cells.push(el('td', {}, task.died_at || '–'),
        el('td', {}, task.reason || '–', task.read_error ? el('div', { class: 'muted' }, task.read_error) : null));
    } else {
      cells.push(el('td', {}, task.free_at || '–'), numCell(task.seconds_to_execute),
        numCell(task.max_attempts));
    }
    cells.push(el('td', {}, el('pre', { class: 'payload' }, payloadText(task.payload))));
    if (onRedrive) {
      cells.push(el('td', {}, el('button', {
        type: 'button', 'data-action': 'redrive', onclick: () => onRedrive(task.id),
      }, 'Redrive')));
    }
    return el('tr', { 'data-id': task.id ?? '' }, cells);
  }

  function taskHead(state) {
    const cols = state === 'dead'
      ? ['Id', 'Attempt', 'Died at', 'Reason', 'Payload', '']
      : ['Id', 'Attempt', state === 'leased' ? 'Lease ends' : 'Free from', 'Lease s', 'Max attempts', 'Payload'];
    return el('thead', {}, el('tr', {}, cols.map((c) => el('th', {}, c))));
  }

  // The queue's entry of /api/v1/queues (for its paused state): the list starts after the
  // name less its last character, so the entry is near the front. Null when not listed.
  async function queueEntry(name) {
    const chars = Array.from(name);
    const body = { limit: 20 };
    if (chars.length > 0) body.after = chars.slice(0, -1).join('');
    const data = await call('/api/v1/queues', { body });
    return data.queues.find((q) => q.queue === name) || null;
  }

  function queueView(name, tab) {
    const counts = el('div', { class: 'counts', id: 'counts' });
    const state = el('span', { id: 'pause-state' }, '');
    const chartBox = el('div', { id: 'queue-chart' });
    const list = el('div', { id: 'task-list' });
    let pageAfter = null;
    const before = [];
    let next = null;
    let paused = null;
    let lookedUp = 0;

    const pauseBtn = el('button', { type: 'button', id: 'pause', 'data-action': 'pause' }, 'Pause');
    const resumeBtn = el('button', { type: 'button', id: 'resume', 'data-action': 'resume' }, 'Resume');
    const purgeFree = el('button', { type: 'button', id: 'purge-free', 'data-action': 'purge-free' }, 'Purge ready and delayed…');
    const purgeAll = el('button', { type: 'button', id: 'purge-all', 'data-action': 'purge-all' }, 'Purge all but dead…');
    const findInput = el('input', { type: 'text', id: 'find-id', placeholder: 'task id (24 hex digits)', spellcheck: 'false', size: 28 });
    const findForm = el('form', { id: 'find-task', autocomplete: 'off' }, findInput, el('button', { type: 'submit' }, 'Find task'));
    const found = el('div', { id: 'found-task' });

    const label = name === '' ? 'the queue with the empty name' : 'the queue "' + name + '"';
    pauseBtn.addEventListener('click', async () => {
      if (!(await confirmAction('Pause?', 'Takes of ' + label + ' will get no task until it is resumed. Puts are still accepted.'))) return;
      act(async () => {
        const r = await call('/api/v1/pause', { queue: name });
        paused = r.paused;
        say('Paused ' + label + '.');
      });
    });
    resumeBtn.addEventListener('click', async () => {
      if (!(await confirmAction('Resume?', 'Takes of ' + label + ' will get its tasks again.'))) return;
      act(async () => {
        const r = await call('/api/v1/resume', { queue: name });
        paused = r.paused;
        say('Resumed ' + label + '.');
      });
    });
    const purge = (what) => async () => {
      const text = what === 'free'
        ? 'Deletes every ready and delayed task of ' + label + '. Leased and dead tasks stay.'
        : 'Deletes every task of ' + label + ', leased ones too. Dead tasks stay.';
      if (!(await confirmAction('Purge?', text + ' This cannot be undone.', name))) return;
      act(async () => {
        const r = await call('/api/v1/purge', { queue: name, body: { what, confirm: name } });
        say('Purged ' + r.purged + (r.purged === 1 ? ' task.' : ' tasks.'));
      });
    };
    purgeFree.addEventListener('click', purge('free'));
    purgeAll.addEventListener('click', purge('all'));
    findForm.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const id = findInput.value.trim();
      act(async () => {
        const r = await call('/api/v1/task', { queue: name, body: { id } });
        found.replaceChildren(r.task === null
          ? el('p', { class: 'muted' }, 'No task of this queue has that id (a dead task is in the dead list).')
          : el('table', {}, taskHead('ready'), el('tbody', {}, taskRow(r.task, r.task.state))));
      });
    });

    const redriveOne = (id) => act(async () => {
      const r = await call('/api/v1/redrive', { queue: name, body: { id } });
      say(r.moved === 1 ? 'Redrove ' + id + '.' : 'Nothing moved: ' + id + ' is no longer dead.');
    });
    const redriveAll = el('button', { type: 'button', id: 'redrive-all', 'data-action': 'redrive-all' }, 'Redrive all…');
    redriveAll.addEventListener('click', async () => {
      if (!(await confirmAction('Redrive all?', 'Puts every dead task of ' + label + ' back as new, attempts from 0.'))) return;
      act(async () => {
        const r = await call('/api/v1/redrive', { queue: name, body: { all: true } });
        say('Redrove ' + r.moved + (r.moved === 1 ? ' task.' : ' tasks.'));
      });
    });

    // Runs an action, then shows the view afresh; its error stays on the page.
    async function act(fn) {
      try {
        await fn();
      } catch (e) {
        say(e.message, true);
        return;
      }
      await tick();
    }

    const prev = el('button', { type: 'button', id: 'tasks-prev', disabled: true }, 'Previous page');
    const more = el('button', { type: 'button', id: 'tasks-next', disabled: true }, 'Next page');
    prev.addEventListener('click', () => { pageAfter = before.pop() ?? null; tick(); });
    more.addEventListener('click', () => { before.push(pageAfter); pageAfter = next; tick(); });

    const tabs = el('nav', { class: 'tabs' }, ['ready', 'delayed', 'leased', 'dead'].map((t) =>
      el('a', { href: queueHref(name, t), 'aria-current': t === tab ? 'page' : null, 'data-tab': t },
        t[0].toUpperCase() + t.slice(1))));

    view.replaceChildren(...[
      el('p', {}, el('a', { href: '#/' }, '← Queues')),
      el('h1', { id: 'queue-title' }, 'Queue ', queueLabel(name)),
      counts, chartBox,
      el('div', { class: 'actions' }, state, pauseBtn, resumeBtn, purgeFree, purgeAll),
      findForm, found,
      tabs,
      tab === 'dead' ? el('div', { class: 'actions' }, redriveAll) : null,
      list,
      el('div', { class: 'pager' }, prev, more)].filter((c) => c !== null));

    async function refresh() {
      const stats = await call('/api/v1/stats', { queue: name });
      const t = Date.now();
      record(stats, t);
      const box = (key, text, value) => el('div', { class: 'count', 'data-count': key }, text, el('b', {}, value));
      counts.replaceChildren(
        box('ready', 'Ready', stats.ready), box('delayed', 'Delayed', stats.delayed),
        box('leased', 'Leased', stats.leased), box('dead', 'Dead', stats.dead),
        box('oldest', 'Oldest ready', seconds(stats.oldest_ready_seconds)));
      chartBox.replaceChildren(el('span', { class: 'legend' }, 'Depth, up to the last 10 min '), chart(samples.get(name)));

      // A queue that is not listed (no tasks, not paused) is looked up again now and then.
      if (paused === null && t - lookedUp > 15000) {
        lookedUp = t;
        try {
          const entry = await queueEntry(name);
          if (entry) paused = entry.paused;
        } catch (e) {
          // Without the list the state stays unknown; both buttons still work.
        }
      }
      state.textContent = paused === null ? 'State unknown' : paused ? 'Paused' : 'Taking';
      state.className = paused ? 'paused' : '';
      pauseBtn.hidden = paused === true;
      resumeBtn.hidden = paused === false;

      const body = { limit: PAGE };
      if (pageAfter !== null) body.after = pageAfter;
      let data;
      if (tab === 'dead') {
        data = await call('/api/v1/dead', { queue: name, body });
      } else {
        body.state = tab;
        try {
          data = await call('/api/v1/peek', { queue: name, body });
        } catch (e) {
          if (e.status !== 404) throw e;
          list.replaceChildren(el('p', { class: 'muted' }, 'This leaseq cannot show the tasks of a queue (no /api/v1/peek).'));
          return;
        }
      }
      next = data.next;
      more.disabled = next === null || next === undefined;
      prev.disabled = before.length === 0;
      list.replaceChildren(data.tasks.length === 0
        ? el('p', { class: 'muted', id: 'no-tasks' }, 'No ' + tab + ' tasks.')
        : el('table', { id: 'tasks', 'data-state': tab }, taskHead(tab), el('tbody', {},
          data.tasks.map((task) => taskRow(task, tab, tab === 'dead' ? redriveOne : null)))));
      redriveAll.disabled = tab === 'dead' && data.tasks.length === 0 && pageAfter === null;
    }
    return { refresh };
  }

  function route() {
    const m = /^#\/queue\/([^/]*)(?:\/(ready|delayed|leased|dead))?$/.exec(location.hash);
    let name = null;
    if (m) {
      try {
        name = decodeURIComponent(m[1]);
      } catch (e) {
        name = null;
      }
    }
    notice.hidden = true;
    show(name === null ? queuesView() : queueView(name, m[2] || 'ready'));
  }

  document.getElementById('open-queue').addEventListener('submit', (ev) => {
    ev.preventDefault();
    location.hash = queueHref(document.getElementById('open-queue-name').value);
  });
  const refreshEvery = document.getElementById('refresh-every');
  const stored = sessionStorage.getItem(REFRESH_KEY);
  if (stored && Array.from(refreshEvery.options).some((o) => o.value === stored)) refreshEvery.value = stored;
  refreshEvery.addEventListener('change', () => {
    sessionStorage.setItem(REFRESH_KEY, refreshEvery.value);
    startTimer();
  });
  document.getElementById('forget-token').addEventListener('click', () => {
    sessionStorage.removeItem(TOKEN_KEY);
    showForget();
    say('Token forgotten.');
  });
  showForget();
  window.addEventListener('hashchange', route);
  route();
})();

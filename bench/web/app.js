// The bench page: polls the server for the screen, the station, the plots and the logs, and
// sends key presses and station settings back. No libraries: canvases and fetch only.
'use strict';

const W = 800, H = 480;
const PLOT_SECONDS = 300;
const BANDS = [
  ['160 m', 1.83], ['80 m', 3.65], ['60 m', 5.355], ['40 m', 7.1], ['30 m', 10.12], ['20 m', 14.2],
  ['17 m', 18.12], ['15 m', 21.2], ['12 m', 24.94], ['10 m', 28.5], ['6 m', 50.15],
];
const BAND_EDGES_MHZ = [[1.8, 2.0], [3.5, 4.0], [5.25, 5.45], [7.0, 7.3], [10.1, 10.15], [14.0, 14.35],
  [18.068, 18.168], [21.0, 21.45], [24.89, 24.99], [28.0, 29.7], [50.0, 54.0]];
const FAULT_BITS = [[0x01, 'I out'], [0x02, 'Refl'], [0x04, 'Fwd'], [0x08, 'Sens PW'], [0x10, 'Filter TX'],
  [0x20, 'Input'], [0x40, 'Band stand-by'], [0x80, 'Reset']];

const $ = (id) => document.getElementById(id);
let lastState = null;

async function api(path, body) {
  const opts = body === undefined ? { cache: 'no-store' }
    : { method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const r = await fetch(path, opts);
  return r.json();
}

function message(text, isError) {
  const m = $('msg');
  m.textContent = text;
  m.className = 'msg' + (isError ? ' err' : '');
}

async function sim(request, what) {
  try {
    const reply = await api('/api/sim', request);
    if (reply.ok) message(what + ': done', false);
    else message(what + ': ' + (reply.error || 'refused'), true);
    return reply;
  } catch (e) {
    message(what + ': ' + e, true);
    return { ok: false };
  }
}

// --- screen -------------------------------------------------------------------------------

const screen = { ctx: null, image: null, etag: null, polls: 0, changes: 0, fpsAt: performance.now() };

async function pollScreen() {
  const started = performance.now();
  try {
    const headers = screen.etag ? { 'If-None-Match': screen.etag } : {};
    const r = await fetch('/api/fb', { cache: 'no-store', headers });
    screen.polls++;
    if (r.status === 200) {
      const src = new Uint8Array(await r.arrayBuffer());
      const dst = screen.image.data;
      const n = Math.min(src.length, dst.length);
      for (let i = 0; i < n; i += 4) {  // blue, green, red, 0 -> red, green, blue, opaque
        dst[i] = src[i + 2]; dst[i + 1] = src[i + 1]; dst[i + 2] = src[i]; dst[i + 3] = 255;
      }
      screen.ctx.putImageData(screen.image, 0, 0);
      screen.etag = r.headers.get('ETag');
      screen.changes++;
      document.body.dataset.screenEtag = screen.etag || '';
    }
  } catch (e) { /* server gone for a moment: keep trying */ }
  const now = performance.now();
  if (now - screen.fpsAt >= 1000) {
    const secs = (now - screen.fpsAt) / 1000;
    $('chip-fps').textContent = `screen: ${(screen.polls / secs).toFixed(0)} fps, ${(screen.changes / secs).toFixed(1)} changes/s`;
    screen.polls = 0; screen.changes = 0; screen.fpsAt = now;
  }
  setTimeout(pollScreen, Math.max(0, 66 - (now - started)));
}

// --- keys ---------------------------------------------------------------------------------

const held = new Map();  // key -> renew timer

// Key requests go out one after another: two fetches in flight may reach the server in either
// order, and a release that overtakes its press would leave the key held.
let keyQueue = Promise.resolve();
function keyApi(key, action) {
  keyQueue = keyQueue.then(() => api('/api/key', { key, action })).catch(() => {});
  return keyQueue;
}

function keyDown(key) {
  if (held.has(key)) return;
  keyApi(key, 'down');
  // The server lets a key go when the page stops confirming it (a lost mouse-up).
  held.set(key, setInterval(() => keyApi(key, 'down'), 500));
  document.querySelector(`.key[data-key="${key}"]`).classList.add('down');
}

function keyUp(key) {
  if (!held.has(key)) return;
  clearInterval(held.get(key));
  held.delete(key);
  keyApi(key, 'up');
  document.querySelector(`.key[data-key="${key}"]`).classList.remove('down');
}

function setupKeys() {
  for (const b of document.querySelectorAll('.key')) {
    const key = Number(b.dataset.key);
    b.addEventListener('pointerdown', (e) => { b.setPointerCapture(e.pointerId); keyDown(key); e.preventDefault(); });
    b.addEventListener('pointerup', () => keyUp(key));
    b.addEventListener('pointercancel', () => keyUp(key));
    b.addEventListener('lostpointercapture', () => keyUp(key));
    b.addEventListener('contextmenu', (e) => e.preventDefault());
  }
  const typing = () => document.activeElement && ['INPUT', 'SELECT', 'TEXTAREA'].includes(document.activeElement.tagName);
  document.addEventListener('keydown', (e) => {
    if (e.repeat || typing() || e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.key >= '1' && e.key <= '6') { keyDown(Number(e.key)); e.preventDefault(); }
  });
  document.addEventListener('keyup', (e) => { if (e.key >= '1' && e.key <= '6') keyUp(Number(e.key)); });
  window.addEventListener('blur', () => { for (const k of [...held.keys()]) keyUp(k); });
}

// --- station controls ---------------------------------------------------------------------

function num(id) {
  const v = $(id).value.trim();
  return v === '' ? null : Number(v);
}

function setupControls() {
  const bands = $('bands');
  for (const [name, mhz] of BANDS) {
    const b = document.createElement('button');
    b.textContent = name;
    b.dataset.mhz = mhz;
    b.addEventListener('click', () => { $('freq').value = mhz; setFreq(); });
    bands.appendChild(b);
  }
  $('freq-set').addEventListener('click', setFreq);
  $('freq').addEventListener('keydown', (e) => { if (e.key === 'Enter') setFreq(); });

  $('tx').addEventListener('click', () => {
    const on = $('tx').getAttribute('aria-pressed') !== 'true';
    sim({ op: 'set', tx: on }, on ? 'carrier on' : 'carrier off');
    showTx(on);
  });
  $('drive-range').addEventListener('input', () => { $('drive').value = $('drive-range').value; });
  $('drive-range').addEventListener('change', setDrive);
  $('drive').addEventListener('change', setDrive);

  for (const id of ['ant-r', 'ant-x']) $(id).addEventListener('input', () => { $(id).dataset.edited = '1'; });
  $('ant-set').addEventListener('click', () => {
    delete $('ant-r').dataset.edited;
    delete $('ant-x').dataset.edited;
    const r = num('ant-r'), x = num('ant-x');
    if (r === null || x === null || !(r >= 0)) return message('antenna: R and X needed, R not negative', true);
    sim({ op: 'set', ant_r: r, ant_x: x }, `antenna ${r}${x < 0 ? '-' : '+'}j${Math.abs(x)} \u03a9`);
  });
  for (const b of document.querySelectorAll('#ant-presets button')) {
    b.addEventListener('click', () => {
      $('ant-r').value = b.dataset.r;
      $('ant-x').value = b.dataset.x;
      $('ant-set').click();
    });
  }
  $('ant-model').addEventListener('click', () => sim({ op: 'set', ant_r: null, ant_x: null }, 'antenna model'));
  $('bad-antenna').addEventListener('change', () =>
    sim({ op: 'set', bad_antenna: $('bad-antenna').checked }, 'bad antenna ' + ($('bad-antenna').checked ? 'on' : 'off')));

  $('temp-set').addEventListener('click', () => {
    const req = { op: 'set' };
    const board = num('t-board'), heatsink = num('t-heatsink'), ambient = num('t-ambient');
    if (board !== null) req.temp_board_c = board;
    if (heatsink !== null) req.temp_heatsink_c = heatsink;
    if (ambient !== null) req.ambient_c = ambient;
    if (Object.keys(req).length === 1) return message('temperatures: enter at least one', true);
    sim(req, 'temperatures');
  });

  for (const b of document.querySelectorAll('[data-inject]')) {
    b.addEventListener('click', () => {
      const req = { op: 'inject', fault: b.dataset.inject };
      const count = num('inject-count');
      if (count !== null && b.dataset.inject !== 'clear') req.count = count;
      sim(req, 'inject ' + b.textContent.toLowerCase());
    });
  }
  const bits = $('fault-bits');
  for (const [bit, name] of FAULT_BITS) {
    const l = document.createElement('label');
    l.innerHTML = `<input type="checkbox" data-bit="${bit}"> ${name}`;
    bits.appendChild(l);
  }
  const set = document.createElement('button');
  set.textContent = 'Set fault bits';
  set.id = 'faults-set';
  set.addEventListener('click', () => {
    let faults = 0;
    for (const c of bits.querySelectorAll('input[data-bit]')) if (c.checked) faults |= Number(c.dataset.bit);
    sim({ op: 'set', faults }, 'fault bits 0x' + faults.toString(16).padStart(2, '0'));
  });
  bits.appendChild(set);
}

// The power controller's replies are raw bytes, as its link carries them.
const PC_FIELDS = ['version', 'v12', 'v15', 'vamp', 'state'];

function setupPowerCtl() {
  $('pc-set').addEventListener('click', async () => {
    const req = {};
    for (const f of PC_FIELDS) { const v = num('pc-' + f); if (v !== null) req[f] = v; }
    if (!Object.keys(req).length) return message('power controller: enter a value', true);
    try {
      const r = await api('/api/powerctl', req);
      message('power controller: ' + (r.ok ? 'replies set' : r.error), !r.ok);
    } catch (e) { message('power controller: ' + e, true); }
  });
  $('power-on').addEventListener('click', async () => {
    try {
      const r = await api('/api/power', { action: 'on' });
      message('power on: ' + (r.ok ? 'program starting' : r.error), !r.ok);
    } catch (e) { message('power on: ' + e, true); }
  });
  $('tune-type').addEventListener('change', async (ev) => {
    try {
      const r = await api('/api/tunetype', { type: ev.target.value });
      message('autotune search: ' + (r.ok ? `${ev.target.value === '1' ? 'fast' : 'complete'}, program started again` : r.error), !r.ok);
    } catch (e) { message('autotune search: ' + e, true); }
  });
  $('restart').addEventListener('click', async () => {
    try {
      const r = await api('/api/power', { action: 'restart' });
      message('restart: ' + (r.ok ? 'program stopped and starting again' : r.error), !r.ok);
    } catch (e) { message('restart: ' + e, true); }
  });
}

function setupUpdateScripts() {
  $('update-set').addEventListener('click', async () => {
    try {
      const r = await api('/api/update', { result: $('update-result').value });
      message('update scripts: ' + (r.ok ? 'next run answers ' + r.result : r.error), !r.ok);
    } catch (e) { message('update scripts: ' + e, true); }
  });
}

const hex2 = (v) => '0x' + (v | 0).toString(16).padStart(2, '0');

function renderPowerCtl(view) {
  const pc = view.powerctl;
  if (!pc) return;
  const r = pc.replies;
  $('powerctl-readout').innerHTML =
    `<tr><td>Version</td><td id="pc-show-version">${hex2(r.version)}</td><td>State</td><td id="pc-show-state">${hex2(r.state)}${r.state & 1 ? ' (remote)' : ''}</td></tr>` +
    `<tr><td>12 V raw</td><td id="pc-show-v12">${r.v12}</td><td>15 V raw</td><td id="pc-show-v15">${r.v15}</td></tr>` +
    `<tr><td>Amp. raw</td><td id="pc-show-vamp">${r.vamp}</td><td></td><td></td></tr>`;
  for (const f of PC_FIELDS) if (document.activeElement !== $('pc-' + f) && $('pc-' + f).value === '') $('pc-' + f).value = r[f];
  $('pc-commands').textContent = pc.commands.map((c) =>
    `${new Date(c.t * 1000).toTimeString().slice(0, 8)} ${hex2(c.cmd)} ${c.name} \u2192 ${hex2(c.reply)}`).join('\n') || 'no commands yet';
  const prog = ((view.bench || {}).children || {}).bixzal;
  $('power-on').disabled = !prog || prog.running;
  $('power-note').textContent = prog && prog.power_cut && !prog.running ? 'power cut by the power controller' : '';
}

function setFreq() {
  const mhz = num('freq');
  if (mhz === null || !(mhz > 0)) return message('frequency: enter MHz', true);
  sim({ op: 'set', freq_hz: Math.round(mhz * 1e6) }, `frequency ${mhz} MHz`);
}

function setDrive() {
  const w = num('drive');
  if (w === null || !(w >= 0)) return message('drive: enter watts', true);
  $('drive-range').value = w;
  sim({ op: 'set', drive_w: w }, `drive ${w} W`);
}

function showTx(on) {
  $('tx').setAttribute('aria-pressed', on ? 'true' : 'false');
  $('tx').textContent = on ? 'Carrier ON' : 'Carrier off';
}

// --- station state ------------------------------------------------------------------------

const fmt = (v, d = 1) => (typeof v === 'number' && isFinite(v) ? v.toFixed(d) : '\u2013');

function renderState(view) {
  const bench = view.bench || {};
  for (const name of ['bixzal', 'ampsim']) {
    const c = (bench.children || {})[name];
    const chip = $('chip-' + name);
    const label = name === 'bixzal' ? 'program' : 'simulator';
    if (!c) { chip.textContent = `${label}: not started`; chip.className = 'chip'; continue; }
    chip.textContent = c.running ? `${label}: running` : c.power_cut ? `${label}: power off` : `${label}: exited (${c.rc})`;
    chip.className = 'chip ' + (c.running ? 'ok' : 'bad');
  }
  const events = bench.events || [];
  $('events').hidden = events.length === 0;
  $('events').textContent = events.map((e) => e.text).join(' \u2022 ');
  $('root').textContent = view.root || '';
  renderPowerCtl(view);
  for (const b of document.querySelectorAll('.key')) {
    const down = (view.keys || []).includes(Number(b.dataset.key));
    b.classList.toggle('down', down || held.has(Number(b.dataset.key)));
  }

  const s = view.state;
  lastState = s;
  if (!s) {
    $('readout').innerHTML = `<tr><td colspan="4">simulator: ${view.error || 'no state yet'}</td></tr>`;
    return;
  }
  const tuner = s.tuner || {};
  const rows = [
    ['Carrier freq. (amplifier counter)', `${fmt(s.freq_hz / 1e6, 3)} MHz`, 'Transmit', s.tx ? 'ON' : 'off'],
    ['Drive', `${fmt(s.drive_w)} W`, 'Operate', s.operate ? 'yes' : 'stand-by'],
    ['Forward', `${fmt(s.fwd_w)} W`, 'Reflected', `${fmt(s.refl_w)} W`],
    ['SWR', `<span id="swr-shown">${fmt(s.unit_swr, 2)}</span>`, 'Fan', `${fmt(s.fan_pct, 0)} %`],
    ['Board', `${fmt(s.temp_board_c)} \u00b0C`, 'Heatsink', `${fmt(s.temp_heatsink_c)} \u00b0C`],
    ['Ambient', `${fmt(s.ambient_c)} \u00b0C`, 'Faults', '0x' + ((s.faults | 0) & 0xff).toString(16).padStart(2, '0')],
    ['Tuner', `L ${tuner.l ?? '\u2013'} C ${tuner.c ?? '\u2013'} ${tuner.mode ?? ''}`, 'Atten.', `${s.atten ?? '\u2013'}${s.bypass ? ', bypass' : ''}`],
    ['Antenna', `${s.antenna ?? '\u2013'}: ${fmt(s.ant_r, 0)}${(s.ant_x || 0) < 0 ? '\u2212' : '+'}j${fmt(Math.abs(s.ant_x || 0), 0)} \u03a9${s.bad_antenna ? ' (bad)' : ''}`,
      'Frames', `rx ${s.frames_rx ?? 0} / tx ${s.frames_tx ?? 0}${s.silent ? ' (silent)' : ''}`],
  ];
  // What the band automation chose, as the amplifier received it, and the tune memory's hits.
  const mask = (s.filter_mask | 0) & 0xff;
  const filters = [0, 1, 2, 3, 4, 5, 6, 7].filter((i) => mask >> i & 1).map((i) => i + 1);
  const band = BAND_EDGES_MHZ.findIndex(([lo, hi]) => s.freq_hz / 1e6 >= lo && s.freq_hz / 1e6 <= hi);
  const mem = view.memory || {};
  rows.push(['Carrier band', `${band >= 0 ? BANDS[band][0] : 'none'}, filter ${filters.join('+') || 'none'}`,
    'Tune memory', `${mem.recalls ?? 0} recalled, ${mem.none ?? 0} none stored`]);
  if (mem.last) rows.push(['Last recall', mem.last, '', '']);
  $('readout').innerHTML = rows.map((r) => `<tr><td>${r[0]}</td><td>${r[1]}</td><td>${r[2]}</td><td>${r[3]}</td></tr>`).join('');
  if (document.activeElement !== $('tx')) showTx(!!s.tx);
  if (document.activeElement !== $('freq') && $('freq').value === '') $('freq').value = (s.freq_hz / 1e6).toFixed(3);
  if (document.activeElement !== $('bad-antenna')) $('bad-antenna').checked = !!s.bad_antenna;
  // The antenna form shows the load in place until the user starts typing another.
  const typingLoad = ['ant-r', 'ant-x'].some((id) => document.activeElement === $(id) || $(id).dataset.edited);
  if (!typingLoad && typeof s.ant_r === 'number' && typeof s.ant_x === 'number') {
    $('ant-r').value = Math.round(s.ant_r);
    $('ant-x').value = Math.round(s.ant_x);
  }
  const mhz = s.freq_hz / 1e6;
  document.querySelectorAll('#bands button').forEach((b, i) => {
    const [lo, hi] = BAND_EDGES_MHZ[i];
    b.classList.toggle('current', mhz >= lo && mhz <= hi);
  });
}

async function pollState() {
  try { renderState(await api('/api/state')); } catch (e) { $('chip-ampsim').textContent = 'server: gone'; }
  setTimeout(pollState, 500);
}

// --- plots --------------------------------------------------------------------------------

const history = [];
let historySince = 0;

function drawPlot(canvas, opts) {
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, left = 34, bottom = 16, top = 6, right = 6;
  ctx.clearRect(0, 0, w, h);
  ctx.font = '10px sans-serif';
  let ymin = opts.ymin, ymax = opts.ymax;
  const vals = opts.series.flatMap((s) => s.points.map((p) => p[1])).filter((v) => typeof v === 'number' && isFinite(v));
  if (ymax === undefined) ymax = vals.length ? Math.max(...vals) : 1;
  if (ymin === undefined) ymin = vals.length ? Math.min(...vals) : 0;
  if (opts.ycap !== undefined) ymax = Math.min(ymax, opts.ycap);
  if (opts.yfloor !== undefined) ymax = Math.max(ymax, opts.yfloor);
  if (ymax - ymin < 1e-6) ymax = ymin + 1;
  const pad = (ymax - ymin) * 0.05;
  if (opts.ymin === undefined) ymin -= pad;
  ymax += pad;
  const X = (x) => left + (x - opts.xmin) / (opts.xmax - opts.xmin) * (w - left - right);
  const Y = (y) => top + (1 - (Math.min(Math.max(y, ymin), ymax) - ymin) / (ymax - ymin)) * (h - top - bottom);

  ctx.strokeStyle = '#e5e8ec'; ctx.fillStyle = '#6b7480'; ctx.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const y = ymin + (ymax - ymin) * i / 4;
    ctx.beginPath(); ctx.moveTo(left, Y(y)); ctx.lineTo(w - right, Y(y)); ctx.stroke();
    ctx.fillText(y.toFixed(Math.abs(ymax - ymin) < 5 ? 1 : 0), 2, Y(y) + 3);
  }
  for (const [x, label] of opts.xticks || []) {
    ctx.beginPath(); ctx.moveTo(X(x), top); ctx.lineTo(X(x), h - bottom); ctx.stroke();
    const tx = X(x);
    ctx.textAlign = tx < left + 12 ? 'left' : tx > w - right - 12 ? 'right' : 'center';
    ctx.fillText(label, tx, h - 4);
    ctx.textAlign = 'left';
  }
  for (const s of opts.series) {
    ctx.strokeStyle = s.color; ctx.fillStyle = s.color; ctx.lineWidth = 1.5;
    ctx.beginPath();
    let pen = false;
    for (const [x, y] of s.points) {
      if (typeof y !== 'number' || !isFinite(y)) { pen = false; continue; }
      if (pen) ctx.lineTo(X(x), Y(y)); else ctx.moveTo(X(x), Y(y));
      pen = true;
    }
    ctx.stroke();
    if (s.dots) for (const [x, y] of s.points) if (typeof y === 'number') ctx.fillRect(X(x) - 1.5, Y(y) - 1.5, 3, 3);
  }
  if (opts.empty && !vals.length) { ctx.fillStyle = '#9aa4b0'; ctx.fillText(opts.empty, left + 8, top + 14); }
}

function timeTicks(now) {
  const ticks = [];
  for (let s = 0; s <= PLOT_SECONDS; s += 60) ticks.push([now - s, s ? `-${s / 60}m` : 'now']);
  return ticks;
}

function css(name) { return getComputedStyle(document.documentElement).getPropertyValue(name).trim(); }

async function pollHistory() {
  try {
    const h = await api('/api/history?since=' + historySince);
    for (const s of h.samples) history.push(s);
    if (h.samples.length) historySince = h.samples[h.samples.length - 1].t;
    const now = h.now;
    while (history.length && history[0].t < now - PLOT_SECONDS) history.shift();
    const pts = (k) => history.map((s) => [s.t, s[k]]);
    const base = { xmin: now - PLOT_SECONDS, xmax: now, xticks: timeTicks(now), empty: 'no samples yet' };
    drawPlot($('plot-power'), { ...base, ymin: 0, yfloor: 10,
      series: [{ points: pts('fwd_w'), color: css('--fwd') }, { points: pts('refl_w'), color: css('--refl') }] });
    // 0 is what the unit shows with no carrier; the plot shows the same.
    drawPlot($('plot-swr'), { ...base, ymin: 0, ycap: 10, yfloor: 3,
      series: [{ points: pts('swr'), color: css('--accent') }] });
    drawPlot($('plot-temp'), { ...base, yfloor: 40,
      series: [{ points: pts('temp_board_c'), color: css('--board') }, { points: pts('temp_heatsink_c'), color: css('--heatsink') },
        { points: pts('ambient_c'), color: css('--ambient') }] });
  } catch (e) { /* next round */ }
  setTimeout(pollHistory, 1000);
}

async function pollTune() {
  try {
    const t = await api('/api/tune');
    const steps = t.steps || [];
    // An SWR of 0 means no forward power was measured: not a candidate for the best step.
    const measured = steps.filter((s) => typeof s.swr === 'number' && s.swr > 0);
    let info = steps.length ? `${steps.length} steps` : 'no tune yet';
    if (measured.length) {
      const best = measured.reduce((a, b) => (b.swr < a.swr ? b : a));
      info += `, best ${best.swr.toFixed(2)} at L ${best.l} C ${best.c} ${best.mode}`;
    }
    if (t.running) info += ' (running)';
    $('tune-info').textContent = '\u2013 ' + info;
    if (t.type && document.activeElement !== $('tune-type')) $('tune-type').value = t.type;
    const r = t.result;
    let result = '';
    if (r) {
      result = `Result: L ${r.l} C ${r.c} ${r.mode}, SWR ${typeof r.swr === 'number' ? r.swr.toFixed(2) : '\u2013'}; `;
      result += t.stored && t.stored.length ? `stored in ${t.stored.map((s) => `${s.file} (${s.line})`).join(', ')}` : 'not stored';
    }
    $('tune-result').textContent = result;
    const rows = steps.slice(-8).map((s, i, a) => {
      const n = steps.length - a.length + i + 1;
      return `<tr><th>${n}</th><td>L ${s.l} C ${s.c} ${s.mode}</td><td>SWR ${typeof s.swr === 'number' ? s.swr.toFixed(2) : '\u2013'}</td></tr>`;
    });
    $('tune-steps').innerHTML = rows.join('');
    const n = Math.max(steps.length, 10);
    const ticks = [];
    for (let i = 0; i <= 4; i++) { const x = Math.round(n * i / 4); ticks.push([x, String(x)]); }
    drawPlot($('plot-tune'), { xmin: 0, xmax: n, xticks: ticks, ymin: 1, ycap: 10, yfloor: 3, empty: 'no tune yet',
      series: [{ points: steps.map((s, i) => [i + 1, s.swr]), color: css('--accent'), dots: true }] });
  } catch (e) { /* next round */ }
  setTimeout(pollTune, 500);
}

// --- logs and frames ----------------------------------------------------------------------

const LOG_LINES = 500;
const logTail = { name: 'bixzal', offset: -1 };

function appendLines(pre, html, keep) {
  const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.insertAdjacentHTML('beforeend', html);
  while (pre.childNodes.length > keep) pre.removeChild(pre.firstChild);
  if (atBottom) pre.scrollTop = pre.scrollHeight;
}

const esc = (t) => t.replace(/[&<>]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;' }[c]));

async function pollLog() {
  try {
    const name = logTail.name;
    const piece = await api(`/api/log?name=${encodeURIComponent(name)}&offset=${logTail.offset}`);
    if (name === logTail.name && piece.text !== undefined) {
      if (piece.reset) $('log').textContent = '';
      logTail.offset = piece.offset;
      if (piece.text) {
        const html = piece.text.split(/(?<=\n)/).map((l) =>
          `<span${/\berr\b|error/i.test(l) ? ' class="err"' : ''}>${esc(l)}</span>`).join('');
        appendLines($('log'), html, LOG_LINES);
      }
    }
  } catch (e) { /* next round */ }
  setTimeout(pollLog, 1000);
}

let frameSince = 0;

async function pollFrames() {
  try {
    const r = await api('/api/frames?since=' + frameSince);
    const frames = r.frames || [];
    if (frames.length) frameSince = frames[frames.length - 1].seq;
    const hide = $('hide-polls').checked;
    const html = frames.filter((f) => !hide || !/^(?:[0-9A-Fa-f]{2})?(ST|FM)/.test(f.text)).map((f) => {
      const t = new Date(f.t * 1000).toTimeString().slice(0, 8);
      return `<span class="${f.dir === 'rx' ? 'rx' : 'tx'}">${t} ${f.dir === 'rx' ? '\u2192' : '\u2190'} ${esc(String(f.text))}\n</span>`;
    }).join('');
    if (html) appendLines($('frames'), html, 400);
  } catch (e) { /* next round */ }
  setTimeout(pollFrames, 500);
}

// The simulated transceiver driving the amplifier: which one is attached, its frequency and
// transmit state.
function setupTransceiver() {
  $('trx-set').addEventListener('click', async () => {
    const req = { op: 'set', kind: $('trx-kind').value, tx: $('trx-tx').checked };
    // The remote client's audio is played only while the radio reports its audio on.
    req.audio_on = $('trx-audio').checked;
    const mhz = num('trx-freq');
    if (mhz !== null) req.freq_hz = Math.round(mhz * 1e6);
    try {
      const r = await api('/api/trx', req);
      message('transceiver: ' + (r.ok ? 'set' : r.error), !r.ok);
    } catch (e) { message('transceiver: ' + e, true); }
  });
}

// Unplugging and plugging in again the simulated transceiver's ports.
function setupTransceiverPlugs() {
  for (const op of ['unplug', 'replug']) {
    $('trx-' + op).addEventListener('click', async () => {
      try {
        const r = await api('/api/trx', { op, port: $('trx-port').value });
        if (r.ok) {
          $('trx-plugged').textContent = r.unplugged.length ? 'unplugged: ' + r.unplugged.join(', ') : 'all plugged in';
        }
        message('transceiver: ' + (r.ok ? op + 'ged' : r.error), !r.ok);
      } catch (e) { message('transceiver: ' + e, true); }
    });
  }
}

async function pollTransceiver() {
  try {
    const r = await api('/api/trx', { op: 'state' });
    if (r.ok) {
      const st = r.state;
      $('trx-readout').innerHTML = `<tr><td>radio</td><td>${st.kind}</td><td>radio frequency</td>` +
        `<td>${(st.freq_hz / 1e6).toFixed(5)} MHz</td><td>transmit</td><td>${st.tx ? 'on' : 'off'}</td>` +
        `<td>drive</td><td>${st.drive}</td><td>audio</td><td>${st.audio_on ? 'on' : 'off'}</td></tr>`;
      if (document.activeElement !== $('trx-kind')) $('trx-kind').value = st.kind;
    }
  } catch (e) { /* next round */ }
  setTimeout(pollTransceiver, 1000);
}

// --- remote panel -----------------------------------------------------------------------

// The status record in the unit's words, as the server turns its indices and codes into them.
function showRemote(v) {
  $('remote-state').textContent = v.connected ? `connected, ${v.records} records` : (v.error || 'not connected');
  $('remote-state').className = !v.connected && v.error ? 'err' : '';
  const rows = (v.shown || []).map(([label, text]) => `<tr><th>${esc(label)}</th><td>${esc(String(text))}</td></tr>`);
  $('remote-status').innerHTML = rows.join('');
  $('remote-level').value = v.audioLevel || 0;
  $('remote-audio').textContent = v.audioChunks ? `${v.audioChunks} chunks` : '';
  drawRemoteSpectrum(v.spectrum);
}

// The last spectrum line the remote client received, byte 0 at the bottom, 242 (+50 dB) on top.
function drawRemoteSpectrum(line) {
  const cv = $('remote-spectrum');
  // The drawing fills the frame the canvas is laid out in, point for pixel.
  const wide = Math.round(cv.clientWidth);
  if (wide > 0 && cv.width !== wide) cv.width = wide;
  const g = cv.getContext('2d');
  g.clearRect(0, 0, cv.width, cv.height);
  if (!line || !line.length) return;
  g.strokeStyle = '#2a7';
  g.beginPath();
  line.forEach((v, i) => {
    const x = i * (cv.width - 1) / Math.max(1, line.length - 1);
    const y = cv.height - 1 - v * (cv.height - 1) / 242;
    if (i) g.lineTo(x, y); else g.moveTo(x, y);
  });
  g.stroke();
}

async function remote(body) {
  const v = await api('/api/remote', body);
  if (v) showRemote(v);
}

async function pollRemote() {
  try {
    const r = await fetch('/api/remote', { cache: 'no-store' });
    showRemote(await r.json());
  } catch (e) { /* the bench is restarting */ }
  setTimeout(pollRemote, 500);
}

function setupRemote() {
  $('remote-connect').addEventListener('click', () => remote({ op: 'connect', passphrase: $('remote-pass').value }));
  $('remote-disconnect').addEventListener('click', () => remote({ op: 'disconnect' }));
  for (const b of document.querySelectorAll('[data-remote]'))
    b.addEventListener('click', () => remote({ op: 'command', text: b.dataset.remote }));
}

// --- start --------------------------------------------------------------------------------

window.addEventListener('DOMContentLoaded', () => {
  const canvas = $('screen');
  screen.ctx = canvas.getContext('2d');
  screen.image = screen.ctx.createImageData(W, H);
  setupKeys();
  setupControls();
  document.querySelectorAll('[data-kbd]').forEach((b) => b.addEventListener('click', async () => {
    if (b.dataset.kbd === 'SysRq') message('PrtSc: waiting for the screenshot\u2026', false);
    const r = await api('/api/kbd', { key: b.dataset.kbd });
    if (b.dataset.kbd === 'SysRq') {
      message(r.ok ? `PrtSc: the unit's ${r.unit_path} is ${r.picture} on this PC` : 'PrtSc: ' + r.error, !r.ok);
      $('msg').dataset.picture = r.ok ? r.picture : '';
    } else message(r.ok ? `keyboard: ${b.dataset.kbd} pressed` : r.error, !r.ok);
  }));
  setupPowerCtl();
  setupUpdateScripts();
  setupTransceiver();
  setupTransceiverPlugs();
  $('log-name').addEventListener('change', () => {
    logTail.name = $('log-name').value;
    logTail.offset = -1;
    $('log').textContent = '';
  });
  pollScreen();
  pollState();
  pollHistory();
  pollTune();
  pollLog();
  setupRemote();
  pollRemote();
  pollFrames();
  pollTransceiver();
});

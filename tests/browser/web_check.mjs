// Drives the bench web view in headless Chromium and checks it against the bench root's files.
//   node web_check.mjs '<json>'   with url, root, chromium, mode ("view" or "bench"), screenshot
// "view": the page shows a pattern the caller wrote to dev/fb0 with the right colours and
//         follows a change; keys clear and set their GPIO bit.
// "bench": the program and the simulator run: the screen changes by itself, the drive power set
//          in the page reaches the simulator, a key click is seen in the level word, screenshot;
//          VIEW, the status page and the menu list change the captions on the screen; the power
//          controller's readings are shown and set.
// "usb": the program in remote mode and the simulated USB transceiver: the page picks it, the
//        remote panel connects, asks for the USB spectrum and draws the simulator's signals.
// Prints one line per passed check; exits 1 with the reason on the first failure.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const cfg = JSON.parse(process.argv[2]);
const W = 800, H = 480;
const LEVEL_OFFSET = 0x34, KEY_FIRST_PIN = 22;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, timeoutMs, probe) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs / 1000} s: ${what}`);
    await sleep(50);
  }
}

function levelWord() {
  const fd = fs.openSync(path.join(cfg.root, 'dev/mem'), 'r');
  try {
    const b = Buffer.alloc(4);
    fs.readSync(fd, b, 0, 4, LEVEL_OFFSET);
    return b.readUInt32LE(0);
  } finally { fs.closeSync(fd); }
}
const keyPressed = (k) => ((levelWord() >> (KEY_FIRST_PIN + k - 1)) & 1) === 0;

// Writes a four-quadrant pattern (bytes blue, green, red, 0) into the screen file.
function writePattern(quads) {
  const buf = Buffer.alloc(W * H * 4);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const [r, g, b] = quads[(y < H / 2 ? 0 : 2) + (x < W / 2 ? 0 : 1)];
      const o = (y * W + x) * 4;
      buf[o] = b; buf[o + 1] = g; buf[o + 2] = r; buf[o + 3] = 0;
    }
  }
  fs.writeFileSync(path.join(cfg.root, 'dev/fb0'), buf);
}

async function pixel(page, x, y) {
  return page.evaluate(([x, y]) => Array.from(document.getElementById('screen').getContext('2d').getImageData(x, y, 1, 1).data), [x, y]);
}

async function screenHash(page) {
  return page.evaluate(() => {
    const d = document.getElementById('screen').getContext('2d').getImageData(0, 0, 800, 480).data;
    let h = 2166136261;
    for (let i = 0; i < d.length; i += 7) h = Math.imul(h ^ d[i], 16777619) >>> 0;
    return h;
  });
}

async function simCall(request, sock = 'run/ampsim.sock') {
  return new Promise((resolve, reject) => {
    const s = net.connect(path.join(cfg.root, sock));
    let buf = '';
    s.setTimeout(3000, () => { s.destroy(); reject(new Error('simulator socket timed out')); });
    s.on('connect', () => s.write(JSON.stringify(request) + '\n'));
    s.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) { s.end(); resolve(JSON.parse(buf.slice(0, nl))); }
    });
    s.on('error', reject);
  });
}

function ok(text) { console.log('OK ' + text); }

// The forward needle as the page shows it: the pure red pixels of the left meter and the mean
// column they stand in (the needle turns right, round its pivot at x 210, as power rises).
async function forwardNeedle(page) {
  return page.evaluate(() => {
    const top = 40, w = 400, h = 230;
    const d = document.getElementById('screen').getContext('2d').getImageData(0, top, w, h).data;
    let n = 0, sx = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i] === 255 && d[i + 1] === 0 && d[i + 2] === 0) { n++; sx += (i / 4) % w; }
    }
    return n > 20 ? { n, x: sx / n } : null;
  });
}

// A held key clears its bit until the mouse is released, even past the server's lease time.
async function checkKeyHold(page, key) {
  const box = await page.locator(`.key[data-key="${key}"]`).boundingBox();
  if (keyPressed(key)) throw new Error(`key ${key} reads pressed before the test touched it`);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await waitFor(`key ${key} bit cleared on mouse down`, 3000, () => keyPressed(key));
  const heldUntil = Date.now() + 3000;
  while (Date.now() < heldUntil) {
    if (!keyPressed(key)) throw new Error(`key ${key} released while the mouse was still held`);
    await sleep(50);
  }
  await page.mouse.up();
  await waitFor(`key ${key} bit set again after mouse up`, 3000, () => !keyPressed(key));
  ok(`holding key ${key} keeps its bit cleared for the whole hold, releasing sets it`);
}

// A click is a press long enough for the program's debounce, then a release.
async function checkKeyClick(page, key) {
  let firstDown = null, lastDown = null;
  const timer = setInterval(() => {
    if (keyPressed(key)) { const t = Date.now(); firstDown ??= t; lastDown = t; }
  }, 5);
  try {
    await page.click(`.key[data-key="${key}"]`);
    await waitFor(`key ${key} pressed and released after a click`, 3000, () => firstDown !== null && !keyPressed(key));
  } finally { clearInterval(timer); }
  const held = lastDown - firstDown;
  if (held < 80) throw new Error(`a click held key ${key} for only ${held} ms`);
  if (held > 1500) throw new Error(`a click held key ${key} for ${held} ms: that is a long press`);
  for (let k = 1; k <= 6; k++) if (keyPressed(k)) throw new Error(`key ${k} still pressed after clicking key ${key}`);
  ok(`a click on key ${key} clears its bit for ${held} ms and sets it again`);
}

async function viewChecks(page) {
  const quads = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [10, 20, 30]];
  const probes = [[100, 100], [700, 100], [100, 400], [700, 400]];
  writePattern(quads);
  const same = async (want) => {
    for (let i = 0; i < 4; i++) {
      const p = await pixel(page, ...probes[i]);
      if (p[0] !== want[i][0] || p[1] !== want[i][1] || p[2] !== want[i][2] || p[3] !== 255) return false;
    }
    return true;
  };
  await waitFor('canvas shows the pattern in the screen file with red, green and blue in place', 10000, () => same(quads));
  ok('screen colours match the framebuffer file');
  const swapped = [[0, 0, 255], [200, 100, 50], [255, 255, 255], [0, 0, 0]];
  writePattern(swapped);
  await waitFor('canvas follows a change of the screen file', 5000, () => same(swapped));
  ok('screen follows the framebuffer file');
  await checkKeyClick(page, 2);
  await checkKeyHold(page, 5);
}

async function benchChecks(page) {
  await waitFor('page reports the program running', 20000,
    async () => (await page.textContent('#chip-bixzal')).includes('running'));
  ok('page shows the program running');

  // The start picture's countdown redraws the screen every second.
  const first = await screenHash(page);
  await waitFor('the screen image changes while the program runs', 60000, async () => (await screenHash(page)) !== first);
  ok('screen image changes over time');

  const rest = await waitFor('the meter screen with the forward needle at rest', 40000, () => forwardNeedle(page));
  ok(`meter screen shown, forward needle at rest around column ${rest.x.toFixed(0)}`);
  await cleanStartChecks(page);
  await readoutChecks(page);
  await stickyChecks(page);

  const before = (await simCall({ op: 'state' })).state;
  if (!before.tx) await page.click('#tx');
  await waitFor('simulator transmitting after the carrier button', 5000, async () => (await simCall({ op: 'state' })).state.tx === true);
  await page.fill('#drive', '20');
  await page.press('#drive', 'Enter');
  const st = await waitFor('drive power set from the page reaches the simulator and gives forward power', 15000, async () => {
    const s = (await simCall({ op: 'state' })).state;
    return Math.abs(s.drive_w - 20) < 1e-6 && s.fwd_w > 0 ? s : null;
  });
  ok(`drive 20 W from the page: simulator forward power ${st.fwd_w} W`);
  const moved = await waitFor('the forward needle on the screen turns with the power', 15000, async () => {
    const n = await forwardNeedle(page);
    return n && n.x > rest.x + 15 ? n : null;
  });
  ok(`forward needle moved from column ${rest.x.toFixed(0)} to ${moved.x.toFixed(0)}`);
  await page.screenshot({ path: cfg.screenshot, fullPage: true });
  ok('screenshot with the needle up stored at ' + cfg.screenshot);
  await page.fill('#drive', '0');
  await page.press('#drive', 'Enter');
  await waitFor('drive power 0 from the page reaches the simulator', 15000,
    async () => (await simCall({ op: 'state' })).state.drive_w === 0);
  await page.click('#tx');
  await waitFor('the forward needle falls back with no power', 15000, async () => {
    const n = await forwardNeedle(page);
    return n && Math.abs(n.x - rest.x) < 5;
  });
  ok('forward needle back at rest with no power');

  await checkKeyClick(page, 3);
  await screenKeyChecks(page);
  await menuEditChecks(page);
  await powerCtlChecks(page);
  await updateScriptChecks(page);
  await transceiverChecks(page);
  await transceiverPlugChecks(page);
  await printScreenChecks(page);
  await restartChecks(page);
  await tuneTypeChecks(page);
}

// The error key in the alarm colour in the rightmost key slot.
async function errorKeyShown(page) {
  return page.evaluate(() => {
    const d = document.getElementById('screen').getContext('2d').getImageData(669, 372, 127, 42).data;
    let hits = 0;
    for (let i = 0; i < d.length; i += 4) hits += d[i] === 255 && d[i + 1] === 30 && d[i + 2] === 0;
    return hits > 200;
  });
}

const logText = () => fs.readFileSync(path.join(cfg.root, 'var/log/bixzal.log'), 'latin1');

// A new bench opens clean: the radio of the unit's interface mode is there, so no warning is
// listed, no error key is shown, and key 6 changes the view at its first press.
async function cleanStartChecks(page) {
  const until = Date.now() + 3000;
  while (Date.now() < until) {
    if (await errorKeyShown(page)) throw new Error('a new bench shows the error key');
    await sleep(200);
  }
  if (/TIMEOUT EXT IO/.test(logText())) throw new Error('the EXT IO link timed out on a new bench');
  const view = setupLine('ViewType');
  await page.click('.key[data-key="6"]');
  await waitFor('the first press of key 6 changes the view', 3000, () => setupLine('ViewType') !== view);
  ok(`new bench: no warning, no error key, key 6 changed view ${view} -> ${setupLine('ViewType')}`);
  // Round the views to the meter screen again (a new root's file names no view until the first save).
  for (let i = 0; i < 8 && !(await forwardNeedle(page)); i++) {
    await page.click('.key[data-key="6"]');
    await sleep(900);
  }
  await waitFor('VIEW back to the meter screen', 5000, () => forwardNeedle(page));
}

// The readouts say what the unit would: SWR 0 with no carrier, the load in the antenna form,
// the amplifier's frequency counter and the radio's frequency told apart.
async function readoutChecks(page) {
  await page.click('#ant-presets button[data-r="240"]');
  await waitFor('the simulator takes the 240+j225 load', 5000, async () => (await simCall({ op: 'state' })).state.ant_r === 240);
  const st = (await simCall({ op: 'state' })).state;
  if (st.tx) throw new Error('the carrier is on before the readout checks');
  if (!(st.swr > 2)) throw new Error(`a 240+j225 load gives the simulator SWR ${st.swr}, expected a mismatch`);
  await waitFor('SWR 0.00 on the page with no carrier, as the unit shows it', 5000,
    async () => (await page.textContent('#swr-shown')) === '0.00');
  await simCall({ op: 'set', ant_r: 12, ant_x: -30 });
  await waitFor('the antenna form follows a load set elsewhere', 5000, async () =>
    (await page.inputValue('#ant-r')) === '12' && (await page.inputValue('#ant-x')) === '-30');
  const readout = await page.textContent('#readout');
  if (!readout.includes('amplifier counter')) throw new Error('the station readout does not name the amplifier counter');
  await waitFor('the radio frequency named in the transceiver panel', 5000,
    async () => (await page.textContent('#trx-readout')).includes('radio frequency'));
  const guide = await page.textContent('#guide');
  for (const word of ['240+j225', 'Carrier', 'TUNE', '4']) if (!guide.includes(word)) throw new Error('the first-use guide lacks ' + word);
  await simCall({ op: 'set', ant_r: 50, ant_x: 0 });
  await waitFor('the form back at 50+j0', 5000, async () => (await page.inputValue('#ant-r')) === '50');
  ok('readouts: SWR 0.00 with no carrier on a 240+j225 load, the form follows the load, frequencies named, guide shown');
}

// The screen and the six keys stay in view while the page scrolls to its end.
async function stickyChecks(page) {
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await sleep(300);
  const got = await page.evaluate(() => {
    const s = document.getElementById('screen').getBoundingClientRect();
    const k = document.getElementById('keys').getBoundingClientRect();
    return { scrolled: window.scrollY, top: s.top, bottom: k.bottom, height: window.innerHeight };
  });
  if (got.scrolled < 200) throw new Error(`the page scrolled only ${got.scrolled} px: nothing to check`);
  if (got.top < 0 || got.bottom > got.height) throw new Error(`screen and keys out of view after scrolling: ${JSON.stringify(got)}`);
  await page.evaluate(() => window.scrollTo(0, 0));
  ok(`screen and keys in view with the page scrolled by ${got.scrolled} px`);
}

// PrtSc names the file the unit's screenshot went to, and the file is the picture.
async function printScreenChecks(page) {
  await page.click('button[data-kbd="SysRq"]');
  const text = await waitFor('PrtSc names where the picture went', 10000, async () => {
    const t = await page.textContent('#msg');
    return /PrtSc: the unit's /.test(t) ? t : null;
  });
  const file = await page.getAttribute('#msg', 'data-picture');
  if (!file || !text.includes(file)) throw new Error('PrtSc message names no file: ' + text);
  const head = fs.readFileSync(file).subarray(0, 8);
  if (head.toString('latin1') !== '\x89PNG\r\n\x1a\n') throw new Error(file + ' is not a PNG');
  ok('PrtSc: ' + text);
}

// "Restart program" stops the program and starts it again; it runs on after the request.
async function restartChecks(page) {
  const pid = async () => (await (await fetch(cfg.url + 'api/state')).json()).bench.children.bixzal;
  const before = await pid();
  await page.click('#restart');
  const after = await waitFor('a new program runs after Restart program', 10000, async () => {
    const c = await pid();
    return c.running && c.pid !== before.pid ? c : null;
  });
  await sleep(3000);
  const later = await pid();
  if (!later.running || later.pid !== after.pid) throw new Error('the restarted program did not keep running: ' + JSON.stringify(later));
  ok(`Restart program: pid ${before.pid} -> ${after.pid}, still running 3 s later`);
}

// The autotune's search type: the page keeps it in the settings and the program starts again
// with it; the program's own saves keep it from then on.
async function tuneTypeChecks(page) {
  const pid = async () => (await (await fetch(cfg.url + 'api/state')).json()).bench.children.bixzal;
  const setting = () => (fs.readFileSync(path.join(cfg.root, 'opt/set/setup.txt'), 'latin1').match(/^AutoTuneTipo: (.*)$/m) || [])[1];
  const before = await pid();
  await page.selectOption('#tune-type', '1');
  const after = await waitFor('the program started again with the fast search', 15000, async () => {
    const c = await pid();
    return c.running && c.pid !== before.pid && setting() === '1' ? c : null;
  });
  const shown = await waitFor('the page shows the kept type', 5000, async () =>
    (await (await fetch(cfg.url + 'api/tune')).json()).type === '1' ? true : null);
  await page.selectOption('#tune-type', '0');
  await waitFor('the complete search kept again', 15000, async () => {
    const c = await pid();
    return c.running && c.pid !== after.pid && setting() === '0' ? c : null;
  });
  ok(`autotune search: fast kept and the program restarted (pid ${before.pid} -> ${after.pid}), shown ${shown}, complete again`);
}

// The key bar (rows 420-479) as the page shows it: it carries the six captions.
async function keyBarHash(page) {
  return page.evaluate(() => {
    const d = document.getElementById('screen').getContext('2d').getImageData(0, 420, 800, 60).data;
    let h = 2166136261;
    for (let i = 0; i < d.length; i += 3) h = Math.imul(h ^ d[i], 16777619) >>> 0;
    return h;
  });
}

async function holdKey(page, key, ms) {
  const box = await page.locator(`.key[data-key="${key}"]`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await sleep(ms);
  await page.mouse.up();
}

const setupLine = (key) => {
  const text = fs.readFileSync(path.join(cfg.root, 'opt/set/setup.txt'), 'latin1');
  const m = text.match(new RegExp(`^${key}: (.*)$`, 'm'));
  return m ? m[1] : null;
};

// Clicks through VIEW, the status page and the menu list, and watches the captions follow.
async function screenKeyChecks(page) {
  await sleep(1000);
  const view = setupLine('ViewType');
  const before = await keyBarHash(page);
  // With an error listed (the transmission above may leave a warning) VIEW is the error key
  // first: each press handles one, the next one changes the view.
  for (let i = 0; i < 4 && setupLine('ViewType') === view; i++) {
    await page.click('.key[data-key="6"]');
    await waitFor('VIEW handled', 2000, async () => setupLine('ViewType') !== view).catch(() => {});
  }
  await waitFor('VIEW saves the next view', 2000, () => setupLine('ViewType') !== view);
  await sleep(800); // the refresh loop draws the new caption on its next passes
  const main = await keyBarHash(page);
  if (main === before) throw new Error('VIEW changed the view but not its caption on the screen');
  ok(`VIEW: view ${view} -> ${setupLine('ViewType')}, its caption changed on the screen`);

  await holdKey(page, 6, 1200);
  await waitFor('a long VIEW opens the status page with its own captions', 8000, async () => (await keyBarHash(page)) !== main);
  await page.click('.key[data-key="1"]');
  await waitFor('BACK leaves the status page for the main captions', 8000, async () => (await keyBarHash(page)) === main);
  ok('long VIEW: status page captions, BACK: main captions again');

  await page.click('.key[data-key="5"]');
  await waitFor('SET opens the menu list with its captions', 8000, async () => (await keyBarHash(page)) !== main);
  await page.click('.key[data-key="1"]');
  await waitFor('BACK returns from the menu list to the main captions', 8000, async () => (await keyBarHash(page)) === main);
  ok('SET: menu list captions, BACK: main captions as they were');
}

async function clickKey(page, key, times = 1) {
  for (let i = 0; i < times; i++) {
    await page.click(`.key[data-key="${key}"]`);
    await sleep(450);
  }
}

// Through the menu with the page's keys: "Max Banks Number" two up, "Long Press Time" one step
// up, each saved by ENTER into setup.txt.
async function menuEditChecks(page) {
  const banks = Number(setupLine('MAXbank'));
  const press = Number(setupLine('BTN_longpress_Time'));
  const wantBanks = Math.min(banks + 2, 20);
  await clickKey(page, 5); // SET: the menu list, on its first entry
  await clickKey(page, 6); // the editor
  await clickKey(page, 5, 2);
  await clickKey(page, 6); // ENTER saves
  await waitFor(`MAXbank ${wantBanks} in setup.txt`, 5000, () => Number(setupLine('MAXbank')) === wantBanks);
  await clickKey(page, 4, 4); // down to "Long Press Time"
  await clickKey(page, 6);
  await clickKey(page, 5);
  await clickKey(page, 6);
  await waitFor(`BTN_longpress_Time ${press + 1} in setup.txt`, 5000, () => Number(setupLine('BTN_longpress_Time')) === press + 1);
  await clickKey(page, 1); // back to the main screen
  ok(`menu editor: MAXbank ${banks} -> ${wantBanks}, BTN_longpress_Time ${press} -> ${press + 1}`);
}

// The answer of the update scripts' stand-ins is chosen on the page.
async function updateScriptChecks(page) {
  const file = path.join(cfg.root, 'run/getpack.txt');
  await page.selectOption('#update-result', 'failure');
  await page.click('#update-set');
  await waitFor('the update scripts answer with an error line', 5000, () =>
    fs.existsSync(file) && /^TARQERROR \d+$/m.test(fs.readFileSync(file, 'ascii')));
  await page.selectOption('#update-result', 'success');
  await page.click('#update-set');
  await waitFor('the update scripts answer ALLOK', 5000, () => fs.readFileSync(file, 'ascii') === 'ALLOK\n');
  ok('update scripts: failure and success answers set from the page');
}

// The power controller's readings on the page come from its reply file and are set from it.
async function powerCtlChecks(page) {
  const file = () => fs.readFileSync(path.join(cfg.root, 'run/powerctl.txt'), 'ascii');
  const version = Number(file().match(/^version (\S+)$/m)[1]);
  await waitFor('the page shows the power controller version of its file', 5000, async () =>
    (await page.textContent('#pc-show-version')) === '0x' + version.toString(16).padStart(2, '0'));
  await waitFor('the page lists the start-up command the controller got', 5000, async () =>
    (await page.textContent('#pc-commands')).includes('0xc5 start-up'));
  await page.fill('#pc-v12', '123');
  await page.click('#pc-set');
  await waitFor('the 12 V reading set on the page reaches the reply file', 5000, () => /^v12 123$/m.test(file()));
  await waitFor('and the page shows it', 5000, async () => (await page.textContent('#pc-show-v12')) === '123');
  ok(`power controller: version 0x${version.toString(16)} and the start-up command shown, 12 V reading set to 123`);
}

// The transceiver panel picks the simulated radio and sets its frequency and transmit state.
async function transceiverChecks(page) {
  const trx = async () => (await simCall({ op: 'state' }, 'run/trxsim.sock')).state;
  await page.selectOption('#trx-kind', 'extio');
  await page.fill('#trx-freq', '21.3');
  await page.check('#trx-tx');
  await page.uncheck('#trx-audio');
  await page.click('#trx-set');
  await waitFor('the transceiver set on the page reaches its simulator', 5000, async () => {
    const st = await trx();
    return st.kind === 'extio' && st.freq_hz === 21300000 && st.tx === true && st.audio_on === false;
  });
  await waitFor('the page shows its audio off', 5000, async () => (await page.textContent('#trx-readout')).includes('audiooff'));
  await page.uncheck('#trx-tx');
  await page.check('#trx-audio');
  await page.selectOption('#trx-kind', 'none');
  await page.click('#trx-set');
  await waitFor('and switched off again', 5000, async () => { const st = await trx(); return st.kind === 'none' && !st.tx && st.audio_on; });
  await waitFor('the page shows the radio in use', 5000, async () => (await page.textContent('#trx-readout')).includes('none'));
  ok('transceiver panel: EXT IO at 21.3 MHz transmitting with its audio off, then none');
}

// The transceiver's ports are unplugged and plugged in again from the page.
async function transceiverPlugChecks(page) {
  const unplugged = async () => (await simCall({ op: 'state' }, 'run/trxsim.sock')).state.unplugged;
  await page.selectOption('#trx-port', 'ft817');
  await page.click('#trx-unplug');
  await waitFor('the CAT port unplugged on the page is gone from the simulator', 5000, async () =>
    JSON.stringify(await unplugged()) === '["ft817"]');
  await waitFor('and the page says so', 5000, async () => (await page.textContent('#trx-plugged')) === 'unplugged: ft817');
  await page.click('#trx-replug');
  await waitFor('plugged in again', 5000, async () => (await unplugged()).length === 0);
  await waitFor('and the page says so', 5000, async () => (await page.textContent('#trx-plugged')) === 'all plugged in');
  ok('transceiver ports: the CAT port unplugged and plugged in again');
}

// The remote panel's spectrum trace: for each column the topmost painted row, -1 where none.
async function spectrumTrace(page) {
  return page.evaluate(() => {
    const cv = document.getElementById('remote-spectrum');
    const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    const top = [];
    for (let x = 0; x < cv.width; ++x) {
      let y = 0;
      while (y < cv.height && d[(y * cv.width + x) * 4 + 3] === 0) ++y;
      top.push(y < cv.height ? y : -1);
    }
    return { top, width: cv.width, height: cv.height };
  });
}

async function usbChecks(page) {
  await page.selectOption('#trx-kind', 'usb');
  await page.click('#trx-set');
  await waitFor('the page picks the USB transceiver', 5000,
    async () => (await simCall({ op: 'state' }, 'run/trxsim.sock')).state.kind === 'usb');
  await page.fill('#remote-pass', 'not the passphrase');
  await page.click('#remote-connect');
  await waitFor('a wrong passphrase is said on the page', 15000,
    async () => (await page.textContent('#remote-state')).includes('passphrase refused'));
  ok('remote panel: a wrong passphrase is reported as refused');
  await page.fill('#remote-pass', '');
  await sleep(1500); // the unit makes the next client wait a second after a refused passphrase
  await page.click('#remote-connect');
  await waitFor('the remote panel connects', 15000, async () => (await page.textContent('#remote-state')).startsWith('connected'));
  const shown = await waitFor('the status record in the unit\'s words', 10000, async () => {
    const rows = await page.$$eval('#remote-status tr', (trs) => Object.fromEntries(trs.map((tr) =>
      [tr.cells[0] ? tr.querySelector('th').textContent : '', tr.querySelector('td').textContent])));
    return rows.Antenna ? rows : null;
  });
  if (!/^Ant [123]$/.test(shown.Antenna) || !/^Att (\d+dB|StdBy)$/.test(shown.Attenuator)
      || !/^Atu: |^ATU Installed/.test(shown.Tuner) || /^\d+$/.test(shown.Error) || shown.Interface !== 'QXRBIX')
    throw new Error('the remote status is not in the unit\'s words: ' + JSON.stringify(shown));
  ok('remote panel in the unit\'s words: ' + JSON.stringify(shown));
  await page.click('button[data-remote="TARQFT01"]');
  // Each signal [offset Hz, dBm] stands at its place of the 854-point line (every second bin of
  // 2048 over 192 kHz from bin 170), at its level byte (dBm + 192, 242 at the top of the canvas).
  const signals = cfg.signals;
  const rowOf = (t, v) => t.height - 1 - v * (t.height - 1) / 242;
  const colOf = (t, off) => {
    const at = Math.floor((1024 + Math.round(off * 2048 / 192000) - 170) / 2);
    return Math.round(at * (t.width - 1) / 853);
  };
  let last;
  await waitFor('the remote panel draws the simulated USB signals over the noise', 20000, async () => {
    const t = await spectrumTrace(page);
    last = t;
    const painted = t.top.filter((y) => y >= 0);
    if (painted.length < t.width * 0.9) return false;
    const floor = [...painted].sort((a, b) => a - b)[Math.floor(painted.length / 2)];
    if (Math.abs(floor - rowOf(t, 72)) > 8) return false;
    return signals.every(([off, dbm]) => {
      const x = colOf(t, off);
      const ys = t.top.slice(x - 1, x + 2).filter((y) => y >= 0);
      return ys.length && Math.min(...ys) <= rowOf(t, 192 + dbm - 6) && Math.min(...ys) >= rowOf(t, 192 + dbm + 6);
    });
  }).catch((e) => { throw new Error(e.message + ' ' + JSON.stringify(last && last.top)); });
  ok('remote panel: the USB spectrum shows the simulated signals');
  const fill = await page.evaluate(() => {
    const cv = document.getElementById('remote-spectrum');
    const fig = cv.closest('figure');
    const pad = parseFloat(getComputedStyle(fig).paddingLeft) + parseFloat(getComputedStyle(fig).paddingRight);
    return { canvas: cv.getBoundingClientRect().width, inner: fig.clientWidth - pad, drawn: cv.width };
  });
  if (fill.canvas < fill.inner - 2 || Math.abs(fill.drawn - fill.canvas) > 2)
    throw new Error('the remote spectrum does not fill its frame: ' + JSON.stringify(fill));
  ok(`remote spectrum fills its frame: ${fill.canvas.toFixed(0)} of ${fill.inner.toFixed(0)} px`);
  await page.screenshot({ path: cfg.screenshot, fullPage: true });
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-chromium-'));
let context;
let failed = false;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: cfg.chromium,
    headless: true,
    viewport: { width: 1300, height: 1100 },
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(cfg.url, { waitUntil: 'load', timeout: 20000 });
  if ((await page.title()) !== 'bixzal bench') throw new Error('page title is ' + (await page.title()));
  const size = await page.evaluate(() => { const r = document.getElementById('screen').getBoundingClientRect(); return [r.width, r.height]; });
  if (size[0] !== W || size[1] !== H) throw new Error(`screen shown at ${size} instead of 800x480`);
  if ((await page.locator('.key').count()) !== 6) throw new Error('the page does not show six keys');
  ok('page loads with the 800x480 screen and six keys');
  if (cfg.mode === 'view') await viewChecks(page);
  else if (cfg.mode === 'usb') await usbChecks(page);
  else await benchChecks(page);
  if (errors.length) throw new Error('script errors in the page: ' + errors.join('; '));
} catch (e) {
  failed = true;
  console.log('FAIL ' + e.message);
} finally {
  if (context) await context.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

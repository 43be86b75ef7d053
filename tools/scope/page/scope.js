'use strict';
// The scope's page: one WebSocket to the tool carries JSON both ways and the
// trace frames (binary, see the header layout in readFrame) to the page. The
// session (channels, rate, modes, trigger, scales, cursors) lives in the
// address's fragment, so that a reload or a bookmark brings it back.
(() => {
const $ = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get('token') || '';
const COLORS = ['#f6c343', '#4fc3f7', '#ef5fa7', '#7ee081', '#ff9f43', '#a29bfe', '#00d2d3', '#ff6b6b',
                '#c8d6e5', '#feca57', '#54a0ff', '#ff9ff3', '#1dd1a1', '#f368e0', '#48dbfb', '#dfe6e9'];
const TIME_DIVS = [1e-6, 2e-6, 5e-6, 1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2,
                   0.1, 0.2, 0.5, 1, 2, 5, 10];
const VOLT_DIVS = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5];
const DIVS_X = 10, DIVS_Y = 8;
const VOLTS_PER_CODE = 10 / 2048;

// What the page shows; the acquisition's part comes from the server's state.
const S = { first: 8, last: 11, scanRate: 10000, tdiv: 0.002, vdiv: 5, mode: 'auto', tch: 8, rising: true,
            tmv: 0, pre: 50, cursors: false, ca: null, cb: null, cch: 8, unit: 'V' };
let server = null;           // the last state message
let controller = false;
let frame = null;            // the frame drawn
let view = null;             // [from, to] seconds on a stopped trace; null: the screen
let ws = null;
let hashApplied = false;
const stats = { frames: 0, fps: 0, drawMs: 0, drawTotal: 0, draws: 0, maxDrawMs: 0 };
window.scopeStats = stats;
let outputs = { do: 0, ao: [0, 0, 0, 0, 0, 0, 0, 0] };

// ---- The session in the address -------------------------------------------
function readHash() {
  const h = new URLSearchParams(location.hash.slice(1));
  if (!h.toString()) return false;
  const num = (k, d) => (h.has(k) && isFinite(parseFloat(h.get(k))) ? parseFloat(h.get(k)) : d);
  S.first = num('first', S.first); S.last = num('last', S.last); S.scanRate = num('rate', S.scanRate);
  S.tdiv = num('tdiv', S.tdiv); S.vdiv = num('vdiv', S.vdiv); S.mode = h.get('mode') || S.mode;
  S.tch = num('tch', S.tch); S.rising = h.get('slope') !== 'falling'; S.tmv = num('tmv', S.tmv);
  S.pre = num('pre', S.pre); S.cursors = h.get('cur') === '1'; S.cch = num('cch', S.cch);
  S.ca = h.has('ca') ? num('ca', null) : null; S.cb = h.has('cb') ? num('cb', null) : null;
  S.unit = h.get('unit') === 'code' ? 'code' : 'V';
  return true;
}
function writeHash() {
  const h = new URLSearchParams({ first: S.first, last: S.last, rate: S.scanRate, tdiv: S.tdiv, vdiv: S.vdiv,
    mode: S.mode, tch: S.tch, slope: S.rising ? 'rising' : 'falling', tmv: S.tmv, pre: S.pre,
    cur: S.cursors ? 1 : 0, cch: S.cch, unit: S.unit });
  if (S.ca !== null) h.set('ca', S.ca.toPrecision(6));
  if (S.cb !== null) h.set('cb', S.cb.toPrecision(6));
  history.replaceState(null, '', location.pathname + location.search + '#' + h.toString());
}

// ---- Numbers as people read them ------------------------------------------
function eng(v, unit, digits = 4) {
  if (v === null || v === undefined || !isFinite(v)) return '–';
  const a = Math.abs(v);
  if (a < 1e-12) return '0 ' + unit;
  const p = [[1e6, 'M'], [1e3, 'k'], [1, ''], [1e-3, 'm'], [1e-6, 'µ'], [1e-9, 'n']];
  for (const [f, s] of p) if (a >= f || f === 1e-9) return (v / f).toPrecision(digits).replace(/\.?0+$/, '') + ' ' + s + unit;
  return v + ' ' + unit;
}

// ---- Connection -----------------------------------------------------------
function send(msg) { if (ws && ws.readyState === 1) ws.send(JSON.stringify(msg)); }
function connect() {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  ws = new WebSocket(`${proto}//${location.host}/ws?token=${encodeURIComponent(token)}`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => { hideError(); };
  ws.onmessage = (e) => { if (typeof e.data === 'string') onText(JSON.parse(e.data)); else onFrame(e.data); };
  ws.onclose = () => {
    showError('The connection to tqx5903 scope is closed (stopped, or the access token is wrong). Retrying…');
    setTimeout(connect, 1500);
  };
}
setInterval(() => send({ op: 'ping' }), 10000);

function showError(text) { $('errorText').textContent = text; $('error').hidden = false; }
function hideError() { $('error').hidden = true; }
$('errorClose').onclick = hideError;
let noticeTimer = 0;
function notice(text) {
  $('notice').textContent = text; $('notice').hidden = false;
  clearTimeout(noticeTimer); noticeTimer = setTimeout(() => { $('notice').hidden = true; }, 4000);
}

function onText(m) {
  if (m.type === 'state') onState(m);
  else if (m.type === 'status') onStatus(m);
  else if (m.type === 'meas') onMeasurements(m.channels);
  else if (m.type === 'outputs') { outputs = m; drawOutputs(); }
  else if (m.type === 'error') showError(m.text);
  else if (m.type === 'notice') notice(m.text);
  else if (m.type === 'record') onRecord(m);
}

function onState(m) {
  server = m;
  controller = m.controller;
  $('card').textContent = m.card;
  $('realRate').textContent = `${eng(m.realScanRate, 'scans/s', 6)} per channel (${eng(m.realTotalRate, 'S/s', 6)} in all)`;
  $('role').textContent = controller ? 'this page controls the card' : 'another page controls the card; this one watches';
  for (const el of document.querySelectorAll('.control, .control *')) if ('disabled' in el) el.disabled = !controller;
  // The session in the address is applied once this page controls the card
  // (a reloaded page may watch for a moment, until its old self is gone);
  // until then the address is left as it came.
  if (controller && !hashApplied) {
    hashApplied = true;
    if (readHash()) { sendConfig(true); return; }
    send({ op: 'config', columns: columns() });
  }
  S.first = m.first; S.last = m.last; S.scanRate = m.scanRate; S.tdiv = m.secondsPerDiv; S.mode = m.mode;
  S.tch = m.triggerChannel; S.rising = m.rising; S.tmv = m.triggerMv; S.pre = Math.round(m.pre * 100);
  if (S.cch < S.first || S.cch > S.last) S.cch = S.first;
  $('runState').textContent = m.stopped ? 'stopped' : (m.acquiring ? 'running' : 'starting…');
  if (m.problem) showError(m.problem);
  if (!m.stopped) view = null;
  $('recording').hidden = !m.recording;
  if (m.hdf5 && !$('recFormat').querySelector('option[value=h5]')) {
    const o = document.createElement('option'); o.value = 'h5'; o.textContent = 'HDF5'; $('recFormat').append(o);
  }
  showControls();
  if (hashApplied) writeHash();
}

function onStatus(m) {
  $('overrun').hidden = !m.overrun;
  for (let i = 0; i < 16; i++) $('di' + i).classList.toggle('on', ((m.di >> i) & 1) === 1);
  (m.counters || []).forEach((v, i) => { $('cnt' + i).textContent = v === null ? '?' : String(v); });
  if (m.recordPath) $('recPath').textContent = `recording ${m.recordPath}: ${m.recordWords} words`;
}

function onRecord(m) {
  $('record').textContent = m.recording ? 'Stop recording' : 'Record';
  $('record').dataset.on = m.recording ? '1' : '';
  $('recording').hidden = !m.recording;
  $('recording').textContent = m.recording ? '● recording' : '';
  $('recPath').textContent = m.recording ? `recording ${m.path}` : `written: ${m.path} (${m.words} words)` +
    (m.error ? ` – ${m.error}` : '');
}

// ---- Controls -------------------------------------------------------------
function options(select, values, label) {
  select.innerHTML = '';
  for (const v of values) { const o = document.createElement('option'); o.value = v; o.textContent = label(v); select.append(o); }
}
// The channel lists are rebuilt only when the scanned range changes, so that
// a state message never closes a list the user has open.
let channelsListed = '';
function channelOptions() {
  const all = [...Array(16).keys()];
  if (!channelsListed) { options($('first'), all, (v) => v); options($('last'), all, (v) => v); }
  const key = S.first + '-' + S.last;
  if (key === channelsListed) return;
  channelsListed = key;
  const scanned = all.filter((c) => c >= S.first && c <= S.last);
  options($('trigCh'), scanned, (v) => 'ch ' + v); options($('cursorCh'), scanned, (v) => 'ch ' + v);
}
options($('timeDiv'), TIME_DIVS, (v) => eng(v, 's') + '/div');
options($('voltDiv'), VOLT_DIVS, (v) => eng(v, 'V') + '/div');
function nearest(list, v) { return list.reduce((a, b) => (Math.abs(Math.log(b / v)) < Math.abs(Math.log(a / v)) ? b : a)); }

function showControls() {
  channelOptions();
  // Acquisition fields being edited keep what the user typed until Apply.
  if (!acqEdited) { $('first').value = S.first; $('last').value = S.last; $('scanRate').value = S.scanRate; }
  $('timeDiv').value = nearest(TIME_DIVS, S.tdiv); $('voltDiv').value = nearest(VOLT_DIVS, S.vdiv);
  $('mode').value = S.mode; $('trigCh').value = S.tch; $('trigSlope').value = S.rising ? 'rising' : 'falling';
  if (document.activeElement !== $('trigLevel')) $('trigLevel').value = S.tmv;
  $('pre').value = S.pre; $('preValue').textContent = S.pre + ' %';
  $('cursors').checked = S.cursors; $('cursorCh').value = S.cch; $('aoUnit').value = S.unit;
  $('scales').textContent = `${eng(S.tdiv, 's')}/div, ${eng(S.vdiv, 'V')}/div`;
  drawOutputs();
}

function sendConfig(withScan) {
  const m = { op: 'config', secondsPerDiv: S.tdiv, mode: S.mode, triggerChannel: S.tch, rising: S.rising,
              triggerMv: Math.round(S.tmv), pre: S.pre / 100, columns: columns() };
  if (withScan) Object.assign(m, { first: S.first, last: S.last, scanRate: S.scanRate });
  send(m);
  writeHash();
}
function columns() { return Math.max(16, Math.min(4096, Math.round($('trace').clientWidth))); }

let acqEdited = false;
for (const id of ['first', 'last', 'scanRate']) $(id).addEventListener('input', () => { acqEdited = true; });
$('applyAcq').onclick = () => {
  acqEdited = false;
  S.first = +$('first').value; S.last = Math.max(S.first, +$('last').value); S.scanRate = +$('scanRate').value;
  sendConfig(true);
};
$('timeDiv').onchange = () => { S.tdiv = +$('timeDiv').value; view = null; sendConfig(false); };
$('voltDiv').onchange = () => { S.vdiv = +$('voltDiv').value; writeHash(); showControls(); redraw(); };
$('mode').onchange = () => { S.mode = $('mode').value; sendConfig(false); };
$('trigCh').onchange = () => { S.tch = +$('trigCh').value; sendConfig(false); };
$('trigSlope').onchange = () => { S.rising = $('trigSlope').value === 'rising'; sendConfig(false); };
$('trigLevel').onchange = () => { S.tmv = Math.max(-10000, Math.min(10000, +$('trigLevel').value)); sendConfig(false); };
$('pre').oninput = () => { S.pre = +$('pre').value; $('preValue').textContent = S.pre + ' %'; };
$('pre').onchange = () => { S.pre = +$('pre').value; sendConfig(false); };
$('run').onclick = () => { view = null; send({ op: 'run' }); };
$('stop').onclick = () => send({ op: 'stop' });
$('single').onclick = () => { view = null; S.mode = 'single'; send({ op: 'single' }); writeHash(); };
$('cursors').onchange = () => {
  S.cursors = $('cursors').checked;
  if (S.cursors && S.ca === null) { const [a, b] = axis(); S.ca = a + (b - a) * 0.3; S.cb = a + (b - a) * 0.7; }
  writeHash(); redraw();
};
$('cursorCh').onchange = () => { S.cch = +$('cursorCh').value; writeHash(); redraw(); };
$('aoUnit').onchange = () => { S.unit = $('aoUnit').value; writeHash(); drawOutputs(); };
$('loadSettings').onclick = () => { acqEdited = false; send({ op: 'settings', action: 'load' }); };
$('saveSettings').onclick = () => send({ op: 'settings', action: 'save' });
$('resetSettings').onclick = () => { acqEdited = false; send({ op: 'settings', action: 'reset' }); };
$('record').onclick = () => {
  if ($('record').dataset.on) send({ op: 'record', action: 'stop' });
  else send({ op: 'record', action: 'start', format: $('recFormat').value });
};

// Outputs and inputs: built once, then kept in step with what the server says.
for (let i = 0; i < 16; i++) {
  const b = document.createElement('button'); b.id = 'do' + i; b.textContent = 'DO' + i; b.className = 'control';
  b.onclick = () => send({ op: 'do', bits: outputs.do ^ (1 << i) });
  $('doRow').append(b);
}
for (let i = 0; i < 16; i++) {
  const l = document.createElement('span'); l.id = 'di' + i; l.className = 'lamp'; l.textContent = 'DI' + i;
  $('diRow').append(l);
}
const codeOf = (v) => Math.max(0, Math.min(4095, Math.round(v / VOLTS_PER_CODE + 2048)));
const voltsOf = (c) => (c - 2048) * VOLTS_PER_CODE;
let aoTimer = 0;
for (let i = 0; i < 8; i++) {
  const row = document.createElement('div'); row.className = 'ao control';
  row.innerHTML = `<span>AO${i}</span><input id="ao${i}" type="range" min="0" max="4095" value="2048">` +
                  `<input id="aoValue${i}" type="number" step="any"><button id="aoSet${i}">Set</button>`;
  $('aoRows').append(row);
  const slider = row.querySelector('#ao' + i), value = row.querySelector('#aoValue' + i);
  slider.oninput = () => {
    value.value = S.unit === 'V' ? voltsOf(+slider.value).toFixed(4) : slider.value;
    clearTimeout(aoTimer); aoTimer = setTimeout(() => send({ op: 'ao', ch: i, code: +slider.value }), 30);
  };
  const setValue = () => {
    // An emptied box sets nothing (it is not 0 V).
    if (value.value.trim() === '') return;
    const v = +value.value;
    if (!isFinite(v)) return;
    send({ op: 'ao', ch: i, code: S.unit === 'V' ? codeOf(v) : Math.max(0, Math.min(4095, Math.round(v))) });
  };
  value.onchange = setValue;
  row.querySelector('#aoSet' + i).onclick = setValue;
}
for (let i = 0; i < 3; i++) {
  const row = document.createElement('div'); row.className = 'cnt control';
  row.innerHTML = `<span>C${i}</span><b id="cnt${i}">0</b><input id="cntValue${i}" type="number" min="0" value="0">` +
                  `<button id="cntSet${i}">Set</button><button id="cntReset${i}">Reset</button>`;
  $('cntRows').append(row);
  row.querySelector('#cntSet' + i).onclick = () => send({ op: 'counter', idx: i, value: Math.max(0, Math.round(+row.querySelector('#cntValue' + i).value)) });
  row.querySelector('#cntReset' + i).onclick = () => send({ op: 'counter', idx: i, value: 0 });
}
function drawOutputs() {
  for (let i = 0; i < 16; i++) $('do' + i).classList.toggle('on', ((outputs.do >> i) & 1) === 1);
  for (let i = 0; i < 8; i++) {
    const code = outputs.ao[i] || 0;
    if (document.activeElement !== $('ao' + i)) $('ao' + i).value = code;
    if (document.activeElement !== $('aoValue' + i)) $('aoValue' + i).value = S.unit === 'V' ? voltsOf(code).toFixed(4) : code;
  }
  for (const el of document.querySelectorAll('.control, .control *')) if ('disabled' in el) el.disabled = !controller;
}

// ---- Measurements ---------------------------------------------------------
function onMeasurements(list) {
  const body = $('meas').tBodies[0];
  body.innerHTML = '';
  for (const m of list) {
    const tr = document.createElement('tr'); tr.id = 'meas' + m.ch;
    const cells = ['ch ' + m.ch, eng(m.min, 'V'), eng(m.max, 'V'), eng(m.mean, 'V'), eng(m.rms, 'V'), eng(m.max - m.min, 'V')];
    for (const c of cells) { const td = document.createElement('td'); td.textContent = c; tr.append(td); }
    if (m.freq !== null) {
      for (const c of [eng(m.freq, 'Hz', 6), eng(1 / m.freq, 's', 6)]) { const td = document.createElement('td'); td.textContent = c; tr.append(td); }
    } else {
      const td = document.createElement('td'); td.colSpan = 2; td.className = 'why'; td.textContent = '– ' + m.why; tr.append(td);
    }
    tr.style.color = COLORS[m.ch];
    body.append(tr);
  }
}

// ---- Frames ---------------------------------------------------------------
// Header (little-endian): u32 magic "TQXF", u32 number, u8 kind (0 live, 1 a
// view of a stopped trace), u8 mode, u8 flags (1 triggered, 2 samples, 4
// stopped), u8 channels, u8 first channel, 3 spare, u32 columns, 4 spare,
// f64 time of column 0 (s, 0 = trigger or newest), f64 seconds per column,
// f64 scan rate, u64 first scan, u64 scans; then per channel `columns`
// pairs of u16 codes (minimum, maximum; 0xFFFF,0 is a column with no data).
function readFrame(buf) {
  const d = new DataView(buf);
  if (d.getUint32(0, true) !== 0x46585154) return null;
  const f = { number: d.getUint32(4, true), kind: d.getUint8(8), mode: d.getUint8(9), flags: d.getUint8(10),
              channels: d.getUint8(11), first: d.getUint8(12), columns: d.getUint32(16, true),
              t0: d.getFloat64(24, true), dt: d.getFloat64(32, true), rate: d.getFloat64(40, true) };
  f.samples = (f.flags & 2) !== 0;
  f.data = new Uint16Array(buf, 64, f.channels * f.columns * 2);
  return f;
}
let frameTimes = [];
function onFrame(buf) {
  const f = readFrame(buf);
  if (!f) return;
  if (f.kind === 0 && view) return;  // a stopped trace being looked at keeps its view
  frame = f;
  if (f.kind === 0) {
    stats.frames++;
    $('frameCount').textContent = stats.frames;
    const now = performance.now();
    frameTimes.push(now);
    while (frameTimes.length && frameTimes[0] < now - 1000) frameTimes.shift();
  }
  redraw();
}
setInterval(() => {
  const now = performance.now();
  while (frameTimes.length && frameTimes[0] < now - 1000) frameTimes.shift();
  stats.fps = frameTimes.length; $('fps').textContent = stats.fps;
}, 250);

// The time axis: the screen, or the view of a stopped trace.
function axis() {
  if (view) return view;
  const span = DIVS_X * S.tdiv;
  if (S.mode === 'roll') return [-span, 0];
  return [-span * S.pre / 100, span * (1 - S.pre / 100)];
}

let pending = false;
function redraw() { if (!pending) { pending = true; requestAnimationFrame(draw); } }
function fit(canvas) {
  const r = window.devicePixelRatio || 1;
  const w = Math.round(canvas.clientWidth * r), h = Math.round(canvas.clientHeight * r);
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  return [w, h, r];
}
function draw() {
  pending = false;
  const t = performance.now();
  const c = $('trace'), g = c.getContext('2d');
  const [w, h, r] = fit(c);
  g.fillStyle = '#0b0f14'; g.fillRect(0, 0, w, h);
  g.strokeStyle = '#2a323e'; g.lineWidth = 1;
  g.beginPath();
  for (let i = 1; i < DIVS_X; i++) { const x = Math.round(i * w / DIVS_X) + 0.5; g.moveTo(x, 0); g.lineTo(x, h); }
  for (let i = 1; i < DIVS_Y; i++) { const y = Math.round(i * h / DIVS_Y) + 0.5; g.moveTo(0, y); g.lineTo(w, y); }
  g.stroke();
  const [a, b] = axis();
  const xOf = (time) => (time - a) / (b - a) * w;
  const yOf = (code) => h / 2 - ((code - 2048) * VOLTS_PER_CODE / S.vdiv) * (h / DIVS_Y);
  if (frame) {
    const n = frame.columns, off = frame.samples ? 0 : 0.5;
    g.lineWidth = Math.max(1, r);
    for (let ch = 0; ch < frame.channels; ch++) {
      const base = ch * n * 2, d = frame.data;
      g.strokeStyle = COLORS[frame.first + ch];
      g.beginPath();
      let open = false;
      for (let i = 0; i < n; i++) {
        const lo = d[base + 2 * i], hi = d[base + 2 * i + 1];
        if (lo > hi) { open = false; continue; }
        const x = xOf(frame.t0 + (i + off) * frame.dt);
        // Maximum first in every other column, so that the line runs along the extremes.
        const y1 = yOf(i & 1 ? hi : lo), y2 = yOf(i & 1 ? lo : hi);
        if (!open) { g.moveTo(x, y1); open = true; } else g.lineTo(x, y1);
        if (lo !== hi) g.lineTo(x, y2);
      }
      g.stroke();
    }
  }
  // The trigger: its level on its channel and, in triggered modes, its moment.
  if (S.mode !== 'roll') {
    g.strokeStyle = COLORS[S.tch]; g.setLineDash([6 * r, 4 * r]);
    const y = yOf(S.tmv / 1000 / VOLTS_PER_CODE + 2048);
    g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke(); g.setLineDash([]);
    const x = xOf(0);
    g.fillStyle = COLORS[S.tch];
    g.beginPath(); g.moveTo(x - 6 * r, 0); g.lineTo(x + 6 * r, 0); g.lineTo(x, 9 * r); g.fill();
  }
  drawOverlay();
  const ms = performance.now() - t;
  stats.drawMs = ms; stats.draws++; stats.drawTotal += ms; stats.maxDrawMs = Math.max(stats.maxDrawMs, ms);
}

// The value of channel `ch` at `time` in the frame drawn: the middle of its column.
function valueAt(ch, time) {
  if (!frame || ch < frame.first || ch >= frame.first + frame.channels) return null;
  const i = Math.floor((time - frame.t0) / frame.dt + (frame.samples ? 0.5 : 0));
  if (i < 0 || i >= frame.columns) return null;
  const base = (ch - frame.first) * frame.columns * 2;
  const lo = frame.data[base + 2 * i], hi = frame.data[base + 2 * i + 1];
  if (lo > hi) return null;
  return ((lo + hi) / 2 - 2048) * VOLTS_PER_CODE;
}

function drawOverlay() {
  const c = $('overlay'), g = c.getContext('2d');
  const [w, h, r] = fit(c);
  g.clearRect(0, 0, w, h);
  if (!S.cursors || S.ca === null) { $('cursorReadout').textContent = ''; return; }
  const [a, b] = axis();
  g.font = `${11 * r}px system-ui`;
  for (const [name, time] of [['A', S.ca], ['B', S.cb]]) {
    const x = (time - a) / (b - a) * w;
    g.strokeStyle = '#ffffff'; g.setLineDash([3 * r, 3 * r]);
    g.beginPath(); g.moveTo(x, 0); g.lineTo(x, h); g.stroke(); g.setLineDash([]);
    g.fillStyle = '#ffffff'; g.fillText(name, x + 3 * r, 12 * r);
  }
  const dt = S.cb - S.ca, va = valueAt(S.cch, S.ca), vb = valueAt(S.cch, S.cb);
  $('cursorReadout').textContent = `ΔT ${eng(dt, 's')}   1/ΔT ${dt ? eng(1 / Math.abs(dt), 'Hz') : '–'}   ` +
    `ch ${S.cch}: A ${eng(va, 'V')}, B ${eng(vb, 'V')}, ΔV ${va !== null && vb !== null ? eng(vb - va, 'V') : '–'}`;
}

// ---- Pointer: hover readout, cursors, zoom and pan on a stopped trace ------
const overlay = $('overlay');
function pointer(e) {
  const rect = overlay.getBoundingClientRect();
  const [a, b] = axis();
  const fx = (e.clientX - rect.left) / rect.width, fy = (e.clientY - rect.top) / rect.height;
  return { time: a + fx * (b - a), volts: (0.5 - fy) * DIVS_Y * S.vdiv, fx };
}
let drag = null;
overlay.addEventListener('mousemove', (e) => {
  const p = pointer(e);
  $('hover').textContent = `t ${eng(p.time, 's')}, ${eng(p.volts, 'V')}`;
  if (!drag) return;
  if (drag.cursor) { S[drag.cursor] = p.time; drawOverlay(); return; }
  if (view) {
    const shift = drag.time - p.time;
    view = [view[0] + shift, view[1] + shift];
    requestView(); redraw();
  }
});
overlay.addEventListener('mousedown', (e) => {
  const p = pointer(e);
  const [a, b] = axis();
  const near = (t) => Math.abs((t - p.time) / (b - a)) < 0.01;
  if (S.cursors && near(S.ca)) drag = { cursor: 'ca' };
  else if (S.cursors && near(S.cb)) drag = { cursor: 'cb' };
  else drag = { time: p.time };
});
window.addEventListener('mouseup', () => { if (drag && drag.cursor) writeHash(); drag = null; });
overlay.addEventListener('wheel', (e) => {
  if (!server || !server.stopped) return;
  e.preventDefault();
  const p = pointer(e);
  const [a, b] = axis();
  const k = e.deltaY < 0 ? 0.8 : 1.25;
  view = [p.time - (p.time - a) * k, p.time + (b - p.time) * k];
  requestView(); redraw();
}, { passive: false });
let viewTimer = 0;
function requestView() {
  clearTimeout(viewTimer);
  viewTimer = setTimeout(() => { if (view) send({ op: 'view', from: view[0], to: view[1], columns: columns() }); }, 30);
}
window.scopeZoom = (from, to) => { view = [from, to]; requestView(); redraw(); };

// ---- Export ---------------------------------------------------------------
function save(href, name) { const l = $('download'); l.href = href; l.download = name; l.click(); }
$('exportPng').onclick = () => {
  const c = document.createElement('canvas'); c.width = $('trace').width; c.height = $('trace').height;
  const g = c.getContext('2d'); g.drawImage($('trace'), 0, 0); g.drawImage($('overlay'), 0, 0);
  save(c.toDataURL('image/png'), 'scope.png');
};
$('exportCsv').onclick = () => {
  const go = () => {
    const [a, b] = axis();
    save(`/export/samples.csv?token=${encodeURIComponent(token)}&from=${a}&to=${b}`, 'scope-samples.csv');
  };
  if (server && server.stopped) go();
  else { send({ op: 'stop' }); setTimeout(go, 300); }
};

// For automation (and the tests): the frame drawn, values in it, commands.
window.scopeFrame = () => frame && { first: frame.first, channels: frame.channels, mode: frame.mode,
                                     samples: frame.samples, columns: frame.columns, number: frame.number,
                                     t0: frame.t0, dt: frame.dt, rate: frame.rate };
window.scopeValueAt = valueAt;
window.scopeFrameMax = (ch) => {
  if (!frame || ch < frame.first || ch >= frame.first + frame.channels) return null;
  const base = (ch - frame.first) * frame.columns * 2;
  let hi = -1;
  for (let i = 0; i < frame.columns; i++) if (frame.data[base + 2 * i] <= frame.data[base + 2 * i + 1]) hi = Math.max(hi, frame.data[base + 2 * i + 1]);
  return hi < 0 ? null : (hi - 2048) * VOLTS_PER_CODE;
};
window.scopeSend = send;
window.scopeFrameData = () => frame;
window.scopeDraw = () => { draw(); return stats.drawMs; };
window.scopeOutputs = () => outputs;

window.addEventListener('resize', () => { redraw(); if (controller) sendConfig(false); });
readHash();
showControls();
connect();
})();

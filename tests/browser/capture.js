'use strict';
// Loads a page in headless Chromium, waits until the server-push stream
// behind the page's <img> has been received completely, lets the browser
// paint, and saves a PNG screenshot.
//
//   node capture.js --chromium PATH --url URL --stream-path /x.cgi \
//        --body-bytes N --profile DIR --screenshot OUT.png \
//        [--pid-file FILE] [--window WxH] [--guard-seconds S]
//
// Chromium is driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands on fd 3, replies on fd 4, each JSON
// message ended by a NUL byte), so no port is opened for it.
//
// When is the stream over? Chromium reports Network.loadingFinished for a
// multipart image already when its first part is complete, and again when
// the response ends. So the driver counts the body bytes it receives for
// the stream request and waits for the loadingFinished that comes once all
// --body-bytes have arrived. Then it takes screenshots until two in a row
// are identical, i.e. the last part has been decoded and painted.
//
// Exit status: 0 with the screenshot written; 1 on any failure, with the
// reason on stderr. Chromium is killed (its whole process group) on every
// way out, including the guard timeout.

const { spawn } = require('child_process');
const fs = require('fs');

function parseArgs(argv) {
  const opts = { window: '480x360', guardSeconds: 120 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '').replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    if (i + 1 >= argv.length) throw new Error(`missing value for ${argv[i]}`);
    opts[key] = argv[i + 1];
  }
  for (const k of ['chromium', 'url', 'streamPath', 'bodyBytes', 'profile', 'screenshot']) {
    if (!opts[k]) throw new Error(`--${k.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())} is required`);
  }
  opts.bodyBytes = Number(opts.bodyBytes);
  opts.guardSeconds = Number(opts.guardSeconds);
  return opts;
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  console.error(`capture.js: ${e.message}`);
  process.exit(1);
}

const args = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  `--user-data-dir=${opts.profile}`,
  '--remote-debugging-pipe',
  '--hide-scrollbars',
  '--force-device-scale-factor=1',
  `--window-size=${opts.window.replace('x', ',')}`,
];
// Chromium refuses to start its sandbox as root; anywhere else it keeps it.
if (process.geteuid() === 0) args.push('--no-sandbox');
args.push('about:blank');

// detached: Chromium leads its own process group, so that killing the group
// takes its helper processes along.
const chrome = spawn(opts.chromium, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true });
if (opts.pidFile && chrome.pid) fs.writeFileSync(opts.pidFile, `${chrome.pid}\n`);
let chromeLog = '';
chrome.stderr.on('data', (d) => {
  chromeLog = (chromeLog + d.toString()).slice(-4000);
});

let finished = false;
function killChrome() {
  if (chrome.exitCode !== null || chrome.signalCode !== null) return;
  try {
    process.kill(-chrome.pid, 'SIGKILL');
  } catch (_) {
    try { chrome.kill('SIGKILL'); } catch (_) { /* already gone */ }
  }
}
function fail(message) {
  if (finished) return;
  finished = true;
  console.error(`capture.js: ${message}`);
  if (chromeLog) console.error(`capture.js: last lines from chromium:\n${chromeLog}`);
  killChrome();
  process.exit(1);
}
process.on('exit', killChrome);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => fail(`stopped by ${sig}`));

let received = 0;  // body bytes of the stream request so far
const guard = setTimeout(() => fail(`gave up after ${opts.guardSeconds} s (hang guard), `
  + `${received} of ${opts.bodyBytes} stream body bytes received`), opts.guardSeconds * 1000);
chrome.on('error', (e) => fail(`cannot start ${opts.chromium}: ${e.message}`));
chrome.on('exit', (code, signal) => {
  if (!finished) fail(`chromium ended early (status ${code}, signal ${signal})`);
});

// ---- the protocol
const toChrome = chrome.stdio[3];
const fromChrome = chrome.stdio[4];
let nextId = 1;
const pending = new Map();
const listeners = [];
let inbox = Buffer.alloc(0);
fromChrome.on('data', (data) => {
  inbox = Buffer.concat([inbox, data]);
  let end;
  while ((end = inbox.indexOf(0)) >= 0) {
    const msg = JSON.parse(inbox.subarray(0, end).toString('utf8'));
    inbox = inbox.subarray(end + 1);
    if (msg.id !== undefined && pending.has(msg.id)) {
      const { resolve, reject, method } = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error) reject(new Error(`${method}: ${JSON.stringify(msg.error)}`));
      else resolve(msg.result);
    } else if (msg.method) {
      for (const listener of listeners) listener(msg);
    }
  }
});
toChrome.on('error', (e) => fail(`pipe to chromium: ${e.message}`));

function send(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  toChrome.write(JSON.stringify(message) + '\0');
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject, method }));
}

async function main() {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });

  // Follow the stream request: its id, its body bytes, its loadingFinished.
  let streamId = null;
  let status = null;
  const streamDone = new Promise((resolve, reject) => {
    listeners.push((m) => {
      if (m.sessionId !== sessionId) return;
      const p = m.params;
      if (m.method === 'Network.requestWillBeSent' && streamId === null && new URL(p.request.url).pathname === opts.streamPath) {
        streamId = p.requestId;
      } else if (p && p.requestId !== streamId) {
        return;
      } else if (m.method === 'Network.responseReceived') {
        status = p.response.status;
        console.log(`stream response: HTTP ${status}, ${p.response.headers['Content-Type'] || p.response.headers['content-type'] || p.response.mimeType}`);
      } else if (m.method === 'Network.dataReceived') {
        received += p.dataLength;
        if (received > opts.bodyBytes) reject(new Error(`received ${received} body bytes, more than the ${opts.bodyBytes} expected`));
      } else if (m.method === 'Network.loadingFailed') {
        reject(new Error(`stream request failed: ${p.errorText} after ${received} of ${opts.bodyBytes} bytes`));
      } else if (m.method === 'Network.loadingFinished' && received === opts.bodyBytes) {
        resolve();
      }
    });
  });

  await send('Network.enable', {}, sessionId);
  await send('Page.enable', {}, sessionId);
  // The window size is only a hint in headless mode; fix the viewport.
  const [viewWidth, viewHeight] = opts.window.split('x').map(Number);
  await send('Emulation.setDeviceMetricsOverride',
    { width: viewWidth, height: viewHeight, deviceScaleFactor: 1, mobile: false }, sessionId);
  const nav = await send('Page.navigate', { url: opts.url }, sessionId);
  if (nav.errorText) throw new Error(`cannot load ${opts.url}: ${nav.errorText}`);
  await streamDone;
  console.log(`stream complete: ${received} body bytes received`);

  // The Network events of a page's subresource come from the renderer as
  // the bytes reach it, so the last part is in the image by now; a capture
  // composites a fresh frame. To be safe against a late repaint all the
  // same, capture (two animation frames apart) until two in a row agree.
  let previous = null;
  for (let attempt = 1; ; attempt++) {
    await send('Runtime.evaluate', {
      expression: 'new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))',
      awaitPromise: true,
    }, sessionId);
    const shot = await send('Page.captureScreenshot', { format: 'png' }, sessionId);
    if (previous !== null && shot.data === previous) {
      fs.writeFileSync(opts.screenshot, Buffer.from(shot.data, 'base64'));
      console.log(`screenshot saved after ${attempt} captures: ${opts.screenshot}`);
      break;
    }
    previous = shot.data;
    if (attempt >= 100) throw new Error('the picture never settled over 100 captures');
  }

  finished = true;
  clearTimeout(guard);
  await Promise.race([send('Browser.close'), new Promise((r) => setTimeout(r, 5000))]).catch(() => {});
  killChrome();
  process.exit(0);
}

main().catch((e) => fail(e.message));

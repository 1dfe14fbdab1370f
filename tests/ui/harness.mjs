// Test harness for the launcher page: serves ui/ on loopback, drives Debian's
// Chromium through playwright-core and replaces the native bridge with a fake
// that records every command call and lets the test answer it or emit events.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// The build writes the project version into index.html; so does this server.
const PROJECT_VERSION = fs
  .readFileSync(path.join(UI_DIR, '../CMakeLists.txt'), 'utf8')
  .match(/project\(torvane_launcher VERSION ([0-9.]+)/)[1];
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Any path other than the page's own files answers index.html, as the
// program's resource scheme does.
function startServer() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '');
    const file = ['index.html', 'app.js', 'style.css'].includes(name) ? name : 'index.html';
    let body = fs.readFileSync(path.join(UI_DIR, file));
    if (file === 'index.html') body = body.toString('utf8').replaceAll('@PROJECT_VERSION@', PROJECT_VERSION);
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)], 'Cache-Control': 'no-store' });
    res.end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Runs in the page before its own script, with its options in the query
// string. `opts.shape` picks how the bridge looks; `opts.auto` maps a command
// to {value} or {error} answered at once, every other command stays pending
// until the test answers it.
function installFakeBridge() {
  const raw = new URLSearchParams(location.search).get('fake');
  if (!raw) return;
  const opts = JSON.parse(raw);
  if (opts.shape === 'absent') return;
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  // `answering`: answers the fake has promised itself and not yet given.
  const fake = { calls: [], pending: [], listeners: {}, auto: opts.auto, windowOps: [], answering: 0 };
  window.__fake = fake;

  function invoke(cmd, args) {
    fake.calls.push({ cmd, args: copy(args) });
    return new Promise((resolve, reject) => {
      const auto = fake.auto[cmd];
      const later = (give) => {
        fake.answering++;
        setTimeout(() => {
          fake.answering--;
          give();
        }, 0);
      };
      if (auto && 'value' in auto) later(() => resolve(copy(auto.value)));
      else if (auto && 'error' in auto) later(() => reject(auto.error));
      else fake.pending.push({ cmd, resolve, reject });
    });
  }
  function listen(name, handler) {
    (fake.listeners[name] = fake.listeners[name] || []).push(handler);
    return Promise.resolve(() => {
      fake.listeners[name] = fake.listeners[name].filter((h) => h !== handler);
    });
  }
  fake.emit = (name, payload) => {
    for (const h of fake.listeners[name] || []) h({ event: name, payload: copy(payload) });
  };
  fake.answer = (cmd, outcome) => {
    const i = fake.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error('no pending call of ' + cmd);
    const [p] = fake.pending.splice(i, 1);
    if ('error' in outcome) p.reject(outcome.error);
    else p.resolve(copy(outcome.value));
  };
  const win = {
    minimize: () => fake.windowOps.push('minimize'),
    close: () => fake.windowOps.push('close'),
    startDragging: () => fake.windowOps.push('startDragging'),
  };

  if (opts.shape === 'empty') window.torvane = {};
  else if (opts.shape === 'no-listen') window.torvane = { core: { invoke }, window: win };
  else if (opts.shape === 'flat') window.torvane = { invoke, listen, window: win };
  else window.torvane = { core: { invoke }, event: { listen }, window: win };
}

export const GAME_STATE_OK = {
  installed: true,
  needs_update: false,
  running: false,
  installed_version: '1.3',
  latest: '1.3',
  name: 'Torvane',
};

export const CATALOGUE = [
  { id: 'vexo', name: 'Vexo', sub: 'Monde refondu · moddé', kind: 'minecraft', address: 'vexo.example.test', port: 25565, emoji: '🚀', manifest: '' },
  { id: 'mirel', name: 'Mirel', sub: 'Survie', kind: 'minecraft', address: 'mirel.example.test', port: 0, emoji: '🌍', manifest: '' },
  { id: 'quillo', name: 'Quillo', sub: 'Gestion Torvane · app', kind: 'app', address: '', port: 0, emoji: '🪐', manifest: 'https://content.example.test/mods/torvane-quillo.json' },
];

export function defaultAuto() {
  return {
    get_config: { value: { ram_mb: 4096, java_path: null, server: 'vexo' } },
    set_config: { value: null },
    get_servers: { value: CATALOGUE },
    silent_login: { value: { name: 'Steve', uuid: '0f3e' } },
    game_state: { value: GAME_STATE_OK },
    app_state: { value: { ...GAME_STATE_OK, installed_version: '2.0.0', latest: '2.0.0', name: 'Quillo' } },
    logout: { value: null },
  };
}

// One browser and one file server per test file, both stopped when the file's
// tests end, whether they passed or not.
export function useBrowser() {
  const env = { server: null, browserServer: null, browser: null, tmp: null, context: null, page: null, pageErrors: [] };

  before(async () => {
    env.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-ui-'));
    env.server = await startServer();
    env.browserServer = await chromium.launchServer({
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      host: '127.0.0.1',
      port: 0,
      env: {
        ...process.env,
        HOME: env.tmp,
        XDG_CONFIG_HOME: path.join(env.tmp, 'config'),
        XDG_CACHE_HOME: path.join(env.tmp, 'cache'),
        XDG_DATA_HOME: path.join(env.tmp, 'data'),
      },
    });
    const pid = env.browserServer.process().pid;
    process.once('exit', () => {
      try { process.kill(pid, 'SIGKILL'); } catch (_) { /* already gone */ }
    });
    env.browser = await chromium.connect(env.browserServer.wsEndpoint());
  });

  after(async () => {
    if (env.browser) await env.browser.close().catch(() => {});
    if (env.browserServer) {
      const proc = env.browserServer.process();
      await env.browserServer.close().catch(() => {});
      if (proc.exitCode === null && proc.signalCode === null) {
        try { process.kill(proc.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
      }
    }
    if (env.server) {
      env.server.closeAllConnections();
      await new Promise((resolve) => env.server.close(resolve));
    }
    if (env.tmp) fs.rmSync(env.tmp, { recursive: true, force: true });
  });

  // Opens the page with a fresh fake bridge; `auto` entries override the
  // defaults (an entry set to undefined makes that command wait for the test).
  // One tab is reused: each open is a new navigation, so nothing of the
  // previous page survives.
  async function open({ auto = {}, shape = 'nested', viewport = { width: 1000, height: 640 } } = {}) {
    const merged = { ...defaultAuto(), ...auto };
    for (const k of Object.keys(merged)) if (merged[k] === undefined) delete merged[k];
    if (!env.page) {
      env.context = await env.browser.newContext();
      env.page = await env.context.newPage();
      env.page.on('pageerror', (e) => env.pageErrors.push(e.message));
      await env.page.addInitScript(installFakeBridge);
    }
    env.pageErrors.length = 0;
    await env.page.setViewportSize(viewport);
    const port = env.server.address().port;
    const query = encodeURIComponent(JSON.stringify({ shape, auto: merged }));
    await env.page.goto(`http://127.0.0.1:${port}/?fake=${query}`);
    return new PageDriver(env.page, env.pageErrors);
  }

  return { open };
}

export class PageDriver {
  constructor(page, pageErrors) {
    this.page = page;
    this.pageErrors = pageErrors;
  }

  // Leaves the page so that nothing of it runs on into the next test.
  async close() {
    await this.page.goto('about:blank');
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
  }

  answer(cmd, outcome) {
    return this.page.evaluate(([c, o]) => window.__fake.answer(c, o), [cmd, outcome]);
  }

  setAuto(cmd, outcome) {
    return this.page.evaluate(([c, o]) => {
      if (o === null) delete window.__fake.auto[c];
      else window.__fake.auto[c] = o;
    }, [cmd, outcome]);
  }

  emit(name, payload) {
    return this.page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
  }

  // Waits until a call of `cmd` is pending (or has been made `count` times).
  async waitForCall(cmd, count = 1) {
    await this.page.waitForFunction(
      ([c, n]) => window.__fake.calls.filter((x) => x.cmd === c).length >= n,
      [cmd, count],
      { timeout: 5000 },
    );
    const all = await this.calls(cmd);
    return all[count - 1];
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  async waitText(id, expected) {
    try {
      await this.page.waitForFunction(
        ([i, t]) => document.getElementById(i).textContent === t,
        [id, expected],
        { timeout: 5000 },
      );
    } catch (_) {
      assert.equal(await this.text(id), expected, `#${id} text`);
    }
  }

  visible(id) {
    return this.page.isVisible('#' + id);
  }

  fillWidth() {
    return this.page.evaluate(() => document.getElementById('progFill').style.width);
  }

  button() {
    return this.page.evaluate(() => {
      const b = document.getElementById('playBtn');
      return { text: b.textContent, disabled: b.disabled, busy: b.classList.contains('busy') };
    });
  }

  // Waits until the main button shows `text`, then returns its whole state.
  async waitButton(text) {
    await this.waitText('playBtn', text);
    return this.button();
  }

  clickCard(id) {
    return this.page.click(`.server-card[data-id="${id}"]`);
  }

  selectedCards() {
    return this.page.evaluate(() => [...document.querySelectorAll('.server-card.sel')].map((c) => c.dataset.id));
  }

  // Waits until every command the fake answers by itself has been answered and
  // the page has handled the answer. The page goes on from an answer in
  // microtasks, which run before the next task, so once no answer is owed the
  // page does nothing more until the test acts (or answers a pending call).
  // Events and clicks are handled before emit() and click() return.
  settle() {
    return this.page.waitForFunction(() => window.__fake.answering === 0, null, { timeout: 5000 });
  }
}

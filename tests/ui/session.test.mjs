// Start-up, the bridge lookup, sign-in and sign-out, settings, window buttons
// and the global error report.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useBrowser } from './harness.mjs';

const { open } = useBrowser();

test('without a usable bridge the sign-in view says why', async () => {
  const cases = [
    ['absent', "API du lanceur introuvable : l'objet window.torvane est absent."],
    ['empty', "API du lanceur introuvable : l'objet window.torvane est présent mais sans invoke ni listen."],
    ['no-listen', "API du lanceur introuvable : l'objet window.torvane est présent mais sans listen."],
  ];
  for (const [shape, message] of cases) {
    const p = await open({ shape });
    try {
      await p.waitText('loginErr', message);
      assert.equal(await p.visible('loginErr'), true, shape);
      assert.equal(await p.visible('loginView'), true, shape);
      assert.equal(await p.visible('mainView'), false, shape);
      assert.deepEqual(p.pageErrors, [], shape);
    } finally {
      await p.close();
    }
  }
});

test('a bridge with invoke and listen on the object itself works', async () => {
  const p = await open({ shape: 'flat' });
  try {
    await p.waitButton('JOUER');
    assert.equal(await p.visible('mainView'), true);
    assert.equal(await p.text('accName'), 'Steve');
    await p.emit('progress', { done: 1, total: 2, label: 'Assets…', phase: 'install' });
    assert.equal(await p.fillWidth(), '50%');
    await p.page.click('#winMin');
    await p.page.click('#winClose');
    assert.deepEqual(await p.page.evaluate(() => window.__fake.windowOps), ['minimize', 'close']);
  } finally {
    await p.close();
  }
});

test('sign-in: failure text, success to the main view, sign-out back', async () => {
  const p = await open({ auto: { silent_login: { value: null } } });
  try {
    await p.waitForCall('silent_login');
    await p.settle();
    assert.equal(await p.visible('loginView'), true);
    assert.equal(await p.visible('mainView'), false);
    assert.equal(await p.visible('account'), false);

    await p.page.click('#loginBtn');
    assert.equal(await p.visible('loginStatus'), true);
    assert.equal(await p.page.isDisabled('#loginBtn'), true);
    await p.waitForCall('microsoft_login');
    await p.answer('microsoft_login', { error: 'Connexion annulée.' });
    await p.waitText('loginErr', 'Connexion annulée.');
    assert.equal(await p.visible('loginErr'), true);
    assert.equal(await p.visible('loginStatus'), false);
    assert.equal(await p.page.isDisabled('#loginBtn'), false);

    await p.page.click('#loginBtn');
    assert.equal(await p.visible('loginErr'), false);
    await p.waitForCall('microsoft_login', 2);
    await p.answer('microsoft_login', { value: { name: 'Alex', uuid: 'a1' } });
    await p.waitButton('JOUER');
    assert.equal(await p.visible('mainView'), true);
    assert.equal(await p.visible('loginView'), false);
    assert.equal(await p.text('accName'), 'Alex');
    assert.equal(await p.visible('account'), true);

    await p.page.click('#logoutBtn');
    await p.waitForCall('logout');
    await p.page.waitForSelector('#loginView', { state: 'visible' });
    assert.equal(await p.visible('mainView'), false);
    assert.equal(await p.visible('account'), false);
  } finally {
    await p.close();
  }
});

test('a failed sign-out is reported in the sign-in view', async () => {
  const p = await open({ auto: { logout: { error: 'bridge closed' } } });
  try {
    await p.waitButton('JOUER');
    await p.page.click('#logoutBtn');
    await p.waitText('loginErr', 'Promesse: bridge closed');
    assert.equal(await p.visible('loginErr'), true);
  } finally {
    await p.close();
  }
});

test('uncaught script errors and rejections are reported', async () => {
  const p = await open({ auto: { silent_login: { value: null } } });
  try {
    await p.waitForCall('silent_login');
    await p.page.evaluate(() => { setTimeout(() => { throw new Error('boum'); }, 0); });
    await p.waitText('loginErr', 'JS: Uncaught Error: boum');
    await p.page.evaluate(() => { Promise.reject(new Error('rejetée')); });
    await p.waitText('loginErr', 'Promesse: rejetée');
    await p.page.evaluate(() => { Promise.reject('texte seul'); });
    await p.waitText('loginErr', 'Promesse: texte seul');
  } finally {
    await p.close();
  }
});

test('settings: shown from the saved values, trimmed Java path, blank saved as null', async () => {
  const p = await open({ auto: { get_config: { value: { ram_mb: 6144, java_path: '/opt/jdk/bin/java', server: 'vexo' } } } });
  try {
    await p.waitButton('JOUER');
    await p.page.click('#settingsBtn');
    assert.equal(await p.visible('settingsPanel'), true);
    assert.equal(await p.text('ramVal'), '6144');
    assert.equal(await p.page.inputValue('#javaPath'), '/opt/jdk/bin/java');

    // Closing drops the edits without saving.
    await p.page.fill('#ramSlider', '2048');
    assert.equal(await p.text('ramVal'), '2048');
    await p.page.click('#closeSettings');
    assert.equal(await p.visible('settingsPanel'), false);
    assert.deepEqual(await p.calls('set_config'), []);

    const cases = [
      ['8192', '  /usr/lib/jvm/bin/java \t', { ramMb: 8192, server: 'vexo', javaPath: '/usr/lib/jvm/bin/java' }],
      ['16384', '', { ramMb: 16384, server: 'vexo', javaPath: null }],
      ['2048', '   ', { ramMb: 2048, server: 'vexo', javaPath: null }],
    ];
    for (const [ram, javaPath, expected] of cases) {
      const before = (await p.calls('set_config')).length;
      await p.page.click('#settingsBtn');
      await p.page.fill('#ramSlider', ram);
      assert.equal(await p.text('ramVal'), ram);
      await p.page.fill('#javaPath', javaPath);
      await p.page.click('#saveSettings');
      const call = await p.waitForCall('set_config', before + 1);
      assert.deepEqual(call.args, expected, JSON.stringify(javaPath));
      assert.equal(await p.visible('settingsPanel'), false);
    }
  } finally {
    await p.close();
  }
});

test('layout screenshot of the sign-in view', async () => {
  const p = await open({ auto: { silent_login: { value: null } } });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-shot-'));
  try {
    await p.waitForCall('silent_login');
    await p.settle();
    const file = path.join(dir, 'signin.png');
    await p.page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 0);
    const look = await p.page.evaluate(() => {
      const card = document.querySelector('.login-card').getBoundingClientRect();
      return {
        bg: getComputedStyle(document.body).backgroundColor,
        cardWidth: card.width,
        centred: Math.abs(card.left + card.width / 2 - window.innerWidth / 2) < 2,
        scrolls: document.documentElement.scrollHeight > window.innerHeight,
      };
    });
    assert.deepEqual(look, { bg: 'rgb(10, 13, 42)', cardWidth: 460, centred: true, scrolls: false });
    if (process.env.TORVANE_KEEP_SHOTS) console.log('screenshot:', file);
  } finally {
    await p.close();
    if (!process.env.TORVANE_KEEP_SHOTS) fs.rmSync(dir, { recursive: true, force: true });
  }
});

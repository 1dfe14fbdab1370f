// The main button's play path, busy and running entries, and the start and
// exit events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CATALOGUE, GAME_STATE_OK, useBrowser } from './harness.mjs';

const { open } = useBrowser();

const server = (id) => ({ get_config: { value: { ram_mb: 4096, java_path: null, server: id } } });

test('play sends the entry\'s address and port (0 becomes 25565) and shows the game running', async () => {
  for (const [id, port] of [['vexo', 25565], ['mirel', 25565]]) {
    const p = await open({ auto: server(id) });
    try {
      await p.waitButton('JOUER');
      await p.page.click('#playBtn');
      const call = await p.waitForCall('play');
      const entry = CATALOGUE.find((e) => e.id === id);
      assert.deepEqual(call.args, { id, address: entry.address, port });

      await p.answer('play', { value: 4242 });
      assert.deepEqual(await p.waitButton('EN JEU'), { text: 'EN JEU', disabled: true, busy: true });
      assert.equal(await p.text('progLabel'), 'Jeu lancé — bon jeu !');
      assert.equal(await p.fillWidth(), '100%');

      // A running entry's button does nothing, even if clicked by script.
      await p.page.evaluate(() => document.getElementById('playBtn').click());
      await p.page.click('#playBtn', { force: true });
      await p.settle();
      assert.equal((await p.calls('play')).length, 1);
    } finally {
      await p.close();
    }
  }
});

test('a rejected play shows the error, empties the bar and re-asks the state', async () => {
  const p = await open({ auto: server('vexo') });
  try {
    await p.waitButton('JOUER');
    await p.emit('progress', { done: 5, total: 10, label: 'Mods…', phase: 'mods' });
    await p.page.click('#playBtn');
    await p.waitForCall('play');
    await p.answer('play', { error: 'Ce serveur est déjà lancé.' });
    await p.waitText('progLabel', 'Erreur : Ce serveur est déjà lancé.');
    assert.equal(await p.fillWidth(), '0%');
    await p.waitForCall('game_state', 2);
    assert.deepEqual(await p.waitButton('JOUER'), { text: 'JOUER', disabled: false, busy: false });
  } finally {
    await p.close();
  }
});

test('an app can be opened while a game runs, and exits only touch their own entry', async () => {
  const p = await open({ auto: server('vexo') });
  try {
    await p.waitButton('JOUER');
    await p.page.click('#playBtn');
    await p.waitForCall('play');
    // The start event may come before the command answers.
    await p.emit('game-started', { id: 'vexo', pid: 11 });
    await p.waitButton('EN JEU');
    await p.answer('play', { value: 11 });
    await p.waitText('progLabel', 'Jeu lancé — bon jeu !');

    await p.clickCard('quillo');
    await p.waitButton('OUVRIR');
    await p.page.click('#playBtn');
    assert.equal((await p.button()).text, 'LANCEMENT…');
    const call = await p.waitForCall('app_play');
    assert.deepEqual(call.args, { id: 'quillo', manifest: CATALOGUE[2].manifest });
    await p.answer('app_play', { value: 12 });
    await p.waitText('progLabel', 'Quillo lancé !');
    await p.waitButton('OUVERT');

    // The game (not selected) exits: only the sets change.
    await p.emit('progress', { done: 1, total: 4, label: 'Quillo…', phase: 'app' });
    await p.emit('game-exited', { id: 'vexo' });
    await p.emit('game-exited', {}); // no id: ignored
    await p.settle();
    assert.equal(await p.text('progLabel'), 'Quillo…');
    assert.equal(await p.fillWidth(), '25%');
    assert.equal((await p.button()).text, 'OUVERT');

    // Back on the game with its state unavailable: the button comes from the sets alone.
    await p.setAuto('game_state', { error: 'hors ligne' });
    await p.clickCard('vexo');
    assert.deepEqual(await p.waitButton('JOUER'), { text: 'JOUER', disabled: false, busy: false });

    // The app (not selected) exits, then gets selected again.
    await p.emit('app-exited', { id: 'quillo' });
    await p.setAuto('app_state', { error: 'hors ligne' });
    await p.clickCard('quillo');
    await p.waitButton('OUVRIR');

    // An exit of the selected entry resets the line and asks the state again.
    await p.emit('app-started', { id: 'quillo', pid: 13 });
    await p.waitButton('OUVERT');
    const before = (await p.calls('app_state')).length;
    await p.emit('app-exited', { id: 'quillo' });
    await p.waitText('progLabel', 'Prêt');
    assert.equal(await p.fillWidth(), '0%');
    await p.waitForCall('app_state', before + 1);
    await p.waitButton('OUVRIR');
  } finally {
    await p.close();
  }
});

test('a busy entry keeps its label when selected again, and an exit before the answer does not stick', async () => {
  const p = await open({ auto: { ...server('vexo'), game_state: { value: { installed: false, needs_update: false, running: false, installed_version: null, latest: '1.3', name: 'Torvane' } } } });
  try {
    await p.waitButton('INSTALLER');
    await p.page.click('#playBtn');
    await p.waitForCall('play');
    await p.clickCard('quillo');
    await p.waitButton('OUVRIR');
    await p.clickCard('vexo');
    await p.waitForCall('game_state', 2);
    await p.settle();
    assert.deepEqual(await p.button(), { text: 'INSTALLATION…', disabled: true, busy: true });

    // The game starts and quits at once; its exit arrives before play's answer.
    await p.emit('game-started', { id: 'vexo', pid: 7 });
    await p.emit('game-exited', { id: 'vexo' });
    await p.setAuto('game_state', { value: { installed: true, needs_update: false, running: false, installed_version: '1.3', latest: '1.3', name: 'Torvane' } });
    await p.answer('play', { value: 7 });
    assert.deepEqual(await p.waitButton('JOUER'), { text: 'JOUER', disabled: false, busy: false });
    assert.equal(await p.text('progLabel'), 'Prêt à jouer');
  } finally {
    await p.close();
  }
});

test('after a card switch the button waits, disabled, for the new entry\'s state; a late answer for another entry is ignored', async () => {
  const p = await open({ auto: { ...server('vexo'), game_state: undefined, app_state: undefined } });
  try {
    await p.waitForCall('game_state');
    await p.answer('game_state', { value: { ...GAME_STATE_OK } });
    await p.waitButton('JOUER');

    // Vexo's JOUER must not stay pressable for Quillo while Quillo's state is on its way.
    await p.clickCard('quillo');
    await p.waitForCall('app_state');
    assert.deepEqual(await p.button(), { text: '…', disabled: true, busy: false });
    await p.clickCard('mirel');
    await p.waitForCall('game_state', 2);
    assert.deepEqual(await p.button(), { text: '…', disabled: true, busy: false });
    // Quillo's answer comes after the player moved on: it changes nothing.
    await p.answer('app_state', { value: { ...GAME_STATE_OK, installed: false } });
    await p.settle();
    assert.deepEqual(await p.button(), { text: '…', disabled: true, busy: false });
    assert.deepEqual(await p.calls('play'), []);
    await p.answer('game_state', { value: { ...GAME_STATE_OK, needs_update: true, installed_version: '1.2' } });
    assert.deepEqual(await p.waitButton('METTRE À JOUR'), { text: 'METTRE À JOUR', disabled: false, busy: false });

    // A running entry shows what the page knows at once.
    await p.emit('game-started', { id: 'vexo', pid: 3 });
    await p.clickCard('vexo');
    assert.deepEqual(await p.button(), { text: 'EN JEU', disabled: true, busy: true });
  } finally {
    await p.close();
  }
});

test('an entry that ends badly says so however long it ran; an ordinary end resets the line', async () => {
  const cases = [
    { entry: 'vexo', exit: { code: 1, signal: null }, label: 'Le jeu s\'est arrêté (code 1).' },
    { entry: 'vexo', exit: { code: null, signal: 9 }, label: 'Le jeu s\'est arrêté (signal 9).' },
    { entry: 'vexo', exit: { code: 0, signal: null }, label: 'Prêt à jouer' },
    { entry: 'vexo', exit: {}, label: 'Prêt à jouer' }, // a shell that sends neither
    { entry: 'vexo', exit: { code: 1, signal: null }, after: 61000, label: 'Le jeu s\'est arrêté (code 1).' },
    { entry: 'vexo', exit: { code: 137, signal: null }, after: 3 * 3600 * 1000, label: 'Le jeu s\'est arrêté (code 137).' },
    { entry: 'vexo', exit: { code: 1, signal: null }, noStart: true, label: 'Le jeu s\'est arrêté (code 1).' },
    { entry: 'quillo', exit: { code: 2, signal: null }, label: 'L\'application s\'est arrêtée (code 2).' },
    { entry: 'quillo', exit: { code: null, signal: 6 }, after: 59000, label: 'L\'application s\'est arrêtée (signal 6).' },
    { entry: 'quillo', exit: { code: 0, signal: null }, label: 'Prêt' },
  ];
  for (const c of cases) {
    const p = await open({ auto: server(c.entry) });
    const what = JSON.stringify(c);
    const kind = c.entry === 'quillo' ? 'app' : 'game';
    const idle = c.entry === 'quillo' ? 'OUVRIR' : 'JOUER';
    try {
      await p.waitButton(idle);
      if (!c.noStart) {
        await p.emit(`${kind}-started`, { id: c.entry, pid: 5 });
        await p.waitButton(c.entry === 'quillo' ? 'OUVERT' : 'EN JEU');
      }
      if (c.after) {
        await p.page.evaluate((ms) => {
          const now = Date.now.bind(Date);
          Date.now = () => now() + ms;
        }, c.after);
      }
      const before = (await p.calls(`${kind}_state`)).length;
      await p.emit(`${kind}-exited`, { id: c.entry, ...c.exit });
      await p.waitText('progLabel', c.label);
      assert.equal(await p.fillWidth(), '0%', what);
      await p.waitForCall(`${kind}_state`, before + 1);
      assert.deepEqual(await p.waitButton(idle), { text: idle, disabled: false, busy: false }, what);
    } finally {
      await p.close();
    }
  }
});

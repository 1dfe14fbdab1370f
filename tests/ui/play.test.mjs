// The main button's play path, busy and running entries, and the start and
// exit events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CATALOGUE, useBrowser } from './harness.mjs';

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

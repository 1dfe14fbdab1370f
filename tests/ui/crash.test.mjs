// The crash view of an entry: the known cause, its one-click action, the report and the logs
// folder; memory that follows the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';

const { open } = useBrowser();

const config = (extra = {}) => ({
  get_config: { value: { ram_mb: 4096, java_path: null, server: 'vexo', ram_max_mb: 12288, machine_mb: 16384, ram_saved_mb: null, ...extra } },
});

const OOM = {
  id: 'vexo', code: 1, signal: null, cause: 'out_of_memory', message: 'Le jeu a manqué de mémoire.', action: { ram_mb: 6144 },
};

const panel = (p) => p.page.evaluate(() => {
  const v = (id) => document.getElementById(id);
  return {
    shown: !v('crashPanel').hidden,
    title: v('crashTitle').textContent,
    cause: v('crashCause').hidden ? null : v('crashCause').textContent,
    mods: v('crashMods').hidden ? null : v('crashMods').textContent,
    action: v('crashAction').hidden ? null : v('crashAction').textContent,
    note: v('crashNote').hidden ? null : v('crashNote').textContent,
  };
});

test('a crash an hour into the game shows its cause, and memory is raised in one click', async () => {
  const p = await open({ auto: { ...config(), copy_crash_report: { value: null }, open_logs: { value: null } } });
  try {
    await p.waitButton('JOUER');
    await p.emit('game-started', { id: 'vexo', pid: 5 });
    await p.waitButton('EN JEU');
    await p.page.evaluate(() => {
      const now = Date.now.bind(Date);
      Date.now = () => now() + 3600 * 1000;
    });
    await p.emit('game-exited', OOM);
    await p.waitText('progLabel', 'Le jeu s\'est arrêté (code 1).');
    assert.deepEqual(await panel(p), {
      shown: true,
      title: 'Le jeu s\'est arrêté (code 1).',
      cause: 'Le jeu a manqué de mémoire.',
      mods: null,
      action: 'Augmenter la mémoire à 6144 Mo',
      note: null,
    });
    if (process.env.TORVANE_UI_SCREENSHOT) await p.page.screenshot({ path: process.env.TORVANE_UI_SCREENSHOT });

    await p.page.click('#crashAction');
    const saved = await p.waitForCall('set_config', 1);
    assert.deepEqual(saved.args, { ramMb: 6144, server: 'vexo', javaPath: null });
    assert.equal((await panel(p)).action, 'Mémoire réglée à 6144 Mo');
    assert.equal(await p.page.evaluate(() => document.getElementById('ramSlider').value), '6144');

    await p.page.click('#copyReport');
    assert.deepEqual((await p.waitForCall('copy_crash_report')).args, { id: 'vexo' });
    await p.waitText('crashNote', 'Rapport copié dans le presse-papiers.');
    await p.page.click('#openLogs');
    assert.deepEqual((await p.waitForCall('open_logs')).args, { id: 'vexo' });
    await p.waitText('crashNote', 'Dossier des journaux ouvert.');

    // Playing again clears the view.
    await p.page.click('#playBtn');
    await p.waitForCall('play');
    assert.equal((await panel(p)).shown, false);
  } finally {
    await p.close();
  }
});

test('the view follows the entry it belongs to; a normal end or no known cause shows no diagnosis', async () => {
  const p = await open({ auto: { ...config(), copy_crash_report: { error: 'Aucun lancement de cette entrée depuis l\'ouverture du lanceur.' } } });
  try {
    await p.waitButton('JOUER');
    // Mirel (not selected) is refused its mod set; the view waits for its selection.
    await p.emit('game-exited', {
      id: 'mirel', code: 1, signal: null, cause: 'mod_resolution', message: 'Le chargeur Fabric a refusé l\'ensemble de mods.',
      action: { mods: ['fabric-api', 'Sodium Extra'] },
    });
    assert.equal((await panel(p)).shown, false);
    await p.clickCard('mirel');
    assert.deepEqual(await panel(p), {
      shown: true,
      title: 'Le jeu s\'est arrêté (code 1).',
      cause: 'Le chargeur Fabric a refusé l\'ensemble de mods.',
      mods: 'Mods en cause : fabric-api, Sodium Extra',
      action: null,
      note: null,
    });
    await p.page.click('#copyReport');
    await p.waitText('crashNote', 'Erreur : Aucun lancement de cette entrée depuis l\'ouverture du lanceur.');
    await p.page.click('#crashClose');
    assert.equal((await panel(p)).shown, false);

    // Vexo: a crash without a known cause says only that it crashed; a normal quit says nothing.
    await p.clickCard('vexo');
    await p.emit('game-exited', { id: 'vexo', code: null, signal: 6, cause: null, message: null, action: null });
    assert.deepEqual(await panel(p), { shown: true, title: 'Le jeu s\'est arrêté (signal 6).', cause: null, mods: null, action: null, note: null });
    await p.emit('game-exited', { id: 'vexo', code: 0, signal: null, cause: null, message: null, action: null });
    await p.waitText('progLabel', 'Prêt à jouer');
    assert.equal((await panel(p)).shown, false);

    // An app's crash, with a Java change offered to a game only when asked.
    await p.clickCard('quillo');
    await p.emit('app-exited', { id: 'quillo', code: 1, signal: null, cause: 'disk_full', message: 'Le disque est plein : libère de la place puis relance le jeu.', action: null });
    assert.deepEqual(await panel(p), {
      shown: true, title: 'L\'application s\'est arrêtée (code 1).', cause: 'Le disque est plein : libère de la place puis relance le jeu.', mods: null, action: null, note: null,
    });
  } finally {
    await p.close();
  }
});

test('memory follows the machine: the slider\'s bounds, a value brought down, a pack asking for more', async () => {
  const cases = [
    { cfg: { ram_mb: 1024, ram_max_mb: 1024, machine_mb: 2048 }, min: '1024', max: '1024', notice: null },
    { cfg: { ram_mb: 2560, ram_max_mb: 2560, machine_mb: 4096, ram_saved_mb: 12288 }, min: '2048', max: '2560',
      notice: 'La mémoire enregistrée (12288 Mo) dépasse ce que cette machine permet : le jeu recevra 2560 Mo.' },
    { cfg: { ram_mb: 8192, ram_max_mb: 16384, machine_mb: 65536 }, min: '2048', max: '16384', notice: null },
    // An older core without the machine's keys: the page's former bounds.
    { cfg: { ram_mb: 4096, ram_max_mb: undefined, machine_mb: undefined }, min: '2048', max: '16384', notice: null },
  ];
  for (const c of cases) {
    const p = await open({ auto: config(c.cfg) });
    try {
      await p.waitButton('JOUER');
      const got = await p.page.evaluate(() => {
        const s = document.getElementById('ramSlider');
        const n = document.getElementById('memNotice');
        return { min: s.min, max: s.max, notice: n.hidden ? null : n.textContent };
      });
      assert.deepEqual(got, { min: c.min, max: c.max, notice: c.notice }, JSON.stringify(c));
    } finally {
      await p.close();
    }
  }

  const p = await open({ auto: { ...config({ ram_mb: 4096 }), game_state: { value: { installed: true, needs_update: false, running: false, installed_version: '1.3', latest: '1.3', name: 'Torvane', min_memory_mb: 6144 } } } });
  try {
    await p.waitButton('JOUER');
    await p.waitText('memWarn', 'Ce pack demande au moins 6144 Mo de mémoire ; le réglage actuel est de 4096 Mo.');
    assert.equal(await p.visible('memWarn'), true);
    // Raised in the settings: the warning goes.
    await p.page.click('#settingsBtn');
    await p.page.evaluate(() => {
      const s = document.getElementById('ramSlider');
      s.value = '6144';
      s.dispatchEvent(new Event('input'));
    });
    await p.page.click('#saveSettings');
    assert.equal(await p.visible('memWarn'), false);
    // An app entry never shows it.
    await p.clickCard('quillo');
    assert.equal(await p.visible('memWarn'), false);
  } finally {
    await p.close();
  }
});

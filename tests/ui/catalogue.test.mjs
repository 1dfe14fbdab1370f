// Cards, selection, the state-driven main button and the progress bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CATALOGUE, GAME_STATE_OK, useBrowser } from './harness.mjs';

const { open } = useBrowser();

test('catalogue text is shown literally and a missing emoji falls back to 🎮', async () => {
  const hostile = [
    { id: 'x"y', name: '<img src=x onerror="window.__pwned=1"><b>Bold</b>', sub: `Tom & Jerry's "<i>"`, kind: 'minecraft', address: 'h', port: 25565, emoji: '', manifest: '' },
    { id: 'plain', name: 'Plain', sub: '', kind: 'minecraft', address: 'p', port: 25565, emoji: '🐸', manifest: '' },
  ];
  const p = await open({ auto: { get_servers: { value: hostile }, get_config: { value: { ram_mb: 4096, java_path: null, server: 'x"y' } } } });
  try {
    await p.waitButton('JOUER');
    const cards = await p.page.evaluate(() => [...document.querySelectorAll('#serversList > .server-card')].map((c) => ({
      id: c.dataset.id,
      tag: c.tagName,
      text: [...c.children].map((d) => d.textContent),
      elements: c.querySelectorAll('img, b, i').length,
    })));
    assert.deepEqual(cards, [
      { id: 'x"y', tag: 'BUTTON', text: ['🎮', hostile[0].name, hostile[0].sub], elements: 0 },
      { id: 'plain', tag: 'BUTTON', text: ['🐸', 'Plain', ''], elements: 0 },
    ]);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await p.selectedCards(), ['x"y']);
  } finally {
    await p.close();
  }
});

test('a refused catalogue is said above the built-in list', async () => {
  const p = await open();
  try {
    await p.waitButton('JOUER');
    const notice = () => p.page.evaluate(() => {
      const n = document.getElementById('catalogueNotice');
      return n.hidden ? null : n.textContent;
    });
    assert.equal(await notice(), null);
    await p.emit('catalogue-unverified', { message: 'Liste des serveurs intégrée : le catalogue n\'a pas pu être vérifié' });
    assert.equal(await notice(), 'Liste des serveurs intégrée : le catalogue n\'a pas pu être vérifié');
  } finally {
    await p.close();
  }
});

test('the saved server selects its entry by id or by address, else the first entry', async () => {
  const cases = [
    { server: 'mirel', selected: 'mirel' },
    { server: 'mirel.example.test', selected: 'mirel' },
    { server: 'quillo', selected: 'quillo' },
    { server: 'gone.example.test', selected: 'vexo' },
    { server: '', selected: 'vexo' }, // the app's empty address must not match
  ];
  for (const c of cases) {
    const p = await open({ auto: { get_config: { value: { ram_mb: 6144, java_path: '/opt/java', server: c.server } } } });
    try {
      const call = await p.waitForCall(c.selected === 'quillo' ? 'app_state' : 'game_state');
      assert.deepEqual(await p.selectedCards(), [c.selected], `server ${JSON.stringify(c.server)}`);
      assert.equal(call.args.id, c.selected);
    } finally {
      await p.close();
    }
  }
});

test('clicking a card selects it, saves the settings with its id and asks for its state', async () => {
  const p = await open({ auto: { get_config: { value: { ram_mb: 6144, java_path: '/opt/java', server: 'vexo.example.test' } } } });
  try {
    await p.waitButton('JOUER');
    assert.deepEqual(await p.selectedCards(), ['vexo']);
    await p.clickCard('quillo');
    const save = await p.waitForCall('set_config');
    assert.deepEqual(save.args, { ramMb: 6144, server: 'quillo', javaPath: '/opt/java' });
    const state = await p.waitForCall('app_state');
    assert.deepEqual(state.args, { id: 'quillo', manifest: CATALOGUE[2].manifest });
    assert.deepEqual(await p.selectedCards(), ['quillo']);
    await p.waitButton('OUVRIR');
  } finally {
    await p.close();
  }
});

test('an empty or failed catalogue shows the built-in Vexo entry', async () => {
  for (const answer of [{ value: [] }, { error: 'réseau indisponible' }]) {
    const p = await open({ auto: { get_servers: answer, get_config: { error: 'pas de réglages' } } });
    try {
      await p.waitButton('JOUER');
      const cards = await p.page.evaluate(() => [...document.querySelectorAll('.server-card')].map((c) => [c.dataset.id, c.textContent]));
      assert.deepEqual(cards, [['vexo', '🚀VexoMonde refondu · moddé']]);
      assert.deepEqual(await p.selectedCards(), ['vexo']);
      assert.deepEqual(await p.calls('set_config'), []);
    } finally {
      await p.close();
    }
  }
});

test('the main button, banner and footer follow the entry state', async () => {
  const cases = [
    { entry: 'vexo', state: { ...GAME_STATE_OK, installed: false, installed_version: null, name: '' }, label: 'INSTALLER', working: 'INSTALLATION…', banner: null, foot: 'Pack Torvane · v1.3' },
    { entry: 'vexo', state: { ...GAME_STATE_OK, needs_update: true, installed_version: '1.2' }, label: 'METTRE À JOUR', working: 'MISE À JOUR…', banner: 'v1.2 → v1.3', foot: 'Pack Torvane · v1.3' },
    { entry: 'vexo', state: { ...GAME_STATE_OK, needs_update: true, installed_version: '', name: 'Aurore' }, label: 'METTRE À JOUR', working: 'MISE À JOUR…', banner: 'v1.3', foot: 'Pack Aurore · v1.3' },
    { entry: 'vexo', state: { ...GAME_STATE_OK, latest: null, name: null }, label: 'JOUER', working: 'LANCEMENT…', banner: null, foot: 'Torvane Launcher 0.4.0' },
    { entry: 'vexo', error: 'panne', label: 'JOUER', working: 'LANCEMENT…', banner: null, foot: 'Torvane Launcher 0.4.0' },
    { entry: 'vexo', state: { ...GAME_STATE_OK, running: true }, label: 'EN JEU', disabled: true },
    { entry: 'quillo', state: { ...GAME_STATE_OK, latest: '2.1', name: '' }, label: 'OUVRIR', working: 'LANCEMENT…', foot: 'Quillo · v2.1' },
    { entry: 'quillo', state: { ...GAME_STATE_OK, running: true }, label: 'OUVERT', disabled: true },
    { entry: 'quillo', error: 'manifeste introuvable', label: 'OUVRIR', working: 'LANCEMENT…' },
  ];
  for (const c of cases) {
    const outcome = c.error ? { error: c.error } : { value: c.state };
    const p = await open({ auto: {
      get_config: { value: { ram_mb: 4096, java_path: null, server: c.entry } },
      game_state: outcome,
      app_state: outcome,
    } });
    const what = `${c.entry} ${JSON.stringify(c.state || c.error)}`;
    try {
      const btn = await p.waitButton(c.label);
      assert.deepEqual(btn, { text: c.label, disabled: !!c.disabled, busy: !!c.disabled }, what);
      if ('banner' in c) {
        assert.equal(await p.visible('updateBanner'), c.banner !== null, what);
        if (c.banner) assert.equal(await p.text('updateVer'), c.banner, what);
      }
      if (c.foot) assert.equal(await p.text('footVer'), c.foot, what);
      if (c.working) {
        await p.page.click('#playBtn');
        assert.deepEqual(await p.button(), { text: c.working, disabled: true, busy: true }, what);
      }
    } finally {
      await p.close();
    }
  }
});

test('progress shows any entry\'s label and a rounded, capped percentage', async () => {
  const p = await open({ auto: { get_config: { value: { ram_mb: 4096, java_path: null, server: 'quillo' } } } });
  try {
    await p.waitButton('OUVRIR');
    const cases = [
      [{ done: 3, total: 0, label: 'Bibliothèques…', phase: 'install' }, '0%'],
      [{ done: 1, total: 8, label: 'a…', phase: 'mods' }, '13%'], // 12.5 goes up
      [{ done: 29, total: 200, label: 'b…', phase: 'mods' }, '15%'], // exactly 14.5
      [{ done: 1, total: 3, label: 'c…', phase: 'java' }, '33%'],
      [{ done: 150, total: 100, label: 'd…', phase: 'app' }, '100%'],
      [{ done: 0, total: 10, label: 'e…', phase: 'install' }, '0%'],
      [{ done: 1, total: 1, label: 'Lancement du jeu…', phase: 'launch' }, '100%'],
    ];
    for (const [payload, width] of cases) {
      await p.emit('progress', payload);
      assert.equal(await p.text('progLabel'), payload.label);
      assert.equal(await p.fillWidth(), width, JSON.stringify(payload));
    }
  } finally {
    await p.close();
  }
});

// An emoji that a text font also draws (☀ U+2600 and ⚔ U+2694 are in DejaVu Sans, in black and
// white) shows in colour only when the colour emoji font comes first for the cards' icons.
test('card icons draw with the colour emoji font, also those a text font has', async () => {
  const catalogue = ['☀', '⚔', '🚀'].map((emoji, i) => ({ ...CATALOGUE[0], id: `e${i}`, emoji }));
  const p = await open({ auto: { get_servers: { value: catalogue } } });
  try {
    await p.waitButton('JOUER');
    // Each icon drawn on a canvas with the font its element resolves to; colour = pixels whose
    // channels differ widely (a black-and-white glyph has none).
    const coloured = await p.page.evaluate(() => [...document.querySelectorAll('.sc-emoji')].map((el) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const ctx = canvas.getContext('2d');
      const style = getComputedStyle(el);
      ctx.font = `${style.fontSize} ${style.fontFamily}`;
      ctx.textBaseline = 'top';
      ctx.fillStyle = '#ffffff';
      ctx.fillText(el.textContent, 4, 4);
      const data = ctx.getImageData(0, 0, 64, 64).data;
      let count = 0;
      for (let i = 0; i < data.length; i += 4) {
        const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
        if (a > 128 && Math.max(r, g, b) - Math.min(r, g, b) > 80) count++;
      }
      return [el.textContent, count > 20];
    }));
    assert.deepEqual(coloured, [['☀', true], ['⚔', true], ['🚀', true]]);
  } finally {
    await p.close();
  }
});

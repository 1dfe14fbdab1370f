// The page at the window's real sizes: a long error, more cards than fit, the settings panel,
// the title bar and the update banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GAME_STATE_OK, useBrowser } from './harness.mjs';

const { open } = useBrowser();

const MIN_SIZE = { width: 820, height: 560 };
const server = (id) => ({ get_config: { value: { ram_mb: 4096, java_path: null, server: id } } });

// Eight entries, the fourth with a name and a subtitle too long for a card.
const EIGHT = Array.from({ length: 8 }, (_, i) => ({
  id: 'e' + i,
  name: i === 3 ? 'Aster — un nom de serveur bien trop long pour une carte' : 'Serveur ' + i,
  sub: i === 3 ? 'Un sous-titre qui ne tient pas non plus sur la largeur de la carte' : 'Survie',
  kind: 'minecraft',
  address: 'h' + i,
  port: 25565,
  emoji: '🌍',
  manifest: '',
}));

const TRANSFER_ERROR = 'mod sodium-fabric-0.5.8+mc1.20.1.jar: error sending request for url ' +
  '(http://content.example.test/mods/pack/sodium-fabric-0.5.8%2Bmc1.20.1.jar): transfer closed with ' +
  '482133 bytes remaining to read (curl error 18: Transferred a partial file)';

// Boxes of the page's parts, as plain rectangles.
function boxes(p, selectors) {
  return p.page.evaluate((sels) => Object.fromEntries(sels.map((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return [s, { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height }];
  })), selectors);
}

const inside = (inner, outer) => inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;

test('a play error shows its whole text, wraps, can be copied, and is its own tooltip', async () => {
  for (const viewport of [MIN_SIZE, { width: 980, height: 640 }]) {
    const p = await open({ auto: { ...server('vexo'), get_servers: { value: EIGHT } }, viewport });
    const what = JSON.stringify(viewport);
    try {
      await p.waitButton('JOUER');
      await p.page.click('#playBtn');
      await p.waitForCall('play');
      await p.answer('play', { error: TRANSFER_ERROR });
      await p.waitText('progLabel', 'Erreur : ' + TRANSFER_ERROR);

      const label = await p.page.evaluate(() => {
        const l = document.getElementById('progLabel');
        return {
          cut: l.scrollWidth > l.clientWidth + 1 || l.scrollHeight > l.clientHeight + 1,
          lines: Math.round(l.getBoundingClientRect().height / parseFloat(getComputedStyle(l).lineHeight)),
          title: l.title,
          role: l.getAttribute('role'),
          select: getComputedStyle(l).userSelect,
          footer: getComputedStyle(document.getElementById('footVer')).userSelect,
        };
      });
      assert.equal(label.cut, false, what);
      assert.ok(label.lines >= 2, what);
      assert.equal(label.title, 'Erreur : ' + TRANSFER_ERROR, what);
      assert.equal(label.role, 'alert', what);
      assert.equal(label.select, 'text', what);
      assert.equal(label.footer, 'none', what);

      // The layout grows: nothing overlaps the label, and the cards give way above it.
      const b = await boxes(p, ['#progLabel', '.prog-track', '#playBtn', '.servers-scroll', '.footer']);
      assert.ok(b['#progLabel'].bottom <= b['.prog-track'].top, what);
      assert.ok(b['#progLabel'].right <= b['#playBtn'].left, what);
      assert.ok(b['.servers-scroll'].bottom <= b['#progLabel'].top, what);
      assert.ok(b['.prog-track'].bottom <= b['.footer'].top, what);

      // A triple click selects the whole text, ready to copy.
      await p.page.click('#progLabel', { clickCount: 3 });
      const selected = await p.page.evaluate(() => window.getSelection().toString().trim());
      assert.equal(selected, 'Erreur : ' + TRANSFER_ERROR, what);

      // The next progress line is a plain label again.
      await p.emit('progress', { done: 1, total: 2, label: 'Mods…', phase: 'mods' });
      const plain = await p.page.evaluate(() => {
        const l = document.getElementById('progLabel');
        return { title: l.title, role: l.getAttribute('role'), select: getComputedStyle(l).userSelect };
      });
      assert.deepEqual(plain, { title: '', role: null, select: 'none' }, what);
    } finally {
      await p.close();
    }
  }
});

test('cards that do not fit scroll, start at the top and keep the selected card in view', async () => {
  const cases = [
    { viewport: MIN_SIZE, selected: 'e0', scrolled: false },
    { viewport: { width: 980, height: 640 }, selected: 'e0', scrolled: false },
    { viewport: MIN_SIZE, selected: 'e7', scrolled: true },
    { viewport: { width: 980, height: 640 }, selected: 'e7', scrolled: true },
  ];
  for (const c of cases) {
    const p = await open({ auto: { ...server(c.selected), get_servers: { value: EIGHT } }, viewport: c.viewport });
    const what = JSON.stringify(c);
    try {
      await p.waitButton('JOUER');
      const grid = await p.page.evaluate(() => {
        const s = document.querySelector('.servers-scroll');
        return { overflow: getComputedStyle(s).overflowY, scrolls: s.scrollHeight > s.clientHeight, top: s.scrollTop };
      });
      assert.equal(grid.overflow, 'auto', what);
      assert.equal(grid.scrolls, true, what);
      assert.equal(grid.top > 0, c.scrolled, what);
      const b = await boxes(p, ['.servers-scroll', `.server-card[data-id="${c.selected}"]`]);
      assert.ok(inside(b[`.server-card[data-id="${c.selected}"]`], b['.servers-scroll']), what);

      // The wheel scrolls the grid, and a card clicked half hidden comes fully into view.
      const box = b['.servers-scroll'];
      await p.page.mouse.move((box.left + box.right) / 2, (box.top + box.bottom) / 2);
      await p.page.mouse.wheel(0, c.scrolled ? -2000 : 2000);
      await p.page.waitForFunction((down) => {
        const s = document.querySelector('.servers-scroll');
        return down ? s.scrollTop + s.clientHeight >= s.scrollHeight - 1 : s.scrollTop === 0;
      }, !c.scrolled);
      const target = c.scrolled ? 'e0' : 'e7';
      const hidden = await boxes(p, ['.servers-scroll', `.server-card[data-id="${target}"]`]);
      const partly = c.scrolled
        ? hidden[`.server-card[data-id="${target}"]`].top >= hidden['.servers-scroll'].top
        : hidden[`.server-card[data-id="${target}"]`].bottom <= hidden['.servers-scroll'].bottom;
      assert.ok(partly, what); // reachable now
      await p.clickCard(target);
      await p.waitForCall('set_config');
      const shown = await boxes(p, ['.servers-scroll', `.server-card[data-id="${target}"]`]);
      assert.ok(inside(shown[`.server-card[data-id="${target}"]`], shown['.servers-scroll']), what);
    } finally {
      await p.close();
    }
  }
});

test('cards that fit stay centred without scrolling; long texts are tooltips', async () => {
  const p = await open({ auto: { ...server('vexo') }, viewport: { width: 980, height: 640 } });
  try {
    await p.waitButton('JOUER');
    const look = await p.page.evaluate(() => {
      const s = document.querySelector('.servers-scroll');
      const sb = s.getBoundingClientRect();
      const cards = [...document.querySelectorAll('.server-card')].map((c) => c.getBoundingClientRect());
      const top = Math.min(...cards.map((r) => r.top));
      const bottom = Math.max(...cards.map((r) => r.bottom));
      const left = Math.min(...cards.map((r) => r.left));
      const right = Math.max(...cards.map((r) => r.right));
      return {
        scrolls: s.scrollHeight > s.clientHeight,
        dy: Math.abs((top + bottom) / 2 - (sb.top + sb.bottom) / 2),
        dx: Math.abs((left + right) / 2 - (sb.left + sb.right) / 2),
      };
    });
    assert.equal(look.scrolls, false);
    assert.ok(look.dy < 2 && look.dx < 2, JSON.stringify(look));
  } finally {
    await p.close();
  }

  const q = await open({ auto: { ...server('e3'), get_servers: { value: EIGHT } }, viewport: MIN_SIZE });
  try {
    await q.waitButton('JOUER');
    const titles = await q.page.evaluate(() => {
      const card = document.querySelector('.server-card[data-id="e3"]');
      const name = card.querySelector('.sc-name');
      const sub = card.querySelector('.sc-sub');
      return { name: name.title, sub: sub.title, cut: name.scrollWidth > name.clientWidth && sub.scrollWidth > sub.clientWidth };
    });
    assert.deepEqual(titles, { name: EIGHT[3].name, sub: EIGHT[3].sub, cut: true });
  } finally {
    await q.close();
  }
});

test('the settings panel is modal: nothing behind reacts, Escape closes it, the focus goes in and back', async () => {
  const p = await open({ auto: server('vexo') });
  try {
    await p.waitButton('JOUER');
    await p.page.click('#settingsBtn');
    assert.equal(await p.visible('settingsPanel'), true);
    assert.equal(await p.page.evaluate(() => document.getElementById('settingsPanel').contains(document.activeElement)), true);

    // Clicks on the dimmed button, a card and the sign-out behind the panel do nothing.
    const b = await boxes(p, ['#playBtn', '.server-card[data-id="quillo"]', '#logoutBtn']);
    for (const box of Object.values(b)) {
      await p.page.mouse.click(box.left + 4, (box.top + box.bottom) / 2);
    }
    // Tab goes round the panel's own controls.
    for (let i = 0; i < 8; i++) {
      await p.page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.equal(await p.page.evaluate(() => document.getElementById('settingsPanel').contains(document.activeElement)), true, `tab ${i}`);
    }
    // Keys typed in it do not reach the page behind.
    await p.page.focus('#javaPath');
    await p.page.keyboard.press('Enter');
    await p.settle();
    assert.deepEqual(await p.calls('play'), []);
    assert.deepEqual(await p.calls('logout'), []);
    assert.deepEqual(await p.selectedCards(), ['vexo']);
    assert.equal(await p.visible('mainView'), true);

    // Escape closes it like "Fermer": no saving, the focus back on the settings button.
    await p.page.fill('#ramSlider', '8192');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.visible('settingsPanel'), false);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'settingsBtn');
    assert.deepEqual(await p.calls('set_config'), []);

    // Everything reacts again; "Enregistrer" also gives the focus back.
    await p.page.click('#settingsBtn');
    await p.page.click('#saveSettings');
    await p.waitForCall('set_config');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'settingsBtn');
    await p.page.click('#playBtn');
    await p.waitForCall('play');
  } finally {
    await p.close();
  }
});

test('title bar: a legible sign-out glyph on the line of the window buttons; the banner never moves the cards', async () => {
  const p = await open({ auto: server('vexo') });
  try {
    await p.waitButton('JOUER');
    const bar = await p.page.evaluate(() => {
      const mid = (e) => { const r = e.getBoundingClientRect(); return (r.top + r.bottom) / 2; };
      const btn = document.getElementById('logoutBtn');
      const range = document.createRange();
      range.selectNodeContents(btn);
      const glyph = range.getBoundingClientRect();
      return {
        text: btn.textContent,
        glyph: { width: glyph.width, height: glyph.height },
        icon: document.querySelector('#winClose svg').getBoundingClientRect().width,
        name: mid(document.getElementById('accName')),
        logout: mid(btn),
        close: mid(document.getElementById('winClose')),
      };
    });
    assert.equal(bar.text, '⎋');
    assert.ok(bar.glyph.width >= bar.icon - 2, JSON.stringify(bar));
    assert.ok(Math.abs(bar.name - bar.close) <= 1.5 && Math.abs(bar.logout - bar.close) <= 1.5, JSON.stringify(bar));
    // The font that draws it has the glyph (no last-resort fallback).
    const cdp = await p.page.context().newCDPSession(p.page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#logoutBtn' });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    assert.deepEqual(fonts.map((f) => f.familyName), ['DejaVu Sans Mono']);
    await cdp.detach();
  } finally {
    await p.close();
  }

  const tops = [];
  for (const needsUpdate of [false, true]) {
    const q = await open({ auto: { ...server('vexo'), game_state: { value: { ...GAME_STATE_OK, needs_update: needsUpdate, installed_version: '1.2' } } } });
    try {
      await q.waitButton(needsUpdate ? 'METTRE À JOUR' : 'JOUER');
      assert.equal(await q.visible('updateBanner'), needsUpdate);
      tops.push((await boxes(q, ['.server-card']))['.server-card'].top);
    } finally {
      await q.close();
    }
  }
  assert.equal(tops[0], tops[1]);
});

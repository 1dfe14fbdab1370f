// The page without a mouse, and what a screen reader is told.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';

const { open } = useBrowser();

const server = (id) => ({ get_config: { value: { ram_mb: 4096, java_path: null, server: id } } });
const focused = (p) => p.page.evaluate(() => {
  const a = document.activeElement;
  return a.id || (a.dataset && a.dataset.id ? 'card:' + a.dataset.id : a.tagName);
});

test('the sign-in button has the focus at start and after a failed sign-in', async () => {
  const p = await open({ auto: { silent_login: { value: null } } });
  try {
    await p.waitForCall('silent_login');
    await p.page.waitForFunction(() => document.activeElement.id === 'loginBtn');
    await p.page.keyboard.press('Enter');
    await p.waitForCall('microsoft_login');
    await p.answer('microsoft_login', { error: 'Connexion annulée.' });
    await p.waitText('loginErr', 'Connexion annulée.');
    assert.equal(await focused(p), 'loginBtn');
    assert.equal(await p.page.getAttribute('#loginErr', 'role'), 'alert');
  } finally {
    await p.close();
  }
});

test('main view: Tab goes to the selected card, then the main button, and the cards answer the keys', async () => {
  const p = await open({ auto: server('mirel') });
  try {
    await p.waitButton('JOUER');
    // (Past the last stop the focus leaves the page for a moment before coming round.)
    const order = [];
    for (let i = 0; i < 7; i++) {
      await p.page.keyboard.press('Tab');
      order.push(await focused(p));
    }
    assert.deepEqual(order.filter((f) => f !== 'BODY'), ['card:mirel', 'playBtn', 'settingsBtn', 'logoutBtn', 'winMin', 'winClose']);

    // Arrows move among the cards; Enter or Space selects the focused one.
    await p.page.keyboard.press('Tab');
    assert.equal(await focused(p), 'card:mirel');
    await p.page.keyboard.press('ArrowRight');
    assert.equal(await focused(p), 'card:quillo');
    assert.deepEqual(await p.selectedCards(), ['mirel']);
    await p.page.keyboard.press('Enter');
    await p.waitButton('OUVRIR');
    assert.deepEqual(await p.selectedCards(), ['quillo']);
    assert.equal((await p.waitForCall('set_config')).args.server, 'quillo');
    await p.page.keyboard.press('Home');
    assert.equal(await focused(p), 'card:vexo');
    await p.page.keyboard.press('Space');
    await p.waitButton('JOUER');
    assert.deepEqual(await p.selectedCards(), ['vexo']);
    await p.page.keyboard.press('End');
    await p.page.keyboard.press('ArrowLeft');
    assert.equal(await focused(p), 'card:mirel');
    // Tab from the cards leads on to the main button, which Enter presses.
    await p.page.keyboard.press('Tab');
    assert.equal(await focused(p), 'playBtn');
    await p.page.keyboard.press('Enter');
    assert.equal((await p.waitForCall('play')).args.id, 'vexo');
  } finally {
    await p.close();
  }
});

test('focus rings are drawn and lie wholly inside the window and the card grid', async () => {
  const eight = Array.from({ length: 8 }, (_, i) => ({ id: 'e' + i, name: 'Serveur ' + i, sub: 'Survie', kind: 'minecraft', address: 'h' + i, port: 25565, emoji: '', manifest: '' }));
  for (const auto of [server('vexo'), { ...server('e7'), get_servers: { value: eight } }]) {
    const p = await open({ auto, viewport: { width: 820, height: 560 } });
    try {
      await p.waitButton('JOUER');
      for (let i = 0; i < 7; i++) {
        await p.page.keyboard.press('Tab');
        if (await focused(p) === 'BODY') continue;
        const ring = await p.page.evaluate(() => {
          const a = document.activeElement;
          const st = getComputedStyle(a);
          const width = parseFloat(st.outlineWidth);
          const grow = parseFloat(st.outlineOffset) + width;
          const r = a.getBoundingClientRect();
          const box = { top: r.top - grow, bottom: r.bottom + grow, left: r.left - grow, right: r.right + grow };
          const clip = a.closest('.servers-scroll');
          const c = clip ? clip.getBoundingClientRect() : { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
          return {
            who: a.id || a.dataset.id,
            box,
            clip: { top: c.top, bottom: c.bottom, left: c.left, right: c.right },
            style: st.outlineStyle,
            width,
            inside: box.top >= Math.max(0, c.top) && box.left >= Math.max(0, c.left) &&
              box.bottom <= Math.min(innerHeight, c.bottom) && box.right <= Math.min(innerWidth, c.right),
          };
        });
        assert.equal(ring.style, 'solid', ring.who);
        assert.ok(ring.width >= 2, ring.who);
        assert.equal(ring.inside, true, JSON.stringify(ring));
      }
    } finally {
      await p.close();
    }
  }
});

test('the progress line is a polite live region and the bar a progressbar with its value', async () => {
  const p = await open({ auto: server('vexo') });
  try {
    await p.waitButton('JOUER');
    const aria = () => p.page.evaluate(() => {
      const bar = document.querySelector('[role="progressbar"]');
      return {
        live: document.getElementById('progLabel').getAttribute('aria-live'),
        role: document.getElementById('progLabel').getAttribute('role'),
        contains: bar.contains(document.getElementById('progFill')),
        value: bar.getAttribute('aria-valuenow'),
        range: [bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax')],
      };
    });
    assert.deepEqual(await aria(), { live: 'polite', role: null, contains: true, value: '0', range: ['0', '100'] });
    await p.emit('progress', { done: 1, total: 4, label: 'Assets…', phase: 'install' });
    assert.deepEqual(await aria(), { live: 'polite', role: null, contains: true, value: '25', range: ['0', '100'] });
    await p.page.click('#playBtn');
    await p.waitForCall('play');
    await p.answer('play', { error: 'hors ligne' });
    await p.waitText('progLabel', 'Erreur : hors ligne');
    assert.deepEqual(await aria(), { live: 'assertive', role: 'alert', contains: true, value: '0', range: ['0', '100'] });
  } finally {
    await p.close();
  }
});

// Launcher page: talks to the native core through the bridge that the shell
// injects as window.torvane (commands through invoke, events through listen).
(function () {
  'use strict';

  // Host of the Vexo game server: the initial selection and the address of the
  // single entry shown when the catalogue comes back empty.
  const VEXO_HOST = 'vexo.torvane.net';
  const DEFAULT_PORT = 25565;

  const WORKING_LABEL = {
    install: 'INSTALLATION…',
    update: 'MISE À JOUR…',
    play: 'LANCEMENT…',
  };

  const $ = (id) => document.getElementById(id);
  const el = {
    account: $('account'),
    accName: $('accName'),
    logoutBtn: $('logoutBtn'),
    winMin: $('winMin'),
    winClose: $('winClose'),
    loginView: $('loginView'),
    loginBtn: $('loginBtn'),
    loginStatus: $('loginStatus'),
    loginErr: $('loginErr'),
    mainView: $('mainView'),
    updateBanner: $('updateBanner'),
    updateVer: $('updateVer'),
    serversList: $('serversList'),
    progLabel: $('progLabel'),
    progFill: $('progFill'),
    playBtn: $('playBtn'),
    settingsBtn: $('settingsBtn'),
    footVer: $('footVer'),
    settingsPanel: $('settingsPanel'),
    ramVal: $('ramVal'),
    ramSlider: $('ramSlider'),
    javaPath: $('javaPath'),
    saveSettings: $('saveSettings'),
    closeSettings: $('closeSettings'),
  };

  // ---- Page state -----------------------------------------------------------

  let cfg = { ram_mb: 4096, java_path: null, server: VEXO_HOST };
  let servers = [];
  let selectedServer = null;
  const runningIds = new Set();
  const busyIds = new Set();
  let playMode = 'play';

  // Label shown while an entry's play call runs, so that coming back to a busy
  // entry shows what it is doing rather than the previous entry's label.
  const busyLabels = new Map();
  // Entries whose play call has not answered yet (a start event takes them out
  // of busyIds before that), and those among them whose exit event already
  // arrived: the late answer must not mark them running again.
  const pendingPlays = new Set();
  const exitedWhileBusy = new Set();
  // Bumped on every start, exit and click of an entry. A state answer only
  // decides "running" when no such event happened since it was asked for,
  // otherwise a stale answer would undo what the events told us.
  const entryEpoch = new Map();
  const epochOf = (id) => entryEpoch.get(id) || 0;
  const bumpEpoch = (id) => entryEpoch.set(id, epochOf(id) + 1);

  // ---- Global error report --------------------------------------------------

  function showError(text) {
    el.loginErr.textContent = text;
    el.loginErr.hidden = false;
  }

  window.addEventListener('error', (ev) => {
    showError('JS: ' + (ev && ev.message ? ev.message : String(ev && ev.error)));
  });
  window.addEventListener('unhandledrejection', (ev) => {
    const reason = ev ? ev.reason : undefined;
    showError('Promesse: ' + (reason && reason.message ? reason.message : String(reason)));
  });

  // ---- Bridge ---------------------------------------------------------------

  const bridge = window.torvane;

  function bridgeFunction(subName, fnName) {
    if (!bridge) return null;
    const sub = bridge[subName];
    if (sub && typeof sub[fnName] === 'function') return sub[fnName].bind(sub);
    if (typeof bridge[fnName] === 'function') return bridge[fnName].bind(bridge);
    return null;
  }

  const invokeFn = bridgeFunction('core', 'invoke');
  const listenFn = bridgeFunction('event', 'listen');

  function bridgeMissingText() {
    if (!bridge) {
      return "API du lanceur introuvable : l'objet window.torvane est absent.";
    }
    const missing = [];
    if (!invokeFn) missing.push('invoke');
    if (!listenFn) missing.push('listen');
    return "API du lanceur introuvable : l'objet window.torvane est présent mais sans " +
      missing.join(' ni ') + '.';
  }

  // Always answers with a promise, also when the bridge throws synchronously.
  function call(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!invokeFn) {
        reject(bridgeMissingText());
        return;
      }
      Promise.resolve(invokeFn(cmd, args || {})).then(resolve, reject);
    });
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  // ---- Helpers --------------------------------------------------------------

  function escapeHtml(value) {
    if (value === undefined || value === null) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  const isApp = (entry) => entry.kind === 'app';
  const isSelected = (id) => selectedServer !== null && selectedServer.id === id;
  const nonEmpty = (v) => typeof v === 'string' && v !== '';

  function setFill(percent) {
    el.progFill.style.width = percent + '%';
  }

  // done / total as a whole percentage, halves rounded up, never above 100.
  // Integer arithmetic keeps e.g. 29/200 at 15 % where 29/200*100 gives 14.4999….
  function percentOf(done, total) {
    done = Number(done);
    total = Number(total);
    if (!(total > 0) || !(done > 0)) return 0;
    const pct = Math.floor((done * 200 + total) / (total * 2));
    return Math.min(100, pct);
  }

  // ---- Settings -------------------------------------------------------------

  function showConfigInControls() {
    el.ramSlider.value = String(cfg.ram_mb);
    el.ramVal.textContent = el.ramSlider.value;
    el.javaPath.value = cfg.java_path === null || cfg.java_path === undefined ? '' : String(cfg.java_path);
  }

  function saveConfig() {
    call('set_config', {
      ramMb: cfg.ram_mb,
      server: cfg.server,
      javaPath: cfg.java_path,
    }).catch(() => {});
  }

  async function loadConfig(pending) {
    try {
      const answer = await pending;
      if (answer && typeof answer === 'object') {
        cfg = {
          ram_mb: answer.ram_mb !== undefined ? answer.ram_mb : cfg.ram_mb,
          java_path: answer.java_path !== undefined ? answer.java_path : null,
          server: answer.server !== undefined ? answer.server : cfg.server,
        };
      }
    } catch (_) {
      // Keep the defaults.
    }
    showConfigInControls();
  }

  // ---- Catalogue and selection ----------------------------------------------

  function builtinServers() {
    return [{
      id: 'vexo',
      name: 'Vexo',
      sub: 'Monde refondu · moddé',
      address: VEXO_HOST,
      port: DEFAULT_PORT,
      emoji: '🚀',
    }];
  }

  async function loadServers(pending) {
    let list = [];
    try {
      const answer = await pending;
      if (Array.isArray(answer)) list = answer.filter((s) => s && typeof s === 'object');
    } catch (_) {
      list = [];
    }
    servers = list;
    if (servers.length === 0) servers = builtinServers();
    renderServers();
  }

  function renderServers() {
    el.serversList.innerHTML = '';
    for (const entry of servers) {
      const card = document.createElement('button');
      card.type = 'button';
      card.className = 'server-card';
      card.dataset.id = entry.id === undefined || entry.id === null ? '' : String(entry.id);
      card.innerHTML =
        '<div class="sc-emoji">' + (escapeHtml(entry.emoji) || '🎮') + '</div>' +
        '<div class="sc-name">' + escapeHtml(entry.name) + '</div>' +
        '<div class="sc-sub">' + escapeHtml(entry.sub) + '</div>';
      card.addEventListener('click', () => {
        selectEntry(entry);
        saveConfig();
      });
      el.serversList.appendChild(card);
    }
    const wanted = cfg.server;
    const match = servers.find((s) => s.id === wanted || (nonEmpty(s.address) && s.address === wanted));
    selectEntry(match || servers[0] || null);
  }

  function selectEntry(entry) {
    if (!entry) return;
    selectedServer = entry;
    cfg.server = entry.id;
    for (const card of el.serversList.querySelectorAll('.server-card')) {
      card.classList.toggle('sel', card.dataset.id === String(entry.id));
    }
    if (!el.mainView.hidden) refreshState();
  }

  // ---- Views ----------------------------------------------------------------

  function showLoginView() {
    el.mainView.hidden = true;
    el.account.hidden = true;
    el.loginView.hidden = false;
  }

  function showMainView(profile) {
    el.loginView.hidden = true;
    el.mainView.hidden = false;
    el.accName.textContent = profile && profile.name !== undefined && profile.name !== null ? String(profile.name) : '';
    el.account.hidden = false;
    if (selectedServer && busyIds.has(selectedServer.id)) {
      updateButton(null);
    } else {
      el.playBtn.disabled = true;
      el.playBtn.textContent = '…';
    }
  }

  // ---- Entry state and main button ------------------------------------------

  async function refreshState() {
    const entry = selectedServer;
    if (!entry) return;
    const id = entry.id;
    const epoch = epochOf(id);
    let state = null;
    try {
      state = isApp(entry)
        ? await call('app_state', { id, manifest: entry.manifest || '' })
        : await call('game_state', { id });
      if (!state || typeof state !== 'object') state = null;
    } catch (_) {
      state = null;
    }

    if (state && epochOf(id) === epoch) {
      if (state.running === true) runningIds.add(id);
      else runningIds.delete(id);
    }
    // The player moved on to another entry meanwhile: that entry's own
    // refresh owns the button, the banner and the footer.
    if (selectedServer !== entry) return;

    if (state && nonEmpty(state.latest)) {
      if (isApp(entry)) {
        const name = nonEmpty(state.name) ? state.name : (entry.name || '');
        el.footVer.textContent = name + ' · v' + state.latest;
      } else {
        const name = nonEmpty(state.name) ? state.name : 'Torvane';
        el.footVer.textContent = 'Pack ' + name + ' · v' + state.latest;
      }
    }

    if (state && state.needs_update === true) {
      const latest = state.latest === null || state.latest === undefined ? '' : String(state.latest);
      el.updateVer.textContent = nonEmpty(state.installed_version)
        ? 'v' + state.installed_version + ' → v' + latest
        : 'v' + latest;
      el.updateBanner.hidden = false;
    } else {
      el.updateBanner.hidden = true;
    }

    updateButton(state);
  }

  function updateButton(state) {
    const entry = selectedServer;
    if (!entry) return;
    const btn = el.playBtn;
    if (busyIds.has(entry.id)) {
      btn.disabled = true;
      btn.classList.add('busy');
      btn.textContent = busyLabels.get(entry.id) || '…';
      return;
    }
    if (runningIds.has(entry.id)) {
      btn.textContent = isApp(entry) ? 'OUVERT' : 'EN JEU';
      btn.disabled = true;
      btn.classList.add('busy');
      return;
    }
    btn.classList.remove('busy');
    btn.disabled = false;
    if (state && state.installed === false) {
      btn.textContent = 'INSTALLER';
      playMode = 'install';
    } else if (state && state.needs_update === true) {
      btn.textContent = 'METTRE À JOUR';
      playMode = 'update';
    } else {
      btn.textContent = isApp(entry) ? 'OUVRIR' : 'JOUER';
      playMode = 'play';
    }
  }

  async function onPlayClick() {
    const entry = selectedServer;
    if (!entry) return;
    const id = entry.id;
    if (busyIds.has(id) || runningIds.has(id)) return;

    const label = WORKING_LABEL[playMode] || '…';
    busyIds.add(id);
    busyLabels.set(id, label);
    pendingPlays.add(id);
    exitedWhileBusy.delete(id);
    bumpEpoch(id);
    el.playBtn.disabled = true;
    el.playBtn.classList.add('busy');
    el.playBtn.textContent = label;

    try {
      if (isApp(entry)) {
        await call('app_play', { id, manifest: entry.manifest || '' });
      } else {
        const port = typeof entry.port === 'number' && entry.port > 0 ? entry.port : DEFAULT_PORT;
        await call('play', { id, address: entry.address || '', port });
      }
      if (exitedWhileBusy.has(id)) {
        // It already ended before its start was confirmed.
        el.progLabel.textContent = isApp(entry) ? 'Prêt' : 'Prêt à jouer';
        setFill(0);
      } else {
        runningIds.add(id);
        el.progLabel.textContent = isApp(entry) ? (entry.name || '') + ' lancé !' : 'Jeu lancé — bon jeu !';
        setFill(100);
      }
    } catch (err) {
      // A refused or failed start leaves nothing running for this entry.
      runningIds.delete(id);
      el.progLabel.textContent = 'Erreur : ' + errorText(err);
      setFill(0);
    } finally {
      busyIds.delete(id);
      busyLabels.delete(id);
      pendingPlays.delete(id);
      exitedWhileBusy.delete(id);
      bumpEpoch(id);
      if (isSelected(id)) {
        if (runningIds.has(id)) updateButton(null);
        else refreshState();
      }
    }
  }

  // ---- Events ---------------------------------------------------------------

  function eventId(payload) {
    if (!payload || payload.id === undefined || payload.id === null || payload.id === '') return null;
    return String(payload.id);
  }

  function onProgress(payload) {
    if (!payload) return;
    el.progLabel.textContent = payload.label === undefined || payload.label === null ? '' : String(payload.label);
    setFill(percentOf(payload.done, payload.total));
  }

  function onStarted(payload) {
    const id = eventId(payload);
    if (id === null) return;
    runningIds.add(id);
    busyIds.delete(id);
    bumpEpoch(id);
    if (isSelected(id)) updateButton(null);
  }

  function onExited(payload) {
    const id = eventId(payload);
    if (id === null) return;
    if (pendingPlays.has(id)) exitedWhileBusy.add(id);
    runningIds.delete(id);
    busyIds.delete(id);
    bumpEpoch(id);
    if (isSelected(id)) {
      el.progLabel.textContent = isApp(selectedServer) ? 'Prêt' : 'Prêt à jouer';
      setFill(0);
      refreshState();
    }
  }

  function listenTo(name, handler) {
    return Promise.resolve(listenFn(name, (ev) => handler(ev ? ev.payload : undefined)));
  }

  // ---- Controls -------------------------------------------------------------

  el.playBtn.addEventListener('click', onPlayClick);

  el.loginBtn.addEventListener('click', async () => {
    el.loginErr.hidden = true;
    el.loginBtn.disabled = true;
    el.loginStatus.hidden = false;
    try {
      const profile = await call('microsoft_login');
      showMainView(profile);
      refreshState();
    } catch (err) {
      el.loginErr.textContent = errorText(err);
      el.loginErr.hidden = false;
    } finally {
      el.loginBtn.disabled = false;
      el.loginStatus.hidden = true;
    }
  });

  el.logoutBtn.addEventListener('click', () => {
    // A failure is left to the global report, which writes into the sign-in
    // view: show that view either way so the player can see it.
    call('logout').finally(showLoginView);
  });

  el.winMin.addEventListener('click', () => {
    if (bridge && bridge.window && typeof bridge.window.minimize === 'function') bridge.window.minimize();
  });
  el.winClose.addEventListener('click', () => {
    if (bridge && bridge.window && typeof bridge.window.close === 'function') bridge.window.close();
  });

  el.settingsBtn.addEventListener('click', () => {
    // Unsaved changes from a previous opening are dropped.
    showConfigInControls();
    el.settingsPanel.hidden = false;
  });
  el.closeSettings.addEventListener('click', () => {
    el.settingsPanel.hidden = true;
  });
  el.ramSlider.addEventListener('input', () => {
    el.ramVal.textContent = el.ramSlider.value;
  });
  el.saveSettings.addEventListener('click', () => {
    cfg.ram_mb = Number(el.ramSlider.value);
    const javaPath = el.javaPath.value.trim();
    cfg.java_path = javaPath === '' ? null : javaPath;
    saveConfig();
    el.settingsPanel.hidden = true;
  });

  // ---- Start ----------------------------------------------------------------

  async function boot() {
    if (!invokeFn || !listenFn) {
      showLoginView();
      showError(bridgeMissingText());
      return;
    }

    listenTo('progress', onProgress);
    listenTo('game-started', onStarted);
    listenTo('app-started', onStarted);
    listenTo('game-exited', onExited);
    listenTo('app-exited', onExited);

    // Ask for all three at once; the answers are used in this order.
    const pendingConfig = call('get_config');
    const pendingServers = call('get_servers');
    const pendingLogin = call('silent_login');
    // Each is awaited below; until then a rejection is not "unhandled".
    for (const p of [pendingConfig, pendingServers, pendingLogin]) p.catch(() => {});

    await loadConfig(pendingConfig);
    await loadServers(pendingServers);

    let profile = null;
    try {
      profile = await pendingLogin;
    } catch (_) {
      profile = null;
    }
    if (profile) {
      showMainView(profile);
      refreshState();
    } else {
      showLoginView();
    }
  }

  boot();
})();

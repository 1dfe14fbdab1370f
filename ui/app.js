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
    catalogueNotice: $('catalogueNotice'),
    serversList: $('serversList'),
    serversScroll: document.querySelector('.servers-scroll'),
    progLabel: $('progLabel'),
    progFill: $('progFill'),
    progTrack: document.querySelector('.prog-track'),
    playBtn: $('playBtn'),
    settingsBtn: $('settingsBtn'),
    footVer: $('footVer'),
    settingsPanel: $('settingsPanel'),
    ramVal: $('ramVal'),
    ramSlider: $('ramSlider'),
    javaPath: $('javaPath'),
    saveSettings: $('saveSettings'),
    closeSettings: $('closeSettings'),
    ramMachine: $('ramMachine'),
    memNotice: $('memNotice'),
    memWarn: $('memWarn'),
    crashPanel: $('crashPanel'),
    crashTitle: $('crashTitle'),
    crashClose: $('crashClose'),
    crashCause: $('crashCause'),
    crashMods: $('crashMods'),
    crashAction: $('crashAction'),
    copyReport: $('copyReport'),
    openLogs: $('openLogs'),
    crashNote: $('crashNote'),
    playbar: document.querySelector('.playbar'),
    footer: document.querySelector('.footer'),
  };

  // ---- Page state -----------------------------------------------------------

  let cfg = { ram_mb: 4096, java_path: null, server: VEXO_HOST };
  // What the machine allows (get_config's keys after the three of the file): the slider's top,
  // the machine's memory, and the saved value when it was brought down for this machine.
  const RAM_SLIDER_MIN = 2048;
  const RAM_SLIDER_MAX = 16384;
  let memory = { max: RAM_SLIDER_MAX, machine: null, saved: null };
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
  // The last crash of each entry (an end with a non-zero status or a signal), shown on the entry
  // until it is dismissed or played again: {title, message, action, mods, note, actionDone}.
  const crashes = new Map();
  // The pack's minimum memory from the last game state, when it publishes one.
  let packMinMemory = null;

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
    el.progTrack.setAttribute('aria-valuenow', String(percent));
  }

  // The progress line. An error keeps its whole text: it wraps, can be selected and copied, is
  // its own tooltip and is announced at once; any other text is one calm line.
  function setProgLabel(text, isError) {
    const label = el.progLabel;
    label.textContent = text;
    label.classList.toggle('prog-error', !!isError);
    if (isError) {
      label.title = text;
      label.setAttribute('role', 'alert');
      label.setAttribute('aria-live', 'assertive');
    } else {
      label.removeAttribute('title');
      label.removeAttribute('role');
      label.setAttribute('aria-live', 'polite');
    }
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
    el.ramSlider.max = String(memory.max);
    el.ramSlider.min = String(Math.min(RAM_SLIDER_MIN, memory.max));
    el.ramSlider.value = String(cfg.ram_mb);
    el.ramVal.textContent = el.ramSlider.value;
    el.javaPath.value = cfg.java_path === null || cfg.java_path === undefined ? '' : String(cfg.java_path);
    el.ramMachine.hidden = !Number.isInteger(memory.machine) || memory.machine <= 0;
    el.ramMachine.textContent = 'Mémoire de cette machine : ' + memory.machine + ' Mo (jusqu\'à ' + memory.max + ' Mo pour le jeu)';
    showMemoryNotice();
    showMemoryWarning();
  }

  // A value saved for a bigger machine was brought down: say so until the player saves another.
  function showMemoryNotice() {
    const lowered = Number.isInteger(memory.saved) && memory.saved > cfg.ram_mb;
    el.memNotice.hidden = !lowered;
    if (lowered) {
      el.memNotice.textContent = 'La mémoire enregistrée (' + memory.saved + ' Mo) dépasse ce que cette machine permet : ' +
        'le jeu recevra ' + cfg.ram_mb + ' Mo.';
    }
  }

  // Before Play: the selected game entry's pack asks for more memory than the setting gives.
  function showMemoryWarning() {
    const entry = selectedServer;
    const low = entry && !isApp(entry) && Number.isInteger(packMinMemory) && cfg.ram_mb < packMinMemory;
    el.memWarn.hidden = !low;
    if (low) {
      el.memWarn.textContent = 'Ce pack demande au moins ' + packMinMemory + ' Mo de mémoire ; le réglage actuel est de ' +
        cfg.ram_mb + ' Mo.';
    }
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
        memory = {
          max: Number.isInteger(answer.ram_max_mb) && answer.ram_max_mb > 0 ? answer.ram_max_mb : RAM_SLIDER_MAX,
          machine: Number.isInteger(answer.machine_mb) ? answer.machine_mb : null,
          saved: Number.isInteger(answer.ram_saved_mb) ? answer.ram_saved_mb : null,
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
      // Only the selected card is a Tab stop; the arrows move among the others.
      card.tabIndex = -1;
      // A name or subtitle cut short by the card shows its whole text as a tooltip.
      card.innerHTML =
        '<div class="sc-emoji">' + (escapeHtml(entry.emoji) || '🎮') + '</div>' +
        '<div class="sc-name" title="' + escapeHtml(entry.name) + '">' + escapeHtml(entry.name) + '</div>' +
        '<div class="sc-sub" title="' + escapeHtml(entry.sub) + '">' + escapeHtml(entry.sub) + '</div>';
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
      const sel = card.dataset.id === String(entry.id);
      card.classList.toggle('sel', sel);
      card.tabIndex = sel ? 0 : -1;
    }
    packMinMemory = null;
    showMemoryWarning();
    showCrash();
    if (!el.mainView.hidden) {
      keepInView(selectedCard());
      showWaiting();
      refreshState();
    }
  }

  function selectedCard() {
    if (!selectedServer) return null;
    return [...el.serversList.querySelectorAll('.server-card')]
      .find((c) => c.dataset.id === String(selectedServer.id)) || null;
  }

  // Scrolls the card grid just enough to show the whole card (nothing when it is in view).
  // Only the grid scrolls: scrollIntoView would also move the page's hidden overflow.
  function keepInView(card) {
    if (!card || el.mainView.hidden) return;
    const box = el.serversScroll.getBoundingClientRect();
    const r = card.getBoundingClientRect();
    const style = getComputedStyle(el.serversScroll);
    const top = box.top + parseFloat(style.paddingTop);
    const bottom = box.bottom - parseFloat(style.paddingBottom);
    if (r.top < top) el.serversScroll.scrollTop -= top - r.top;
    else if (r.bottom > bottom) el.serversScroll.scrollTop += Math.min(r.bottom - bottom, r.top - top);
  }

  // Arrows (and Home / End) move the focus among the cards; Enter or Space selects, as the
  // cards are buttons.
  function onCardKey(ev) {
    const cards = [...el.serversList.querySelectorAll('.server-card')];
    const i = cards.indexOf(document.activeElement);
    if (i < 0) return;
    const columns = Math.max(1, cards.filter((c) => c.offsetTop === cards[0].offsetTop).length);
    const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns, ArrowDown: columns }[ev.key];
    let j;
    if (step !== undefined) j = Math.max(0, Math.min(cards.length - 1, i + step));
    else if (ev.key === 'Home') j = 0;
    else if (ev.key === 'End') j = cards.length - 1;
    else return;
    ev.preventDefault();
    cards[j].focus({ preventScroll: true });
    keepInView(cards[j]);
  }

  // ---- Views ----------------------------------------------------------------

  function showLoginView() {
    closeSettingsPanel(false);
    el.mainView.hidden = true;
    el.account.hidden = true;
    el.loginView.hidden = false;
    el.loginBtn.focus();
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
    // The view itself takes the focus, so that the first Tab lands on the selected card rather
    // than on the title bar's buttons.
    el.mainView.focus({ preventScroll: true });
    keepInView(selectedCard());
  }

  // Between a switch of entry and its state's answer: an entry busy or running shows what the
  // page knows of it; any other waits, disabled, so that one entry's button never acts for another.
  function showWaiting() {
    const entry = selectedServer;
    if (!entry) return;
    if (busyIds.has(entry.id) || runningIds.has(entry.id)) {
      updateButton(null);
      return;
    }
    el.playBtn.disabled = true;
    el.playBtn.classList.remove('busy');
    el.playBtn.textContent = '…';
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

    if (!isApp(entry)) {
      packMinMemory = state && Number.isInteger(state.min_memory_mb) ? state.min_memory_mb : null;
      showMemoryWarning();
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
    crashes.delete(id);
    showCrash();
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
        // It already ended before its start was confirmed (the exit event set the label).
        if (!el.progLabel.classList.contains('prog-error')) setProgLabel(isApp(entry) ? 'Prêt' : 'Prêt à jouer');
        setFill(0);
      } else {
        runningIds.add(id);
        setProgLabel(isApp(entry) ? (entry.name || '') + ' lancé !' : 'Jeu lancé — bon jeu !');
        setFill(100);
      }
    } catch (err) {
      // A refused or failed start leaves nothing running for this entry.
      runningIds.delete(id);
      setProgLabel('Erreur : ' + errorText(err), true);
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
    setProgLabel(payload.label === undefined || payload.label === null ? '' : String(payload.label));
    setFill(percentOf(payload.done, payload.total));
  }

  // "Le jeu s'est arrêté (code N)." when an entry ended badly (a non-zero status, or a signal),
  // however long it ran; null for an ordinary end (the game's normal quit is status 0).
  function crashText(entry, payload) {
    let cause;
    if (Number.isInteger(payload.signal)) cause = 'signal ' + payload.signal;
    else if (Number.isInteger(payload.code) && payload.code !== 0) cause = 'code ' + payload.code;
    else return null;
    return (isApp(entry) ? "L'application s'est arrêtée (" : "Le jeu s'est arrêté (") + cause + ').';
  }

  // What the page offers for a crash's known cause: a memory change in one click, the provided
  // Java in place of the chosen one; null when nothing.
  function crashActionOf(action) {
    if (!action || typeof action !== 'object') return null;
    if (Number.isInteger(action.ram_mb) && action.ram_mb > 0) {
      const mb = action.ram_mb;
      return {
        label: (mb > cfg.ram_mb ? 'Augmenter la mémoire à ' : 'Réduire la mémoire à ') + mb + ' Mo',
        done: 'Mémoire réglée à ' + mb + ' Mo',
        apply: () => { cfg.ram_mb = mb; memory.saved = null; },
      };
    }
    if ('java_path' in action && action.java_path === null) {
      return {
        label: 'Utiliser le Java fourni',
        done: 'Java fourni utilisé',
        apply: () => { cfg.java_path = null; },
      };
    }
    return null;
  }

  function crashOf(entry, payload) {
    const title = crashText(entry, payload);
    if (!title) return null;
    const message = nonEmpty(payload.message) ? payload.message : null;
    const action = message ? crashActionOf(payload.action) : null;
    const mods = message && payload.action && Array.isArray(payload.action.mods)
      ? payload.action.mods.filter(nonEmpty) : [];
    return { title, message, action, mods, note: null, actionDone: false };
  }

  // The selected entry's crash, if it has one.
  function showCrash() {
    const crash = selectedServer ? crashes.get(selectedServer.id) : undefined;
    el.crashPanel.hidden = !crash;
    if (!crash) return;
    el.crashTitle.textContent = crash.title;
    el.crashCause.hidden = !crash.message;
    el.crashCause.textContent = crash.message || '';
    el.crashMods.hidden = crash.mods.length === 0;
    el.crashMods.textContent = 'Mods en cause : ' + crash.mods.join(', ');
    el.crashAction.hidden = !crash.action;
    if (crash.action) {
      el.crashAction.textContent = crash.actionDone ? crash.action.done : crash.action.label;
      el.crashAction.disabled = crash.actionDone;
    }
    el.crashNote.hidden = !crash.note;
    el.crashNote.textContent = crash.note || '';
  }

  function onCrashAction() {
    const crash = selectedServer ? crashes.get(selectedServer.id) : undefined;
    if (!crash || !crash.action || crash.actionDone) return;
    crash.action.apply();
    crash.actionDone = true;
    saveConfig();
    showConfigInControls();
    showCrash();
  }

  // Copier le rapport / Ouvrir le dossier: the outcome shows under the buttons.
  async function onCrashCommand(cmd, success) {
    const entry = selectedServer;
    const crash = entry ? crashes.get(entry.id) : undefined;
    if (!crash) return;
    try {
      await call(cmd, { id: entry.id });
      crash.note = success;
    } catch (err) {
      crash.note = 'Erreur : ' + errorText(err);
    }
    if (selectedServer === entry) showCrash();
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
    const entry = servers.find((s) => String(s.id) === id) || { id, kind: payload.kind };
    const crash = crashOf(entry, payload);
    if (crash) crashes.set(id, crash);
    else crashes.delete(id);
    if (isSelected(id)) {
      showCrash();
      if (crash) setProgLabel(crash.title, true);
      else setProgLabel(isApp(selectedServer) ? 'Prêt' : 'Prêt à jouer');
      setFill(0);
      refreshState();
    }
  }

  function listenTo(name, handler) {
    return Promise.resolve(listenFn(name, (ev) => handler(ev ? ev.payload : undefined)));
  }

  // ---- Controls -------------------------------------------------------------

  el.playBtn.addEventListener('click', onPlayClick);
  el.crashAction.addEventListener('click', onCrashAction);
  el.copyReport.addEventListener('click', () => onCrashCommand('copy_crash_report', 'Rapport copié dans le presse-papiers.'));
  el.openLogs.addEventListener('click', () => onCrashCommand('open_logs', 'Dossier des journaux ouvert.'));
  el.crashClose.addEventListener('click', () => {
    if (selectedServer) crashes.delete(selectedServer.id);
    showCrash();
  });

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
      // Disabling the button took the focus away; give it back for another try.
      if (!el.loginView.hidden && (document.activeElement === document.body || document.activeElement === null)) {
        el.loginBtn.focus();
      }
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

  // The settings panel is modal: while it is open everything of the view behind it is inert
  // (no click, no focus), Escape closes it like "Fermer", and the focus goes into it on opening
  // and back to the settings button on closing. The window's own buttons stay usable.
  const behindSettings = () => [el.account, el.updateBanner, el.memNotice, el.serversScroll, el.crashPanel, el.memWarn,
    el.playbar, el.footer];

  function openSettingsPanel() {
    // Unsaved changes from a previous opening are dropped.
    showConfigInControls();
    el.settingsPanel.hidden = false;
    for (const part of behindSettings()) part.inert = true;
    el.ramSlider.focus();
  }

  function closeSettingsPanel(refocus) {
    if (el.settingsPanel.hidden) return;
    el.settingsPanel.hidden = true;
    for (const part of behindSettings()) part.inert = false;
    if (refocus) el.settingsBtn.focus();
  }

  function onSettingsKey(ev) {
    if (el.settingsPanel.hidden) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      closeSettingsPanel(true);
    } else if (ev.key === 'Tab') {
      // Tab goes round the panel's own controls.
      const stops = [...el.settingsPanel.querySelectorAll('input, button')].filter((c) => !c.disabled);
      const first = stops[0];
      const last = stops[stops.length - 1];
      if (!el.settingsPanel.contains(document.activeElement)) {
        ev.preventDefault();
        first.focus();
      } else if (!ev.shiftKey && document.activeElement === last) {
        ev.preventDefault();
        first.focus();
      } else if (ev.shiftKey && document.activeElement === first) {
        ev.preventDefault();
        last.focus();
      }
    }
  }

  el.serversList.addEventListener('keydown', onCardKey);
  document.addEventListener('keydown', onSettingsKey);
  // The grid's height changes with the window and with a long error: the selected card stays in view.
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => keepInView(selectedCard())).observe(el.serversScroll);
  }

  el.settingsBtn.addEventListener('click', openSettingsPanel);
  el.closeSettings.addEventListener('click', () => {
    closeSettingsPanel(true);
  });
  el.ramSlider.addEventListener('input', () => {
    el.ramVal.textContent = el.ramSlider.value;
  });
  el.saveSettings.addEventListener('click', () => {
    cfg.ram_mb = Number(el.ramSlider.value);
    const javaPath = el.javaPath.value.trim();
    cfg.java_path = javaPath === '' ? null : javaPath;
    memory.saved = null;
    saveConfig();
    showMemoryNotice();
    showMemoryWarning();
    closeSettingsPanel(true);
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
    // The published catalogue was refused: the cards are the built-in list (the log says why).
    listenTo('catalogue-unverified', () => {
      el.catalogueNotice.hidden = false;
    });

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

// The page's way to the launcher, injected into the main window at document start as
// window.torvane: core.invoke(cmd, args) → Promise, event.listen(name, handler) → Promise<unlisten>,
// window.minimize() / close() / startDragging(). Every message to the native side is one JSON text
// posted to the "torvane" handler, which answers with a JSON text.
(() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.torvane;
  if (!channel) return;

  const post = (message) => channel.postMessage(JSON.stringify(message));
  const reasonText = (err) => String(err && err.message ? err.message : err);

  // Resolves with the command's JSON value; rejects with its error text.
  function invoke(cmd, args) {
    let sent;
    try {
      sent = post({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(reasonText(err));
    }
    return sent.then(
      (answer) => {
        const result = JSON.parse(answer);
        if (result.ok) return result.value;
        throw result.error;
      },
      (err) => {
        throw reasonText(err);
      },
    );
  }

  const listeners = new Map();

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: handler must be a function');
    const key = String(name);
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    // A wrapper per call, so one handler listened twice is called twice and unlistened once.
    const entry = (ev) => handler(ev);
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  }

  // Called by the native side with each event.
  function dispatch(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry({ event: name, payload });
      } catch (err) {
        // Surface the handler's fault as an uncaught error without stopping the other handlers.
        setTimeout(() => {
          throw err;
        });
      }
    }
  }

  const windowOp = (op) => post({ kind: 'window', op }).then(() => undefined, (err) => {
    throw reasonText(err);
  });

  Object.defineProperty(window, '__torvaneDispatch', { value: dispatch });
  Object.defineProperty(window, 'torvane', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      window: Object.freeze({
        minimize: () => windowOp('minimize'),
        close: () => windowOp('close'),
        startDragging: () => windowOp('startDragging'),
      }),
    }),
    enumerable: true,
  });

  // A press within RESIZE_BAND pixels of the window's edge resizes the frameless window, and a
  // press on an element marked as a drag region (or inside one) moves it, unless either lands on
  // an element that handles clicks itself: those always get their click.
  const CONTROLS = 'button, input, select, textarea, option, label, summary, a[href], [contenteditable], ' +
    '[role="button"], [tabindex]:not([tabindex="-1"])';
  const RESIZE_BAND = 5;
  const nearEdge = (e) => e.clientX < RESIZE_BAND || e.clientY < RESIZE_BAND ||
    e.clientX >= window.innerWidth - RESIZE_BAND || e.clientY >= window.innerHeight - RESIZE_BAND;
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.defaultPrevented) return;
    const target = e.target instanceof Element ? e.target : null;
    if (target && target.closest(CONTROLS)) return;
    if (nearEdge(e)) {
      e.preventDefault();
      windowOp('startResizing').catch(() => {});
      return;
    }
    if (!target || !target.closest('[data-drag-region]')) return;
    e.preventDefault();
    windowOp('startDragging').catch(() => {});
  });

  post({ kind: 'ready' }).catch(() => {});
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => post({ kind: 'painted' }).catch(() => {})));
  if (document.readyState === 'complete') painted();
  else window.addEventListener('load', painted, { once: true });
})();

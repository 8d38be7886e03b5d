// The share page: one sharing link's folder, read through the web API. The
// link id is the last component of the page's own path; every URL is made
// relative to the page, so the page works below any path prefix.
'use strict';

(() => {
  const PAGE_SIZE = 200;
  const linkId = decodeURIComponent(location.pathname.split('/').pop() || '');

  const $ = (id) => document.getElementById(id);
  const view = {
    crumbs: $('crumbs'),
    count: $('count'),
    login: $('login'),
    form: $('login-form'),
    password: $('password'),
    loginError: $('login-error'),
    loginButton: $('login-button'),
    message: $('message'),
    grid: $('grid'),
    more: $('more'),
    viewer: $('viewer'),
    viewerImage: $('viewer-image'),
    viewerCaption: $('viewer-caption'),
    viewerPlay: $('viewer-play'),
    viewerPrev: $('viewer-prev'),
    viewerNext: $('viewer-next'),
    viewerClose: $('viewer-close'),
  };

  const state = {
    root: null,       // the link's own folder, as the web API names it
    path: null,       // the folder shown
    entries: [],      // what is shown of it, in order
    media: [],        // indexes into entries of the images and videos
    total: 0,
    loading: false,
    generation: 0,    // a newer folder voids the answers for an older one
    viewing: -1,      // index into media, -1 when the viewer is closed
    openedFrom: null, // the tile to give the focus back to
    loggedIn: false,
  };

  function apiUrl(params) {
    const url = new URL('../webapi', location.href);
    for (const [name, value] of Object.entries(params)) {
      url.searchParams.set(name, String(value));
    }
    return url.href;
  }

  // Version 2 takes "path" as JSON array text, so a name with a comma in it
  // is not split.
  function thumbUrl(path, size) {
    return apiUrl({
      api: 'ZEDA.FolderSharing.Thumb', version: 2, method: 'get',
      path: JSON.stringify([path]), size, _sharing_id: linkId,
    });
  }

  function pageUrl(path) {
    return path === null || path === state.root ? location.pathname : '?path=' + encodeURIComponent(path);
  }

  function baseName(path) {
    const parts = String(path).split('/').filter(Boolean);
    return parts.length ? parts[parts.length - 1] : '';
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // A click that the browser would not open elsewhere (new tab, window).
  function isPlainClick(event) {
    return event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey;
  }

  // The folder's answer: ok with the data, refused (the link wants a
  // password, or is not usable), missing (not a folder of this link), error.
  async function fetchList(path, offset) {
    const params = { api: 'ZEDA.FolderSharing.List', version: 1, method: 'list', offset, limit: PAGE_SIZE };
    if (path !== null) params.path = path;
    let reply;
    try {
      reply = await fetch(apiUrl(params), {
        headers: { 'X-ZEDA-Sharing': linkId }, credentials: 'same-origin', cache: 'no-store',
      });
    } catch (failure) {
      return { kind: 'error' };
    }
    if (reply.status === 404) return { kind: 'missing' };
    const body = await reply.json().catch(() => null);
    if (body && body.success) return { kind: 'ok', data: body.data };
    if (body && body.error && body.error.code === 407) return { kind: 'refused' };
    return { kind: 'error' };
  }

  function showMessage(text) {
    view.message.textContent = text || '';
    view.message.hidden = !text;
  }

  function showOnly(part) {
    view.login.hidden = part !== 'login';
    view.grid.hidden = part !== 'grid';
    if (part !== 'grid') view.more.hidden = true;
    if (part !== 'message') showMessage(null);
  }

  function showLogin() {
    showOnly('login');
    view.crumbs.replaceChildren(element('span', 'crumb current', 'Shared folder'));
    view.count.textContent = '';
    document.title = 'Protected folder';
    view.password.focus();
  }

  function showProblem(text) {
    showOnly('message');
    showMessage(text);
    view.count.textContent = '';
  }

  async function openFolder(path, historyMode) {
    const generation = ++state.generation;
    closeViewer();
    state.loading = true;
    const result = await fetchList(path, 0);
    state.loading = false;
    if (generation !== state.generation) return;

    if (result.kind === 'refused') {
      if (state.loggedIn) {
        showProblem('This shared folder is no longer available.');
      } else {
        showLogin();
      }
      return;
    }
    if (result.kind === 'missing') {
      showProblem('This folder is not available.');
      return;
    }
    if (result.kind !== 'ok') {
      showProblem('Something went wrong. Please try again later.');
      return;
    }

    const data = result.data;
    state.root = data.root;
    state.path = data.path;
    state.total = data.total;
    state.entries = [];
    state.media = [];
    if (historyMode === 'push') {
      history.pushState({ path: data.path }, '', pageUrl(data.path));
    } else if (historyMode === 'replace') {
      history.replaceState({ path: data.path }, '', pageUrl(data.path));
    }
    showOnly('grid');
    view.grid.replaceChildren();
    renderCrumbs();
    appendEntries(data.entries);
    if (state.total === 0) {
      showMessage('This folder is empty.');
    }
    window.scrollTo(0, 0);
  }

  async function loadMore() {
    if (state.loading || state.path === null || state.entries.length >= state.total) return;
    const generation = state.generation;
    state.loading = true;
    const result = await fetchList(state.path, state.entries.length);
    state.loading = false;
    if (generation !== state.generation) return;
    if (result.kind !== 'ok' || result.data.entries.length === 0) {
      // The folder changed or went away meanwhile: show what there is.
      state.total = state.entries.length;
    } else {
      state.total = result.data.total;
      appendEntries(result.data.entries);
    }
    updateMore();
  }

  // Loads the next page when the end of the grid comes near.
  const nearEnd = new IntersectionObserver((seen) => {
    if (seen.some((item) => item.isIntersecting)) loadMore();
  }, { rootMargin: '800px' });

  function updateMore() {
    view.more.hidden = state.entries.length >= state.total;
    view.count.textContent = state.total === 1 ? '1 item' : state.total + ' items';
    if (!view.more.hidden) {
      // Observing anew reports at once, also when the end was already near.
      nearEnd.unobserve(view.more);
      nearEnd.observe(view.more);
    }
  }

  function renderCrumbs() {
    const crumbs = [{ name: baseName(state.root) || 'Shared folder', path: state.root }];
    const below = state.path.startsWith(state.root) ? state.path.slice(state.root.length) : '';
    let path = state.root.replace(/\/+$/, '');
    for (const part of below.split('/').filter(Boolean)) {
      path += '/' + part;
      crumbs.push({ name: part, path });
    }
    const nodes = [];
    crumbs.forEach((crumb, index) => {
      if (index > 0) nodes.push(element('span', 'crumb-separator', '/'));
      if (index === crumbs.length - 1) {
        const current = element('span', 'crumb current', crumb.name);
        current.setAttribute('aria-current', 'page');
        nodes.push(current);
      } else {
        const link = element('a', 'crumb', crumb.name);
        link.href = pageUrl(crumb.path);
        link.addEventListener('click', (event) => {
          if (!isPlainClick(event)) return;
          event.preventDefault();
          openFolder(crumb.path, 'push');
        });
        nodes.push(link);
      }
    });
    view.crumbs.replaceChildren(...nodes);
    document.title = crumbs[crumbs.length - 1].name;
  }

  function appendEntries(entries) {
    const tiles = document.createDocumentFragment();
    for (const entry of entries) {
      const index = state.entries.push(entry) - 1;
      if (entry.kind === 'folder') {
        tiles.append(folderTile(entry));
      } else {
        tiles.append(mediaTile(entry, state.media.push(index) - 1));
      }
    }
    view.grid.append(tiles);
    updateMore();
  }

  function folderTile(entry) {
    const tile = element('li', 'tile folder');
    const link = element('a', 'tile-link');
    link.href = pageUrl(entry.path);
    link.title = entry.name;
    link.addEventListener('click', (event) => {
      if (!isPlainClick(event)) return;
      event.preventDefault();
      openFolder(entry.path, 'push');
    });
    const icon = element('span', 'folder-icon');
    icon.setAttribute('aria-hidden', 'true');
    link.append(icon, element('span', 'tile-name', entry.name));
    tile.append(link);
    return tile;
  }

  function mediaTile(entry, mediaIndex) {
    const tile = element('li', 'tile ' + entry.kind);
    const link = element('a', 'tile-link');
    link.href = thumbUrl(entry.path, 'xl');
    link.title = entry.name;
    link.addEventListener('click', (event) => {
      if (!isPlainClick(event)) return;
      event.preventDefault();
      openViewer(mediaIndex, link);
    });
    const image = element('img', 'thumb');
    image.alt = entry.name;
    image.loading = 'lazy';
    image.decoding = 'async';
    image.width = 256;
    image.height = 256;
    image.sizes = '(max-width: 600px) 34vw, 240px';
    image.srcset = thumbUrl(entry.path, 'small') + ' 256w, ' + thumbUrl(entry.path, 'medium') + ' 512w';
    image.src = thumbUrl(entry.path, 'small');
    image.addEventListener('error', () => tile.classList.add('broken'), { once: true });
    link.append(image);
    if (entry.kind === 'video') {
      const badge = element('span', 'play-badge');
      badge.setAttribute('aria-hidden', 'true');
      link.append(badge);
    }
    link.append(element('span', 'tile-name', entry.name));
    tile.append(link);
    return tile;
  }

  function openViewer(mediaIndex, from) {
    if (mediaIndex < 0 || mediaIndex >= state.media.length) return;
    const wasOpen = state.viewing >= 0;
    state.viewing = mediaIndex;
    if (from) state.openedFrom = from;
    const entry = state.entries[state.media[mediaIndex]];
    view.viewerImage.removeAttribute('src');
    view.viewerImage.alt = entry.name;
    view.viewerImage.src = thumbUrl(entry.path, 'xl');
    view.viewerCaption.textContent = entry.name + (entry.kind === 'video' ? ' (video)' : '');
    view.viewerPlay.hidden = entry.kind !== 'video';
    view.viewerPrev.disabled = mediaIndex === 0;
    view.viewerNext.disabled = mediaIndex === state.media.length - 1 && state.entries.length >= state.total;
    view.viewer.hidden = false;
    document.body.classList.add('viewing');
    if (!wasOpen) view.viewerClose.focus();
    preload(mediaIndex + 1);
    preload(mediaIndex - 1);
    // Reaching the end of what is shown brings the next page.
    if (mediaIndex >= state.media.length - 3) loadMore();
  }

  function preload(mediaIndex) {
    if (mediaIndex < 0 || mediaIndex >= state.media.length) return;
    const image = new Image();
    image.src = thumbUrl(state.entries[state.media[mediaIndex]].path, 'xl');
  }

  function step(by) {
    if (state.viewing < 0) return;
    const next = state.viewing + by;
    if (next >= 0 && next < state.media.length) openViewer(next);
  }

  function closeViewer() {
    if (state.viewing < 0) return;
    state.viewing = -1;
    view.viewer.hidden = true;
    view.viewerImage.removeAttribute('src');
    document.body.classList.remove('viewing');
    if (state.openedFrom && document.contains(state.openedFrom)) state.openedFrom.focus();
    state.openedFrom = null;
  }

  function showLoginError(text) {
    view.loginError.textContent = text;
    view.loginError.hidden = false;
    view.password.select();
    view.password.focus();
  }

  // The password goes in the body, never in a URL; the session comes back
  // as an HttpOnly cookie that the later requests carry.
  async function logIn(event) {
    event.preventDefault();
    const password = view.password.value;
    if (!password) {
      showLoginError('Enter the password.');
      return;
    }
    view.loginButton.disabled = true;
    view.loginError.hidden = true;
    let outcome = 'error';
    try {
      const reply = await fetch(new URL('../webapi', location.href).href, {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        body: new URLSearchParams({
          api: 'ZEDA.FolderSharing.Login', version: '1', method: 'login', _sharing_id: linkId, password,
        }),
      });
      const body = await reply.json().catch(() => null);
      if (body && body.success) outcome = 'ok';
      else if (body && body.error && body.error.code === 407) outcome = 'refused';
    } catch (failure) {
      outcome = 'error';
    }
    view.loginButton.disabled = false;
    if (outcome === 'ok') {
      state.loggedIn = true;
      view.password.value = '';
      openFolder(new URLSearchParams(location.search).get('path'), 'replace');
    } else if (outcome === 'refused') {
      showLoginError('Wrong password, or this link is no longer valid.');
    } else {
      showLoginError('The password could not be checked. Please try again.');
    }
  }

  function onKey(event) {
    if (state.viewing < 0) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      closeViewer();
    } else if (event.key === 'ArrowLeft') {
      event.preventDefault();
      step(-1);
    } else if (event.key === 'ArrowRight') {
      event.preventDefault();
      step(1);
    } else if (event.key === 'Tab') {
      // The dialog keeps the focus while it is open.
      const buttons = [view.viewerClose, view.viewerPrev, view.viewerNext].filter((b) => !b.disabled);
      const at = buttons.indexOf(document.activeElement);
      event.preventDefault();
      buttons[(at + (event.shiftKey ? buttons.length - 1 : 1)) % buttons.length].focus();
    }
  }

  function watchSwipes() {
    let startX = null;
    let startY = null;
    view.viewer.addEventListener('touchstart', (event) => {
      if (event.touches.length !== 1) return;
      startX = event.touches[0].clientX;
      startY = event.touches[0].clientY;
    }, { passive: true });
    view.viewer.addEventListener('touchend', (event) => {
      if (startX === null || event.changedTouches.length !== 1) return;
      const dx = event.changedTouches[0].clientX - startX;
      const dy = event.changedTouches[0].clientY - startY;
      startX = null;
      if (Math.abs(dx) > 50 && Math.abs(dx) > Math.abs(dy)) step(dx < 0 ? 1 : -1);
    });
  }

  function start() {
    view.form.addEventListener('submit', logIn);
    view.viewerClose.addEventListener('click', closeViewer);
    view.viewerPrev.addEventListener('click', () => step(-1));
    view.viewerNext.addEventListener('click', () => step(1));
    view.viewer.addEventListener('click', (event) => {
      if (event.target === view.viewer || event.target.classList.contains('viewer-figure')) closeViewer();
    });
    view.viewerImage.addEventListener('error', () => view.viewer.classList.add('broken'));
    view.viewerImage.addEventListener('load', () => view.viewer.classList.remove('broken'));
    document.addEventListener('keydown', onKey);
    watchSwipes();
    window.addEventListener('popstate', (event) => {
      const path = event.state && typeof event.state.path === 'string' ? event.state.path : null;
      openFolder(path, 'none');
    });
    openFolder(new URLSearchParams(location.search).get('path'), 'replace');
  }

  start();
})();

// The share page: one sharing link's folder, read through the web API. The
// link id is the last component of the page's own path; every URL is made
// relative to the page, so the page works below any path prefix.
//
// The page's own URL says what is shown: "?path=" the folder (absent for the
// link's own), "sort=date" the order (absent for by name), "#<path>" the
// picture open in the viewer. Any of them can be sent to someone else.
'use strict';

(() => {
  const PAGE_SIZE = 200;
  const SLIDE_MS = 4000;
  const linkId = decodeURIComponent(location.pathname.split('/').pop() || '');

  const $ = (id) => document.getElementById(id);
  const view = {
    crumbs: $('crumbs'),
    count: $('count'),
    tools: $('tools'),
    sort: $('sort'),
    slideshowStart: $('slideshow-start'),
    downloadFolder: $('download-folder'),
    title: $('folder-title'),
    expiry: $('expiry'),
    login: $('login'),
    form: $('login-form'),
    password: $('password'),
    loginError: $('login-error'),
    loginButton: $('login-button'),
    dead: $('dead'),
    message: $('message'),
    messageText: $('message-text'),
    messageAction: $('message-action'),
    grid: $('grid'),
    more: $('more'),
    viewer: $('viewer'),
    viewerImage: $('viewer-image'),
    viewerVideo: $('viewer-video'),
    viewerProblem: $('viewer-problem'),
    viewerCaption: $('viewer-caption'),
    viewerPrev: $('viewer-prev'),
    viewerNext: $('viewer-next'),
    viewerClose: $('viewer-close'),
    viewerDownload: $('viewer-download'),
    viewerSlideshow: $('viewer-slideshow'),
  };

  const state = {
    link: null,       // the link's state: { root, expires_at, download }
    root: null,       // the link's own folder, as the web API names it
    path: null,       // the folder shown
    sort: 'name',
    token: '',        // the listing the shown pages come from
    entries: [],      // what is shown of it, in order
    media: [],        // indexes into entries of the images and videos
    total: 0,
    loading: false,
    generation: 0,    // a newer folder voids the answers for an older one
    viewing: -1,      // index into media, -1 when the viewer is closed
    openedFrom: null, // the tile to give the focus back to
    slideshow: null,  // the timer of a running slideshow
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

  function downloadUrl(path) {
    return apiUrl({ api: 'ZEDA.FolderSharing.Download', version: 1, method: 'get', path, _sharing_id: linkId });
  }

  // The page's URL for a folder in the current order, and a picture in it.
  function pageUrl(path, picture) {
    const query = new URLSearchParams();
    if (path !== null && path !== state.root) query.set('path', path);
    if (state.sort !== 'name') query.set('sort', state.sort);
    const search = query.toString();
    return location.pathname + (search ? '?' + search : '') + (picture ? '#' + encodeURI(picture) : '');
  }

  function pictureInUrl() {
    if (!location.hash || location.hash.length < 2) return null;
    try {
      return decodeURI(location.hash.slice(1));
    } catch (failure) {
      return null;
    }
  }

  function parentOf(path) {
    const trimmed = String(path).replace(/\/+$/, '');
    const slash = trimmed.lastIndexOf('/');
    return slash > 0 ? trimmed.slice(0, slash) : trimmed;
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

  // What the link is for this visitor: 'open' with its details, 'password',
  // 'unavailable' (unknown, expired and revoked alike), or 'error'.
  async function fetchLinkState() {
    try {
      const reply = await fetch(apiUrl({
        api: 'ZEDA.FolderSharing.Login', version: 1, method: 'state', _sharing_id: linkId,
      }), { credentials: 'same-origin', cache: 'no-store' });
      const body = await reply.json().catch(() => null);
      if (body && body.success && body.data && typeof body.data.state === 'string') return body.data;
    } catch (failure) {
      // reported below
    }
    return { state: 'error' };
  }

  // The folder's answer: ok with the data, refused (the link wants a
  // password, or is not usable), missing (not a folder of this link), error.
  async function fetchList(path, offset) {
    const params = {
      api: 'ZEDA.FolderSharing.List', version: 1, method: 'list', offset, limit: PAGE_SIZE, sort: state.sort,
    };
    if (path !== null) params.path = path;
    if (offset > 0 && state.token) params.token = state.token;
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

  function showMessage(text, offerTop) {
    view.messageText.textContent = text || '';
    view.message.hidden = !text;
    view.messageAction.hidden = !offerTop;
    if (offerTop) view.messageAction.href = pageUrl(state.root);
  }

  function showOnly(part) {
    view.login.hidden = part !== 'login';
    view.dead.hidden = part !== 'dead';
    view.grid.hidden = part !== 'grid';
    view.tools.hidden = part !== 'grid';
    view.title.hidden = part !== 'grid';
    view.expiry.hidden = part !== 'grid' || !view.expiry.textContent;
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

  // The same page for every link that does not work, whatever the reason.
  function showDead() {
    closeViewer();
    showOnly('dead');
    view.crumbs.replaceChildren(element('span', 'crumb current', 'Shared folder'));
    view.count.textContent = '';
    document.title = 'Link not available';
  }

  function showProblem(text, offerTop) {
    showOnly('message');
    showMessage(text, offerTop);
    view.count.textContent = '';
  }

  function expiryText(seconds) {
    if (seconds === null || seconds === undefined) return '';
    const when = new Date(seconds * 1000);
    const format = new Intl.DateTimeFormat(undefined, { dateStyle: 'long', timeStyle: 'short' });
    return 'This link works until ' + format.format(when) + '.';
  }

  function applyLink(link) {
    state.link = link;
    state.root = link.root;
    view.expiry.textContent = expiryText(link.expires_at);
    view.downloadFolder.hidden = !link.download;
  }

  // The link's state decides what comes first: its folder, the password
  // form, or the page of a link that does not work.
  async function begin(historyMode) {
    const link = await fetchLinkState();
    if (link.state === 'open') {
      applyLink(link);
      const picture = pictureInUrl();
      const path = new URLSearchParams(location.search).get('path') ?? (picture ? parentOf(picture) : null);
      await openFolder(path, historyMode, picture);
    } else if (link.state === 'password') {
      showLogin();
    } else if (link.state === 'unavailable') {
      showDead();
    } else {
      showProblem('Something went wrong. Please try again later.');
    }
  }

  async function openFolder(path, historyMode, picture) {
    const generation = ++state.generation;
    closeViewer();
    state.loading = true;
    const result = await fetchList(path, 0);
    state.loading = false;
    if (generation !== state.generation) return;

    if (result.kind === 'refused') {
      // Revoked, expired or logged out meanwhile: ask the link again.
      begin('none');
      return;
    }
    if (result.kind === 'missing') {
      renderCrumbsFor(state.root, state.root);
      showProblem('This folder is not available.', path !== null && path !== state.root);
      document.title = 'Folder not available';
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
    state.token = data.token || '';
    state.entries = [];
    state.media = [];
    if (historyMode === 'push') {
      history.pushState({ path: data.path }, '', pageUrl(data.path));
    } else if (historyMode === 'replace') {
      history.replaceState({ path: data.path }, '', pageUrl(data.path, picture));
    }
    showOnly('grid');
    view.grid.replaceChildren();
    renderCrumbsFor(state.root, state.path);
    view.title.textContent = baseName(state.path) || 'Shared folder';
    if (state.link && state.link.download) view.downloadFolder.href = downloadUrl(state.path);
    appendEntries(data.entries);
    if (state.total === 0) {
      showMessage('This folder is empty.');
      view.message.hidden = false;
    }
    if (picture && parentOf(picture) === parentOf(state.path + '/x')) {
      await openPicture(picture, generation);
    } else {
      window.scrollTo(0, 0);
    }
  }

  // Opens the picture a URL names, loading pages until it shows up.
  async function openPicture(picture, generation) {
    for (;;) {
      const at = state.media.findIndex((index) => state.entries[index].path === picture);
      if (at >= 0) {
        openViewer(at, null);
        return;
      }
      if (state.entries.length >= state.total || generation !== state.generation) return;
      const before = state.entries.length;
      await loadMore();
      if (state.entries.length === before) return;
    }
  }

  async function loadMore() {
    if (state.loading || state.path === null || state.entries.length >= state.total) return;
    const generation = state.generation;
    state.loading = true;
    const result = await fetchList(state.path, state.entries.length);
    state.loading = false;
    if (generation !== state.generation) return;
    if (result.kind === 'ok' && result.data.token && state.token && result.data.token !== state.token) {
      // The listing the first pages came from is gone: start again.
      openFolder(state.path, 'none');
      return;
    }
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
    view.slideshowStart.hidden = state.media.length === 0;
    if (!view.more.hidden) {
      // Observing anew reports at once, also when the end was already near.
      nearEnd.unobserve(view.more);
      nearEnd.observe(view.more);
    }
  }

  function renderCrumbsFor(root, path) {
    const rootName = baseName(root) || 'Shared folder';
    const crumbs = [{ name: rootName, path: root }];
    const below = path && root && path.startsWith(root) ? path.slice(root.length) : '';
    let at = String(root || '').replace(/\/+$/, '');
    for (const part of below.split('/').filter(Boolean)) {
      at += '/' + part;
      crumbs.push({ name: part, path: at });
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

  // The name under the picture is the link's text, so the picture itself
  // is left out of what a screen reader says.
  function mediaTile(entry, mediaIndex) {
    const tile = element('li', 'tile ' + entry.kind);
    const link = element('a', 'tile-link');
    link.href = pageUrl(state.path, entry.path);
    link.addEventListener('click', (event) => {
      if (!isPlainClick(event)) return;
      event.preventDefault();
      openViewer(mediaIndex, link);
    });
    const frame = element('span', 'tile-picture');
    const image = element('img', 'thumb');
    image.alt = '';
    image.loading = 'lazy';
    image.decoding = 'async';
    image.width = 256;
    image.height = 256;
    image.sizes = '(max-width: 600px) 34vw, 240px';
    image.srcset = thumbUrl(entry.path, 'small') + ' 256w, ' + thumbUrl(entry.path, 'medium') + ' 512w';
    image.src = thumbUrl(entry.path, 'small');
    image.addEventListener('error', () => tile.classList.add('broken'), { once: true });
    frame.append(image);
    if (entry.kind === 'video') {
      const badge = element('span', 'play-badge');
      badge.setAttribute('aria-hidden', 'true');
      frame.append(badge);
    }
    link.append(frame, element('span', 'tile-name', entry.name));
    if (entry.kind === 'video') link.append(element('span', 'visually-hidden', ' (video)'));
    tile.append(link);
    return tile;
  }

  // Videos play over the download API, when the link allows downloads;
  // otherwise the viewer shows their still.
  function canPlay(entry) {
    return entry.kind === 'video' && state.link && state.link.download;
  }

  function showPictureProblem(shown) {
    view.viewerProblem.hidden = !shown;
    view.viewer.classList.toggle('broken', shown);
  }

  function openViewer(mediaIndex, from) {
    if (mediaIndex < 0 || mediaIndex >= state.media.length) return;
    const wasOpen = state.viewing >= 0;
    state.viewing = mediaIndex;
    if (from) state.openedFrom = from;
    const entry = state.entries[state.media[mediaIndex]];
    const playing = canPlay(entry);
    stopVideo();
    showPictureProblem(false);
    view.viewerImage.removeAttribute('src');
    view.viewerImage.hidden = playing;
    view.viewerVideo.hidden = !playing;
    if (playing) {
      view.viewerVideo.poster = thumbUrl(entry.path, 'xl');
      view.viewerVideo.src = downloadUrl(entry.path);
    } else {
      view.viewerImage.alt = entry.name;
      view.viewerImage.src = thumbUrl(entry.path, 'xl');
    }
    view.viewerCaption.textContent = entry.name + (entry.kind === 'video' ? ' (video)' : '');
    view.viewerPrev.disabled = mediaIndex === 0;
    view.viewerNext.disabled = mediaIndex === state.media.length - 1 && state.entries.length >= state.total;
    view.viewerDownload.hidden = !(state.link && state.link.download);
    if (!view.viewerDownload.hidden) {
      view.viewerDownload.href = downloadUrl(entry.path);
      view.viewerDownload.setAttribute('download', entry.name);
    }
    view.viewer.hidden = false;
    document.body.classList.add('viewing');
    history.replaceState(history.state, '', pageUrl(state.path, entry.path));
    if (!wasOpen) view.viewerClose.focus();
    preload(mediaIndex + 1);
    preload(mediaIndex - 1);
    // Reaching the end of what is shown brings the next page.
    if (mediaIndex >= state.media.length - 3) loadMore();
    if (state.slideshow !== null) scheduleSlide();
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

  function stopVideo() {
    view.viewerVideo.pause();
    view.viewerVideo.removeAttribute('src');
    view.viewerVideo.removeAttribute('poster');
    view.viewerVideo.load();
  }

  function closeViewer() {
    stopSlideshow();
    if (state.viewing < 0) return;
    state.viewing = -1;
    view.viewer.hidden = true;
    view.viewerImage.removeAttribute('src');
    stopVideo();
    document.body.classList.remove('viewing');
    history.replaceState(history.state, '', pageUrl(state.path));
    if (state.openedFrom && document.contains(state.openedFrom)) state.openedFrom.focus();
    state.openedFrom = null;
  }

  // A slideshow moves on after a while, or when a video has played; a video
  // that cannot play never ends, so it gets the while of a picture.
  function scheduleSlide() {
    clearTimeout(state.slideshow);
    const entry = state.entries[state.media[state.viewing]];
    if (canPlay(entry) && !view.viewerVideo.error) {
      state.slideshow = 0;
      view.viewerVideo.play().catch(() => {});
      return;
    }
    state.slideshow = setTimeout(nextSlide, SLIDE_MS);
  }

  function nextSlide() {
    if (state.viewing < 0) return;
    if (state.viewing + 1 < state.media.length) {
      openViewer(state.viewing + 1);
    } else if (state.entries.length >= state.total) {
      openViewer(0);
    } else {
      loadMore().then(() => nextSlide());
    }
  }

  function startSlideshow() {
    if (state.media.length === 0) return;
    state.slideshow = 0;
    view.viewerSlideshow.setAttribute('aria-pressed', 'true');
    view.viewerSlideshow.textContent = 'Stop slideshow';
    if (state.viewing < 0) {
      openViewer(0, view.slideshowStart);
    } else {
      scheduleSlide();
    }
  }

  function stopSlideshow() {
    if (state.slideshow === null) return;
    clearTimeout(state.slideshow);
    state.slideshow = null;
    view.viewerSlideshow.setAttribute('aria-pressed', 'false');
    view.viewerSlideshow.textContent = 'Slideshow';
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
      view.password.value = '';
      begin('replace');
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
      const controls = [view.viewerSlideshow, view.viewerDownload, view.viewerClose, view.viewerPrev,
        view.viewerVideo, view.viewerNext].filter((c) => !c.hidden && !c.disabled);
      const at = controls.indexOf(document.activeElement);
      event.preventDefault();
      controls[(at + (event.shiftKey ? controls.length - 1 : 1)) % controls.length].focus();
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
    const sort = new URLSearchParams(location.search).get('sort');
    state.sort = sort === 'date' ? 'date' : 'name';
    view.sort.value = state.sort;
    view.sort.addEventListener('change', () => {
      state.sort = view.sort.value === 'date' ? 'date' : 'name';
      openFolder(state.path, 'replace');
    });
    view.form.addEventListener('submit', logIn);
    view.slideshowStart.addEventListener('click', startSlideshow);
    view.viewerSlideshow.addEventListener('click', () => (state.slideshow === null ? startSlideshow() : stopSlideshow()));
    view.viewerClose.addEventListener('click', closeViewer);
    view.viewerPrev.addEventListener('click', () => step(-1));
    view.viewerNext.addEventListener('click', () => step(1));
    view.viewer.addEventListener('click', (event) => {
      if (event.target === view.viewer || event.target.classList.contains('viewer-figure')) closeViewer();
    });
    view.viewerImage.addEventListener('error', () => {
      if (view.viewerImage.getAttribute('src')) showPictureProblem(true);
    });
    view.viewerImage.addEventListener('load', () => showPictureProblem(false));
    view.viewerVideo.addEventListener('error', () => {
      if (!view.viewerVideo.getAttribute('src')) return;
      showPictureProblem(true);
      if (state.slideshow !== null) scheduleSlide();
    });
    view.viewerVideo.addEventListener('ended', () => {
      if (state.slideshow !== null) nextSlide();
    });
    document.addEventListener('keydown', onKey);
    watchSwipes();
    window.addEventListener('popstate', (event) => {
      const path = event.state && typeof event.state.path === 'string' ? event.state.path : null;
      openFolder(path, 'none', pictureInUrl());
    });
    window.addEventListener('hashchange', () => {
      const picture = pictureInUrl();
      const at = picture ? state.media.findIndex((index) => state.entries[index].path === picture) : -1;
      if (at >= 0) openViewer(at, null);
      else if (!picture) closeViewer();
    });
    begin('replace');
  }

  start();
})();

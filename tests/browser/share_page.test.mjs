// The share page in headless Chromium against a real `zeda-webapi serve` on
// 127.0.0.1, on the demo photos and videos: the grid of a plain link, a
// sub-folder, the larger view, a password link, the phone layout, and the
// headers the page is served with.
//
// Environment (set by CTest): ZEDA_WEBAPI, the program; ZEDA_MODULES_DIR,
// its modules; ZEDA_DEMO_MEDIA, the script that makes the demo folder;
// ZEDA_ARTIFACTS_DIR, where the screenshots go.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const LOAD_TIMEOUT_MS = 120_000;  // request children run under AddressSanitizer
const PASSWORD = 'correct horse battery';
const SECOND_PASSWORD = 'another long passphrase';
const MANY_FOLDERS = 'Many albums';
const MANY = 450;
const SORTING = 'Sorting';
const BROKEN = 'Broken';
const UNPLAYABLE = 'Unplayable';
const DESKTOP = { viewport: { width: 1280, height: 800 } };
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const SIZES = { desktop: DESKTOP, phone: PHONE };

function required(name) {
  const value = process.env[name];
  assert.ok(value, `${name} must be set`);
  return value;
}

const webapi = required('ZEDA_WEBAPI');
const modulesDir = required('ZEDA_MODULES_DIR');
const demoMedia = required('ZEDA_DEMO_MEDIA');
const artifacts = required('ZEDA_ARTIFACTS_DIR');

function findOnPath(program) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir || '.', program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error(`${program} is not on PATH`);
}

function run(program, args, input) {
  return execFileSync(program, args, { input, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// useradd and userdel refuse while another process holds the password file.
async function retried(program, args) {
  for (let attempt = 0; ; ++attempt) {
    try {
      return run(program, args);
    } catch (failure) {
      if (attempt === 50) throw failure;
      await sleep(100);
    }
  }
}

function userExists(name) {
  return fs.readFileSync('/etc/passwd', 'utf8').split('\n').some((line) => line.startsWith(name + ':'));
}

// As root the link owner is a system user of its own, named as the other
// suites name theirs ("zt<pid>x..."), so that one left by a crashed run is
// removed by the next; otherwise the owner is whoever runs the test.
// As root, a user of the test's own (tag tells them apart); otherwise the
// user running the test.
async function makeOwner(tag = 'page') {
  if (process.getuid() !== 0) {
    return { name: os.userInfo().username, remove: async () => {} };
  }
  for (const line of fs.readFileSync('/etc/passwd', 'utf8').split('\n')) {
    const stale = /^(zt(\d+)x[^:]*):/.exec(line);
    if (stale && !fs.existsSync(`/proc/${stale[2]}`)) await retried('userdel', [stale[1]]).catch(() => {});
  }
  const name = `zt${process.pid}x0${tag}`;
  await retried('useradd', ['--no-create-home', '--shell', '/usr/sbin/nologin', '--user-group', name]);
  return {
    name,
    remove: async () => {
      if (userExists(name)) await retried('userdel', [name]);
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// `serve` until stop(); its log is kept for the failure messages.
function startServer(config) {
  const child = spawn(webapi, ['--config', config, '--modules', modulesDir, 'serve'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal || code)));
  const listening = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /listening on (http:\/\/\S+)/.exec(out);
      if (match) resolve(match[1]);
    });
    exited.then((status) => reject(new Error(`serve ended (${status}) before listening:\n${log}`)));
  });
  return {
    listening,
    log: () => log,
    stop: async () => {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

// The names the list API gives for a folder, in the page's order.
async function listed(base, linkId, folder) {
  const url = new URL('/webapi', base);
  url.search = new URLSearchParams({
    api: 'ZEDA.FolderSharing.List', version: '1', method: 'list', _sharing_id: linkId, path: folder,
  });
  const reply = await fetch(url);
  assert.equal(reply.status, 200);
  const body = await reply.json();
  assert.equal(body.success, true);
  return body.data.entries;
}

// Waits until every thumbnail on the page has loaded, bringing each into
// view since they load lazily; the names of those that did not.
async function unloadedThumbnails(page) {
  const images = page.locator('.grid img.thumb');
  for (let i = 0; i < await images.count(); ++i) {
    await images.nth(i).scrollIntoViewIfNeeded();
    await images.nth(i).evaluate((image, timeout) => new Promise((resolve) => {
      if (image.complete) return resolve();
      const timer = setTimeout(resolve, timeout);
      const done = () => { clearTimeout(timer); resolve(); };
      image.addEventListener('load', done, { once: true });
      image.addEventListener('error', done, { once: true });
    }), LOAD_TIMEOUT_MS);
  }
  return images.evaluateAll((all) => all.filter((image) => !(image.complete && image.naturalWidth > 0))
    .map((image) => image.alt));
}

// What axe-core finds wrong on the page as it stands, one line per rule.
async function axeViolations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(', ')}`);
  });
}

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// The files a visitor may see below a folder, by path below it.
function visibleFiles(folder, prefix = '') {
  const files = {};
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue;
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) {
      Object.assign(files, visibleFiles(full, prefix + entry.name + '/'));
    } else if (entry.isFile() && /\.(jpe?g|png|webp|heic|mp4)$/i.test(entry.name)) {
      files[prefix + entry.name] = sha256(fs.readFileSync(full));
    }
  }
  return files;
}

function tileNames(page) {
  return page.locator('.grid .tile .tile-name').allTextContents();
}

// Console errors and uncaught exceptions of a page: a policy violation or a
// failed request shows up here.
function watchProblems(page) {
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  return problems;
}

describe('share page', { timeout: 600_000 }, () => {
  let scratch;
  let owner;
  let service;
  let server;
  let browser;
  let plain;     // { id, url } of the link to the whole demo folder
  let protectedLink;  // the same for a password link to its Travel folder
  let secondProtected;  // a password link of its own to the Sorting folder
  let expected;  // what the demo folder holds: { folders, media, videos }
  let thumbsOnly;     // a link to the demo folder made with --no-download
  let expiring;       // a link to Travel that expires in a week
  let dead;           // the URLs of an unknown, an expired and a revoked link

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zeda-share-page-'));
    fs.chmodSync(scratch, 0o755);
    const media = path.join(scratch, 'demo');
    run('bash', [demoMedia, media]);
    // More entries than one page of the list API holds.
    for (let i = 0; i < MANY; ++i) {
      fs.mkdirSync(path.join(media, MANY_FOLDERS, `album ${String(i).padStart(3, '0')}`), { recursive: true });
    }
    const made = fs.readdirSync(media, { withFileTypes: true }).filter((entry) => !entry.name.startsWith('.'));
    expected = {
      folders: made.filter((entry) => entry.isDirectory()).map((entry) => entry.name),
      media: made.filter((entry) => entry.isFile()).map((entry) => entry.name),
      videos: made.filter((entry) => entry.isFile() && entry.name.endsWith('.mp4')).map((entry) => entry.name),
    };
    // Names whose order tells natural from byte order, and dates apart from it.
    fs.mkdirSync(path.join(media, SORTING));
    [['img_10.jpg', 3], ['img_9.jpg', 1], ['img_1.jpg', 2]].forEach(([name, age]) => {
      const file = path.join(media, SORTING, name);
      fs.copyFileSync(path.join(media, 'Aqua.jpg'), file);
      const when = new Date(Date.UTC(2020, 0, age));
      fs.utimesSync(file, when, when);
    });
    // A picture no decoder can read.
    fs.mkdirSync(path.join(media, BROKEN));
    fs.writeFileSync(path.join(media, BROKEN, 'broken.jpg'), Buffer.alloc(4096, 0x5a));
    // A video no browser can play, as anyone who may write the folder can
    // leave there, between two pictures.
    fs.mkdirSync(path.join(media, UNPLAYABLE));
    fs.copyFileSync(path.join(media, 'Aqua.jpg'), path.join(media, UNPLAYABLE, 'a.jpg'));
    fs.writeFileSync(path.join(media, UNPLAYABLE, 'b.mp4'), '<!doctype html><p>not a video</p>\n');
    fs.copyFileSync(path.join(media, 'Aqua.jpg'), path.join(media, UNPLAYABLE, 'c.jpg'));
    expected.folders.push(SORTING, BROKEN, UNPLAYABLE);
    // What a visitor must not see: hidden names, other types, a way out.
    fs.copyFileSync(path.join(media, 'Aqua.jpg'), path.join(media, '.hidden.jpg'));
    fs.writeFileSync(path.join(media, 'notes.txt'), 'not a picture\n');
    fs.symlinkSync(scratch, path.join(media, 'way out'));
    fs.chmodSync(media, 0o755);

    owner = await makeOwner();
    // serve's fronts run as it when serve starts as root.
    service = await makeOwner('svc');
    const port = await freePort();
    const config = path.join(scratch, 'zeda-webapi.toml');
    fs.writeFileSync(config, [
      `data_dir = "${path.join(scratch, 'data')}"`,
      '[server]',
      `listen = "127.0.0.1:${port}"`,
      `user = "${service.name}"`,
      'request_timeout_s = 300',
      '',
    ].join('\n'));
    run(webapi, ['--config', config, 'folder', 'add', 'demo', media, '--grant', `${owner.name}:ro`]);
    const created = (args, input) => {
      const [id, url] = run(webapi, ['--config', config, 'link', 'create', '--owner', owner.name, ...args], input)
        .trim().split('\n');
      return { id, url };
    };
    plain = created(['--path', '/demo']);
    protectedLink = created(['--path', '/demo/Travel', '--password-stdin'], PASSWORD + '\n');
    secondProtected = created(['--path', `/demo/${SORTING}`, '--password-stdin'], SECOND_PASSWORD + '\n');
    thumbsOnly = created(['--path', '/demo', '--no-download']);
    expiring = created(['--path', '/demo/Travel', '--expires', '7d']);
    const revoked = created(['--path', '/demo']);
    run(webapi, ['--config', config, 'link', 'revoke', revoked.id]);
    const expired = created(['--path', '/demo', '--expires', '1h']);
    run('sqlite3', [path.join(scratch, 'data', 'links.sqlite'),
      `UPDATE links SET expires_at = 1000 WHERE id = '${expired.id}'`]);
    dead = { unknown: plain.url.replace(/[^/]+$/, 'AAAAAAAAAAAAAAAAAAAAAA'), expired: expired.url, revoked: revoked.url };

    server = startServer(config);
    const base = await server.listening;
    assert.ok(plain.url.startsWith(base + '/s/'), `${plain.url} is served at ${base}`);

    browser = await chromium.launch({
      executablePath: findOnPath('chromium'),
      headless: true,
      timeout: 120_000,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  });

  after(async () => {
    await browser?.close();
    const status = await server?.stop();
    await owner?.remove();
    await service?.remove();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    if (status !== undefined && status !== 0) console.error(`serve ended with ${status}:\n${server.log()}`);
  });

  async function openPage(options = { viewport: { width: 1280, height: 860 } }) {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    page.setDefaultTimeout(LOAD_TIMEOUT_MS);
    return { context, page, problems: watchProblems(page) };
  }

  test('the URL of a plain link shows a thumbnail of every picture and video, each loaded', async () => {
    const { context, page, problems } = await openPage();
    await page.goto(plain.url);
    const tiles = page.locator('.grid .tile');
    await tiles.first().waitFor();
    assert.equal(await tiles.count(), expected.folders.length + expected.media.length, server.log());
    assert.equal(await page.locator('.grid img.thumb').count(), expected.media.length);
    assert.deepEqual(await unloadedThumbnails(page), []);
    assert.equal(await page.locator('.grid .tile.video .play-badge').count(), expected.videos.length);

    // In the list API's order, folders first; nothing hidden, foreign or out.
    const names = await tileNames(page);
    assert.deepEqual(names, (await listed(new URL(plain.url).origin, plain.id, '/demo')).map((e) => e.name));
    assert.deepEqual(names.slice(0, expected.folders.length).sort(), [...expected.folders].sort());
    assert.deepEqual([...names].sort(), [...expected.folders, ...expected.media].sort());
    assert.equal(await page.locator('#count').textContent(), `${names.length} items`);

    await page.screenshot({ path: path.join(artifacts, 'share-page.png'), fullPage: true });
    fs.writeFileSync(path.join(artifacts, 'share-page.txt'),
      `${expected.media.length} thumbnails loaded, ${expected.folders.length} folder(s)\n`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a sub-folder opens in place, keeps its URL and goes back', async () => {
    const { context, page, problems } = await openPage();
    await page.goto(plain.url);
    const travel = 'Travel';
    const inside = fs.readdirSync(path.join(scratch, 'demo', travel)).filter((name) => !name.startsWith('.'));
    await page.locator('.tile.folder .tile-link', { hasText: travel }).click();
    await page.waitForURL(/\?path=/);
    await page.locator('.grid .tile').nth(inside.length - 1).waitFor();
    assert.equal(await page.locator('.grid .tile').count(), inside.length);
    assert.deepEqual(await unloadedThumbnails(page), []);
    assert.deepEqual(await page.locator('#crumbs .crumb').allTextContents(), ['demo', travel]);
    assert.equal(await page.title(), travel);

    // Opened again from its own URL, as a bookmark would.
    await page.reload();
    await page.locator('.grid .tile').nth(inside.length - 1).waitFor();
    assert.equal(await page.locator('.grid .tile').count(), inside.length);

    await page.goBack();
    await page.waitForURL(plain.url);
    await page.locator('.grid .tile.folder').first().waitFor();
    assert.equal(await page.locator('.grid .tile').count(), expected.folders.length + expected.media.length);
    // The breadcrumb leads back too.
    await page.goForward();
    await page.locator('#crumbs a.crumb', { hasText: 'demo' }).click();
    await page.waitForURL(plain.url);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a click opens the larger view, which the keyboard moves through and closes', async () => {
    const { context, page, problems } = await openPage();
    await page.goto(plain.url);
    const media = page.locator('.grid .tile:not(.folder) .tile-link');
    await media.first().waitFor();
    const names = await page.locator('.grid .tile:not(.folder) .tile-name').allTextContents();
    const viewer = page.locator('#viewer');
    const image = page.locator('#viewer-image');
    const caption = page.locator('#viewer-caption');
    const shown = async () => image.evaluate((img) => new Promise((resolve) => {
      const report = () => resolve({ src: img.src, width: img.naturalWidth });
      if (img.complete && img.src) {
        report();
      } else {
        img.addEventListener('load', report, { once: true });
        img.addEventListener('error', report, { once: true });
      }
    }));

    await media.nth(0).click();
    await viewer.waitFor();
    assert.equal(await caption.textContent(), names[0]);
    const first = await shown();
    assert.match(first.src, /size=xl/);
    assert.ok(first.width > 0);

    await page.screenshot({ path: path.join(artifacts, 'share-page-viewer.png') });

    await page.keyboard.press('ArrowRight');
    assert.match(await caption.textContent(), new RegExp('^' + names[1].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    // A video plays in the viewer's player; a picture shows its thumbnail.
    if (await image.isVisible()) assert.ok((await shown()).width > 0);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');  // stays at the first
    assert.equal(await caption.textContent(), names[0]);

    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'hidden' });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a password link asks for the password, refuses a wrong one, then shows its grid', async () => {
    const { context, page, problems } = await openPage();
    await page.goto(protectedLink.url);
    const form = page.locator('#login-form');
    await form.waitFor();
    assert.equal(await page.locator('#grid').isVisible(), false);

    await page.fill('#password', 'not the password');
    await page.click('#login-button');
    const error = page.locator('#login-error');
    await error.waitFor();
    assert.match(await error.textContent(), /wrong password/i);
    await page.screenshot({ path: path.join(artifacts, 'share-page-login.png') });
    assert.equal(await page.locator('#grid').isVisible(), false);

    await page.fill('#password', PASSWORD);
    await page.click('#login-button');
    const inside = fs.readdirSync(path.join(scratch, 'demo', 'Travel')).filter((name) => !name.startsWith('.'));
    await page.locator('.grid .tile').nth(inside.length - 1).waitFor();
    assert.equal(await page.locator('.grid .tile').count(), inside.length);
    assert.equal(await form.isVisible(), false);
    assert.deepEqual(await unloadedThumbnails(page), []);

    const session = (await context.cookies()).find((cookie) => cookie.name.startsWith('sharing_sid_'));
    assert.ok(session, 'the login set the session cookie');
    assert.equal(session.httpOnly, true);
    // The wrong password's refusal is the one console error: a 403 reply.
    assert.ok(problems.every((problem) => /403/.test(problem)), problems.join('\n'));
    await context.close();
  });

  // Each link's session has a cookie of its own (sharing_sid_<id>): logging
  // in to a second link keeps the first one's, and both folders stay open.
  test('two password links logged in side by side in one browser both stay open', async () => {
    const { context, page, problems } = await openPage();
    const second = await context.newPage();
    second.setDefaultTimeout(LOAD_TIMEOUT_MS);
    const secondProblems = watchProblems(second);
    const links = [
      { page, link: protectedLink, password: PASSWORD, folder: 'Travel' },
      { page: second, link: secondProtected, password: SECOND_PASSWORD, folder: SORTING },
    ];
    const shows = async ({ page: tab, folder }) => {
      const inside = fs.readdirSync(path.join(scratch, 'demo', folder)).filter((name) => !name.startsWith('.'));
      await tab.locator('.grid .tile').nth(inside.length - 1).waitFor();
      assert.equal(await tab.locator('.grid .tile').count(), inside.length, folder);
      assert.equal(await tab.locator('#login-form').isVisible(), false, folder);
      assert.deepEqual(await unloadedThumbnails(tab), [], folder);
      assert.deepEqual((await tileNames(tab)).sort(), [...inside].sort(), folder);
    };
    for (const one of links) {
      await one.page.goto(one.link.url);
      await one.page.locator('#login-form').waitFor();
      await one.page.fill('#password', one.password);
      await one.page.click('#login-button');
      await shows(one);
    }
    const cookies = (await context.cookies()).map((cookie) => cookie.name).sort();
    assert.deepEqual(cookies, [`sharing_sid_${protectedLink.id}`, `sharing_sid_${secondProtected.id}`].sort());
    // Afterwards, in the order they were opened: the first login still holds.
    for (const one of links) {
      await one.page.reload();
      await shows(one);
      const listing = await one.page.evaluate(async (id) => {
        const url = new URL('/webapi', location.href);
        url.search = new URLSearchParams({ api: 'ZEDA.FolderSharing.List', version: '1', method: 'list', _sharing_id: id });
        const reply = await fetch(url, { credentials: 'same-origin' });
        return { status: reply.status, body: await reply.json() };
      }, one.link.id);
      assert.equal(listing.status, 200, one.folder);
      assert.equal(listing.body.success, true, one.folder);
    }
    await page.screenshot({ path: path.join(artifacts, 'share-page-two-logins.png') });
    assert.deepEqual([...problems, ...secondProblems], []);
    await context.close();
  });

  test('a folder larger than a page of the list API loads page after page as it scrolls', async () => {
    const { context, page, problems } = await openPage();
    await page.goto(plain.url + '?path=' + encodeURIComponent('/demo/' + MANY_FOLDERS));
    const tiles = page.locator('.grid .tile');
    await tiles.first().waitFor();
    assert.ok(await tiles.count() < MANY, 'the first page holds only part of the folder');
    assert.equal(await page.locator('#count').textContent(), `${MANY} items`);
    while (await tiles.count() < MANY) {
      const shown = await tiles.count();
      await tiles.last().scrollIntoViewIfNeeded();
      await page.waitForFunction((before) => document.querySelectorAll('.grid .tile').length > before, shown);
    }
    const names = await tileNames(page);
    assert.deepEqual(names, Array.from({ length: MANY }, (_, i) => `album ${String(i).padStart(3, '0')}`));
    assert.equal(await page.locator('#more').isVisible(), false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('on a phone the grid fills the width in three or more columns', async () => {
    const { context, page, problems } = await openPage({
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
    });
    await page.goto(plain.url);
    const tiles = page.locator('.grid .tile');
    await tiles.nth(2).waitFor();
    const boxes = await Promise.all([0, 1, 2].map((i) => tiles.nth(i).boundingBox()));
    assert.ok(boxes.every((box) => Math.abs(box.y - boxes[0].y) < 1), 'three tiles in the first row');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    assert.deepEqual(await unloadedThumbnails(page), []);
    await page.screenshot({ path: path.join(artifacts, 'share-page-phone.png') });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the page is served with its types, validators and a strict policy', async () => {
    const page = await fetch(plain.url);
    assert.equal(page.status, 200);
    assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(page.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(page.headers.get('cache-control'), 'no-cache');
    assert.match(page.headers.get('content-security-policy'), /default-src 'self'/);
    assert.doesNotMatch(page.headers.get('content-security-policy'), /unsafe|https?:/);
    const etag = page.headers.get('etag');
    assert.match(etag, /^"[0-9a-f]+"$/);
    // The same document for every well-formed link id that shows no
    // preview, existing or not.
    const other = await fetch(new URL('/s/AAAAAAAAAAAAAAAAAAAAAA', plain.url));
    assert.equal(other.status, 200);
    const generic = await other.text();
    for (const url of [protectedLink.url, dead.expired, dead.revoked]) {
      assert.equal(await (await fetch(url)).text(), generic, url);
    }
    assert.doesNotMatch(generic, /og:|twitter:/);

    const again = await fetch(plain.url, { headers: { 'If-None-Match': etag } });
    assert.equal(again.status, 304);

    const types = { 'share.js': 'text/javascript', 'share.css': 'text/css', 'icon.svg': 'image/svg+xml' };
    for (const [name, type] of Object.entries(types)) {
      const asset = await fetch(new URL('/s/assets/' + name, plain.url));
      assert.equal(asset.status, 200, name);
      assert.ok(asset.headers.get('content-type').startsWith(type), name);
      assert.ok(asset.headers.get('etag'), name);
    }
    for (const target of ['/s/', '/s/not-a-link', '/s/assets/index.html', '/s/assets/missing.js',
      `/s/${plain.id}/`, `/s/${plain.id}x`]) {
      assert.equal((await fetch(new URL(target, plain.url), { redirect: 'manual' })).status, 404, target);
    }
    assert.equal((await fetch(plain.url, { method: 'POST', body: 'x' })).status, 405);
  });
  test('a plain link\'s page carries preview tags: the folder\'s name and its cover thumbnail', async () => {
    const html = await (await fetch(plain.url)).text();
    const tag = (name) => new RegExp(`<meta (?:property|name)="${name}" content="([^"]*)">`).exec(html)?.[1];
    assert.equal(tag('og:title'), 'demo');
    assert.equal(tag('twitter:title'), 'demo');
    assert.equal(tag('twitter:card'), 'summary_large_image');
    const image = tag('og:image').replace(/&amp;/g, '&');
    assert.ok(image.startsWith(new URL(plain.url).origin + '/webapi?'), image);
    assert.equal(tag('twitter:image'), tag('og:image'));
    const cover = await fetch(image);
    assert.equal(cover.status, 200);
    assert.equal(cover.headers.get('content-type'), 'image/jpeg');
    const first = (await listed(new URL(plain.url).origin, plain.id, '/demo')).find((e) => e.kind !== 'folder');
    const thumb = await fetch(new URL('/webapi?' + new URLSearchParams({
      api: 'ZEDA.FolderSharing.Thumb', version: '1', method: 'get', _sharing_id: plain.id, path: first.path,
      size: 'medium',
    }), plain.url));
    assert.ok(Buffer.from(await cover.arrayBuffer()).equals(Buffer.from(await thumb.arrayBuffer())),
      'the cover is the first picture\'s thumbnail');
  });

  test('an unknown, an expired and a revoked link show the same plain page, with no password form', async () => {
    for (const [size, options] of Object.entries(SIZES)) {
      const shown = [];
      for (const [kind, url] of Object.entries(dead)) {
        const { context, page, problems } = await openPage(options);
        await page.goto(url);
        await page.locator('#dead').waitFor();
        assert.equal(await page.locator('#login-form').isVisible(), false, kind);
        assert.equal(await page.locator('#dead h1').textContent(), 'This link does not work');
        shown.push(await page.locator('main').innerHTML());
        await page.screenshot({ path: path.join(artifacts, `share-page-dead-${kind}-${size}.png`) });
        assert.deepEqual(await axeViolations(page), [], `${kind} at ${size}`);
        assert.deepEqual(problems, [], kind);
        await context.close();
      }
      assert.ok(shown.every((html) => html === shown[0]), 'the three pages are the same');
    }
  });

  test('the grid, the viewer and the password form have no accessibility violations at either size', async () => {
    for (const [size, options] of Object.entries(SIZES)) {
      const { context, page } = await openPage(options);
      await page.goto(plain.url);
      await page.locator('.grid .tile.image').first().waitFor();
      assert.deepEqual(await axeViolations(page), [], `grid at ${size}`);
      await page.locator('.grid .tile.image .tile-link').first().click();
      await page.locator('#viewer').waitFor();
      assert.deepEqual(await axeViolations(page), [], `viewer at ${size}`);
      await page.goto(protectedLink.url);
      await page.locator('#login-form').waitFor();
      assert.deepEqual(await axeViolations(page), [], `password form at ${size}`);
      await context.close();
    }
  });

  test('names stay visible under the tiles on a phone', async () => {
    const { context, page } = await openPage(PHONE);
    await page.goto(plain.url);
    const name = page.locator('.grid .tile.image .tile-name').first();
    await name.waitFor();
    const seen = await name.evaluate((node) => {
      const style = getComputedStyle(node);
      const box = node.getBoundingClientRect();
      return { opacity: Number(style.opacity), visible: style.visibility, height: box.height };
    });
    assert.equal(seen.opacity, 1);
    assert.equal(seen.visible, 'visible');
    assert.ok(seen.height > 8, `names are ${seen.height} px high`);
    await context.close();
  });

  test('a video plays in the viewer and seeks', async () => {
    const { context, page, problems } = await openPage();
    await page.goto(plain.url);
    await page.locator('.grid .tile.video .tile-link').first().click();
    const video = page.locator('#viewer-video');
    await video.waitFor();
    assert.match(await video.getAttribute('poster'), /ZEDA\.FolderSharing\.Thumb/);
    assert.match(await video.getAttribute('src'), /ZEDA\.FolderSharing\.Download/);
    const played = await video.evaluate((node) => new Promise((resolve, reject) => {
      node.muted = true;
      node.addEventListener('error', () => reject(new Error('video error ' + (node.error && node.error.code))));
      node.play().then(() => {
        const started = () => (node.currentTime > 0.2 ? resolve(node.currentTime) : setTimeout(started, 50));
        started();
      }, reject);
    }));
    assert.ok(played > 0.2);
    const sought = await video.evaluate((node) => new Promise((resolve) => {
      node.pause();
      const target = node.duration * 0.75;
      node.addEventListener('seeked', () => resolve({ at: node.currentTime, target }), { once: true });
      node.currentTime = target;
    }));
    assert.ok(Math.abs(sought.at - sought.target) < 0.5, JSON.stringify(sought));
    await page.screenshot({ path: path.join(artifacts, 'share-page-video.png') });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the download button gives the original, and the folder comes as a zip of its files', async () => {
    const { context, page } = await openPage();
    await page.goto(plain.url + '?path=' + encodeURIComponent('/demo/Travel'));
    await page.locator('.grid .tile.image .tile-link').first().click();
    const name = await page.locator('#viewer-caption').textContent();
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#viewer-download')]);
    assert.equal(download.suggestedFilename(), name);
    const saved = path.join(scratch, 'downloaded');
    await download.saveAs(saved);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(fs.readFileSync(path.join(scratch, 'demo', 'Travel', name))));
    await page.keyboard.press('Escape');

    const [archive] = await Promise.all([page.waitForEvent('download'), page.click('#download-folder')]);
    assert.equal(archive.suggestedFilename(), 'Travel.zip');
    const zip = path.join(scratch, 'Travel.zip');
    await archive.saveAs(zip);
    const unpacked = fs.mkdtempSync(path.join(scratch, 'unzipped-'));
    run('unzip', ['-q', zip, '-d', unpacked]);
    assert.deepEqual(visibleFiles(unpacked), visibleFiles(path.join(scratch, 'demo', 'Travel')));
    await context.close();
  });

  test('a link without downloads offers neither downloads nor video playback', async () => {
    const { context, page } = await openPage();
    await page.goto(thumbsOnly.url);
    await page.locator('.grid .tile.video .tile-link').first().click();
    await page.locator('#viewer').waitFor();
    assert.equal(await page.locator('#viewer-video').isVisible(), false);
    assert.equal(await page.locator('#viewer-download').isVisible(), false);
    assert.equal(await page.locator('#viewer-image').isVisible(), true);
    // No play button that cannot play.
    assert.equal(await page.locator('#viewer .play-badge').count(), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#download-folder').isVisible(), false);
    const refused = await page.evaluate(async (id) => (await fetch(
      `../webapi?api=ZEDA.FolderSharing.Download&version=1&method=get&_sharing_id=${id}&path=/demo/Aqua.jpg`)).status,
    thumbsOnly.id);
    assert.equal(refused, 404);
    await context.close();
  });

  test('a URL with a picture opens it, and the viewer keeps its picture in the URL', async () => {
    const { context, page, problems } = await openPage();
    await page.goto(plain.url + '#' + encodeURI('/demo/Travel/Blinds.jpg'));
    await page.locator('#viewer').waitFor();
    assert.equal(await page.locator('#viewer-caption').textContent(), 'Blinds.jpg');
    // Read in the page: Playwright learns of a replaced URL a little later.
    const hash = () => page.evaluate(() => decodeURI(location.hash));
    await page.keyboard.press('ArrowRight');
    assert.equal(await hash(), '#/demo/Travel/' + await page.locator('#viewer-caption').textContent());
    await page.keyboard.press('Escape');
    assert.equal(await hash(), '');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('names sort as people read them, or by date, and the order stays in the URL', async () => {
    const { context, page } = await openPage();
    await page.goto(plain.url + '?path=' + encodeURIComponent('/demo/' + SORTING));
    await page.locator('.grid .tile').nth(2).waitFor();
    assert.deepEqual(await tileNames(page), ['img_1.jpg', 'img_9.jpg', 'img_10.jpg']);
    await page.selectOption('#sort', 'date');
    await page.waitForURL(/sort=date/);
    await page.waitForFunction(() => document.querySelector('.grid .tile-name').textContent === 'img_9.jpg');
    assert.deepEqual(await tileNames(page), ['img_9.jpg', 'img_1.jpg', 'img_10.jpg']);
    await page.reload();
    await page.locator('.grid .tile').nth(2).waitFor();
    assert.deepEqual(await tileNames(page), ['img_9.jpg', 'img_1.jpg', 'img_10.jpg']);
    assert.equal(await page.locator('#sort').inputValue(), 'date');
    await context.close();
  });

  test('a slideshow moves on by itself until it is stopped', async () => {
    const { context, page, problems } = await openPage();
    await page.goto(plain.url + '?path=' + encodeURIComponent('/demo/' + SORTING));
    await page.locator('.grid .tile').nth(2).waitFor();
    await page.click('#slideshow-start');
    const caption = page.locator('#viewer-caption');
    await page.locator('#viewer').waitFor();
    assert.equal(await caption.textContent(), 'img_1.jpg');
    assert.equal(await page.locator('#viewer-slideshow').getAttribute('aria-pressed'), 'true');
    await page.waitForFunction(() => document.getElementById('viewer-caption').textContent === 'img_9.jpg',
      null, { timeout: 10_000 });
    await page.click('#viewer-slideshow');
    assert.equal(await page.locator('#viewer-slideshow').getAttribute('aria-pressed'), 'false');
    await page.waitForTimeout(5000);
    assert.equal(await caption.textContent(), 'img_9.jpg');
    assert.deepEqual(problems, []);
    await context.close();
  });

  // A video that cannot play never ends: the slideshow gives it the time of
  // a picture, whether it fails on the way or had failed before it started.
  test('a slideshow moves on past a video that cannot play', async () => {
    const { context, page } = await openPage();
    await page.goto(plain.url + '?path=' + encodeURIComponent('/demo/' + UNPLAYABLE));
    await page.locator('.grid .tile').nth(2).waitFor();
    const captionBecomes = (text) => page.waitForFunction(
      (want) => document.getElementById('viewer-caption').textContent === want, text, { timeout: 12_000 });
    await page.click('#slideshow-start');
    await captionBecomes('b.mp4 (video)');
    await page.locator('#viewer-problem').waitFor();
    await captionBecomes('c.jpg');

    await page.click('#viewer-slideshow');
    await page.keyboard.press('ArrowLeft');
    await page.locator('#viewer-problem').waitFor();
    await page.click('#viewer-slideshow');
    await captionBecomes('c.jpg');
    await context.close();
  });

  test('a picture that cannot be decoded says so in the viewer', async () => {
    const { context, page } = await openPage();
    await page.goto(plain.url + '?path=' + encodeURIComponent('/demo/' + BROKEN));
    await page.locator('.grid .tile .tile-link').first().click();
    const problem = page.locator('#viewer-problem');
    await problem.waitFor();
    assert.match(await problem.textContent(), /cannot show this file/);
    await page.screenshot({ path: path.join(artifacts, 'share-page-broken.png') });
    await context.close();
  });

  test('a missing sub-folder offers the way back, and a link with an expiry shows it', async () => {
    const { context, page } = await openPage();
    await page.goto(plain.url + '?path=' + encodeURIComponent('/demo/not there'));
    const back = page.locator('#message-action');
    await back.waitFor();
    assert.match(await page.locator('#message-text').textContent(), /not available/);
    await back.click();
    await page.locator('.grid .tile').first().waitFor();
    assert.equal(new URL(page.url()).search, '');

    await page.goto(expiring.url);
    const expiry = page.locator('#expiry');
    await expiry.waitFor();
    assert.match(await expiry.textContent(), /^This link works until .*\d{4}/);
    await context.close();
  });
});

// Holds connections open against a server for a while, as idle visitors
// and slow attackers do:
//   node hold-connections.mjs PORT PATH IDLE TRICKLING SECONDS
// IDLE connections each send one request, read its reply and stay open
// (keep-alive); TRICKLING connections send a request header one byte per
// second and never finish it (one the server closes is opened again, as an
// attacker would). They come from many loopback addresses
// (127.0.1.1 and up, 50 per address), so that per-address limits see a
// crowd, not one client. Prints one line: how many were open at the end of
// each kind, and how many the server closed or refused. Exits when done.
import net from 'node:net';

const [port, path, idleCount, tricklingCount, seconds] = process.argv.slice(2);
const perAddress = 50;
let opened = 0;
let stopping = false;
const sockets = [];
const counts = { idleOpen: 0, idleRefused: 0, tricklingOpen: 0, tricklingClosed: 0 };

function sourceAddress(index) {
  const n = Math.floor(index / perAddress);
  return `127.0.${1 + Math.floor(n / 250)}.${1 + (n % 250)}`;
}

function connect(kind) {
  return new Promise((resolve) => {
    const socket = net.connect({ port: Number(port), host: '127.0.0.1', localAddress: sourceAddress(opened++) });
    sockets.push(socket);
    let settled = false;
    const done = (ok) => {
      if (!settled) {
        settled = true;
        resolve(ok);
      }
    };
    socket.on('error', () => done(false));
    socket.on('close', () => {
      if (kind === 'idle') counts.idleOpen -= socket.counted ? 1 : 0;
      if (kind === 'trickling') {
        clearInterval(socket.timer);
        if (socket.live) {
          counts.tricklingOpen -= 1;
          counts.tricklingClosed += 1;
        }
        if (!stopping) connect('trickling');
      }
      done(false);
    });
    socket.on('connect', () => {
      if (kind === 'idle') {
        socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
        let received = '';
        socket.on('data', (chunk) => {
          received += chunk.toString('latin1');
          const end = received.indexOf('\r\n\r\n');
          if (end < 0 || socket.counted) return;
          const length = /content-length: *(\d+)/i.exec(received.slice(0, end));
          if (received.length >= end + 4 + (length ? Number(length[1]) : 0)) {
            socket.counted = received.startsWith('HTTP/1.1 200');
            if (socket.counted) counts.idleOpen += 1;
            else counts.idleRefused += 1;
            done(socket.counted);
          }
        });
      } else {
        counts.tricklingOpen += 1;
        socket.live = true;
        const header = `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ${'a'.repeat(200)}`;
        let at = 0;
        socket.timer = setInterval(() => {
          if (at < header.length && !socket.destroyed) socket.write(header[at++]);
        }, 1000);
        done(true);
      }
    });
  });
}

async function openMany(kind, count) {
  const batch = 200;
  for (let i = 0; i < count; i += batch) {
    const round = [];
    for (let j = i; j < Math.min(count, i + batch); ++j) round.push(connect(kind));
    await Promise.all(round);
  }
}

await openMany('idle', Number(idleCount));
await openMany('trickling', Number(tricklingCount));
console.log(`held: ${counts.idleOpen} idle, ${counts.tricklingOpen} trickling open`);
await new Promise((resolve) => setTimeout(resolve, Number(seconds) * 1000));
console.log(
  `after ${seconds} s: ${counts.idleOpen} idle open (${counts.idleRefused} refused), ` +
    `${counts.tricklingOpen} trickling open (${counts.tricklingClosed} closed by the server)`,
);
stopping = true;
for (const socket of sockets) {
  clearInterval(socket.timer);
  socket.destroy();
}
process.exit(0);

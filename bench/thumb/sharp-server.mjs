// node sharp-server.mjs PORT DIR: a minimal thumbnail server on sharp, the
// reference for cold thumbnails per second. GET /?file=NAME answers the
// thumbnail of DIR/NAME (fit inside 256 x 256, upright, JPEG quality 80),
// made anew for every request; sharp's work runs on libuv's thread pool.
import http from 'node:http';
import path from 'node:path';
import sharp from 'sharp';

sharp.concurrency(1);
sharp.cache(false);
const [port, dir] = process.argv.slice(2);

http.createServer(async (request, response) => {
    const name = new URL(request.url, 'http://x').searchParams.get('file') ?? '';
    if (name.includes('/') || name.startsWith('.')) {
        response.writeHead(404).end();
        return;
    }
    try {
        const jpeg = await sharp(path.join(dir, name), { failOn: 'error' })
            .rotate()
            .resize({ width: 256, height: 256, fit: 'inside', withoutEnlargement: true })
            .jpeg({ quality: 80 })
            .toBuffer();
        response.writeHead(200, { 'Content-Type': 'image/jpeg', 'Content-Length': jpeg.length }).end(jpeg);
    } catch {
        response.writeHead(404).end();
    }
}).listen(Number(port), '127.0.0.1', () => console.log(`listening on ${port}`));

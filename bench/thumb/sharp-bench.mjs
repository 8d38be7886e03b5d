// node sharp-bench.mjs REPS FILE...: the same thumbnail as the producer's
// (fit inside 256 x 256, upright, JPEG quality 80, no metadata), one thread,
// no cache. Prints the file's name and the median wall time in ms.
import sharp from 'sharp';
import path from 'node:path';

sharp.concurrency(1);
sharp.cache(false);

const [reps, ...files] = process.argv.slice(2);
const thumbnail = (file) =>
    sharp(file, { failOn: 'error' })
        .rotate()
        .resize({ width: 256, height: 256, fit: 'inside', withoutEnlargement: true })
        .jpeg({ quality: 80 })
        .toBuffer();

for (const file of files) {
    let line;
    try {
        await thumbnail(file);
        const times = [];
        for (let i = 0; i < Number(reps); ++i) {
            const start = process.hrtime.bigint();
            await thumbnail(file);
            times.push(Number(process.hrtime.bigint() - start) / 1e6);
        }
        times.sort((a, b) => a - b);
        line = times[Math.floor(times.length / 2)].toFixed(2);
    } catch {
        line = '-1';
    }
    console.log(`${path.basename(file)}\t${line}`);
}

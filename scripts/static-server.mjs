// A small static file server for the page on http://localhost (a secure context, as Web Serial
// requires). Usage: node static-server.mjs ROOT [--port N] [--mount /PREFIX/=DIR ...]
// Prints "serving http://localhost:PORT/" once it listens. Also importable: startServer().
import {createServer} from 'node:http';
import {readFile, stat} from 'node:fs/promises';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const Types = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.wasm': 'application/wasm',
    '.json': 'application/json',
    '.png': 'image/png',
    '.svg': 'image/svg+xml',
    '.hex': 'text/plain; charset=utf-8',
    '.txt': 'text/plain; charset=utf-8',
};

// Serves `root` at / and each {prefix: dir} of `mounts` at its prefix; port 0 picks a free one.
export function startServer({root, port = 0, mounts = {}, host = '127.0.0.1'}) {
    const places = Object.entries(mounts).sort((a, b) => b[0].length - a[0].length);
    const server = createServer(async (request, response) => {
        try {
            const url = new URL(request.url, 'http://localhost');
            let pathname = decodeURIComponent(url.pathname);
            let base = root;
            for (const [prefix, dir] of places) {
                if (pathname.startsWith(prefix)) {
                    base = dir;
                    pathname = '/' + pathname.slice(prefix.length);
                    break;
                }
            }
            let file = path.resolve(base, '.' + path.posix.normalize(pathname));
            if (file !== base && !file.startsWith(base + path.sep)) throw Object.assign(new Error(), {code: 'ENOENT'});
            if ((await stat(file)).isDirectory()) file = path.join(file, 'index.html');
            const body = await readFile(file);
            response.writeHead(200, {
                'Content-Type': Types[path.extname(file)] ?? 'application/octet-stream',
                'Cache-Control': 'no-store',
            });
            response.end(request.method === 'HEAD' ? undefined : body);
        } catch (error) {
            const missing = error.code === 'ENOENT' || error.code === 'ENOTDIR';
            response.writeHead(missing ? 404 : 500, {'Content-Type': 'text/plain'});
            response.end(missing ? 'not found\n' : 'server error\n');
        }
    });
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => resolve({server, port: server.address().port}));
    });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const args = process.argv.slice(2);
    let root = null;
    let port = 8080;
    const mounts = {};
    for (let i = 0; i < args.length; ++i) {
        if (args[i] === '--port') port = Number(args[++i]);
        else if (args[i] === '--mount') {
            const [prefix, dir] = args[++i].split('=');
            mounts[prefix] = path.resolve(dir);
        } else root = path.resolve(args[i]);
    }
    if (!root || !Number.isInteger(port)) {
        console.error('usage: static-server.mjs ROOT [--port N] [--mount /PREFIX/=DIR]');
        process.exit(2);
    }
    const {port: bound} = await startServer({root, port, mounts});
    console.log(`serving http://localhost:${bound}/`);
}

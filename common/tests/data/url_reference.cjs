// Reads one JSON string per line and prints what the platform's URL parser makes of it.
const lines = require('fs').readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean);
for (const line of lines) {
  const input = JSON.parse(line);
  let out;
  try {
    const u = new URL(input);
    out = { ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
            hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash };
  } catch (e) {
    out = { ok: false };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

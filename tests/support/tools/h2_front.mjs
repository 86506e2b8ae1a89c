// An HTTP/2 front for a plain-HTTP loopback test server: TLS with the given certificate, every
// stream passed on to the backend as an HTTP/1.1 request, and a line on standard error for every
// connection a client opens ("connection"), after "listening PORT" once it is ready.
// Usage: node h2_front.mjs CERT.pem KEY.pem BACKEND_PORT
import fs from "node:fs";
import http from "node:http";
import http2 from "node:http2";

const [certFile, keyFile, backendPort] = process.argv.slice(2);
const hopByHop = new Set(["connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"]);
const backend = new http.Agent({ keepAlive: true, maxSockets: 64 });

const server = http2.createSecureServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
server.on("secureConnection", () => process.stderr.write("connection\n"));
server.on("stream", (stream, headers) => {
  const forwarded = { host: headers[":authority"] };
  for (const [name, value] of Object.entries(headers)) if (!name.startsWith(":")) forwarded[name] = value;
  const request = http.request(
    { host: "127.0.0.1", port: Number(backendPort), method: headers[":method"], path: headers[":path"], headers: forwarded, agent: backend },
    (response) => {
      const answer = { ":status": response.statusCode };
      for (const [name, value] of Object.entries(response.headers)) if (!hopByHop.has(name)) answer[name] = value;
      stream.respond(answer);
      response.pipe(stream);
    },
  );
  request.on("error", () => stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR));
  stream.on("error", () => request.destroy());
  stream.pipe(request);
});
server.listen(0, "127.0.0.1", () => process.stderr.write(`listening ${server.address().port}\n`));

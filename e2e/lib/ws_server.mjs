// A WebSocket server on 127.0.0.1 standing in for LunaTranslator or Textractor: it completes the
// plain opening handshake on the one path it serves and sends text frames, no library needed.
import { createHash } from "node:crypto";
import { createServer } from "node:net";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

function frame(text) {
  const payload = Buffer.from(text, "utf8");
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

/**
 * Listens on `port` (0: any free one) for upgrades of `path`. Resolves to
 * { port, clients(), send(text), waitClient(ms), stop() }; stop() closes the listener and
 * drops every connection without a closing handshake.
 */
export async function startWsServer({ port = 0, path = "/" } = {}) {
  const sockets = new Set();
  const open = new Set();
  const waiters = [];
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => {
      sockets.delete(socket);
      open.delete(socket);
    });
    socket.on("error", () => {});
    let head = "";
    const onData = (d) => {
      head += d.toString("latin1");
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      socket.off("data", onData);
      const [requestLine, ...lines] = head.slice(0, end).split("\r\n");
      const target = requestLine.split(" ")[1];
      const key = lines.map((l) => l.match(/^sec-websocket-key:\s*(.+)$/i)).find(Boolean)?.[1];
      if (target !== path || !key) {
        socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      const accept = createHash("sha1").update(key.trim() + GUID).digest("base64");
      socket.write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
          `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
      );
      open.add(socket);
      // Client frames (pings, a close) are read and ignored.
      socket.on("data", () => {});
      for (const w of waiters.splice(0)) w();
    };
    socket.on("data", onData);
  });
  await new Promise((res, rej) => {
    server.once("error", rej);
    server.listen(port, "127.0.0.1", res);
  });
  return {
    port: server.address().port,
    clients: () => open.size,
    send(text) {
      const f = frame(text);
      for (const s of open) s.write(f);
      return open.size;
    },
    waitClient(ms = 30000) {
      if (open.size > 0) return Promise.resolve();
      return new Promise((res, rej) => {
        const t = setTimeout(() => rej(new Error("no WebSocket client came")), ms);
        waiters.push(() => {
          clearTimeout(t);
          res();
        });
      });
    },
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((res) => server.close(() => res()));
    },
  };
}

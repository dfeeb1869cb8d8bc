// Holds COUNT idle TCP connections to HOST:PORT open (reopening any that close) until it is
// sent SIGTERM. Prints "holding COUNT" once they are all open.
// Usage: node idle-connections.mjs HOST PORT COUNT
import net from 'node:net';

const [host, port, countText] = process.argv.slice(2);
const count = Number(countText);
let open = 0;
let announced = false;
let stopping = false;
const sockets = new Set();

function connect() {
  const socket = net.connect({ host, port: Number(port) });
  let connected = false;
  sockets.add(socket);
  socket.on('connect', () => {
    connected = true;
    open++;
    if (!announced && open >= count) {
      announced = true;
      console.log(`holding ${count}`);
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => {
    sockets.delete(socket);
    if (connected) open--;
    if (!stopping) setTimeout(connect, 100);
  });
}

for (let i = 0; i < count; i++) connect();
process.on('SIGTERM', () => {
  stopping = true;
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});

// Runs inside an instance's network namespace: every connection to the Unix
// socket `socketPath` is carried to 127.0.0.1:`port` of this namespace. Prints
// "ready" once it listens, and ends when its standard input closes (the test
// driver that started it is gone).
//
//   node tests/e2e/forwarder.mjs <socket path> <port>
import { createConnection, createServer } from 'node:net';
import { rmSync } from 'node:fs';

const [socketPath, port] = process.argv.slice(2);

const server = createServer((client) => {
  const target = createConnection({ host: '127.0.0.1', port: Number(port) });
  client.pipe(target).pipe(client);
  client.on('error', () => target.destroy());
  target.on('error', () => client.destroy());
});
rmSync(socketPath, { force: true });
server.listen(socketPath, () => process.stdout.write('ready\n'));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));

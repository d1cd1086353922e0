// The agent installation line the console shows, run by bash against a small download
// server: it starts the agent only when the bytes match the hash the console computed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sandbox = { window: {} };
vm.createContext(sandbox);
vm.runInContext(fs.readFileSync(path.join(here, '../../../web/console/tasks/agent.js'), 'utf8'), sandbox);
const command = sandbox.window.agentInstallCommand;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-agentcmd-'));
const mark = path.join(dir, 'started');
// The "agent" records how it was started; sudo just runs what it is given.
const agent = Buffer.from('#!/bin/sh\nprintf "%s\\n" "$@" > "' + mark + '"\n');
const sha = createHash('sha256').update(agent).digest('hex');
let served = agent;
let srv, base;

before(async () => {
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.writeFileSync(path.join(dir, 'bin', 'sudo'), '#!/bin/sh\nexec "$@"\n', { mode: 0o755 });
  srv = http.createServer((req, res) => {
    if (req.url !== '/download/agent') { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    res.end(served);
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  base = 'http://127.0.0.1:' + srv.address().port;
});

after(() => {
  srv.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Asynchronous, so the download server in this process can answer.
function run(line) {
  fs.rmSync(mark, { force: true });
  const p = spawn('bash', ['-c', line], { env: Object.assign({}, process.env, { PATH: path.join(dir, 'bin') + ':' + process.env.PATH }) });
  let stderr = '';
  p.stderr.on('data', (c) => { stderr += c; });
  return new Promise((resolve) => p.on('close', (status) => resolve({ status, stderr })));
}

test('matching bytes start the agent with the server and a key that stays one word', async () => {
  served = agent;
  const key = "k'$(touch " + dir + "/pwned) ;x";
  const r = await run(command(base, base + '/download/agent', sha, key));
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(fs.readFileSync(mark, 'utf8').split('\n').slice(0, -1), ['agent', 'install', '--server', base, '--key', key]);
  assert.equal(fs.existsSync(path.join(dir, 'pwned')), false);
});

test('altered bytes stop at the checksum and start nothing', async () => {
  served = Buffer.concat([agent, Buffer.from('touch ' + mark + '\n')]);
  const r = await run(command(base, base + '/download/agent', sha, 'key'));
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /Prüfsumme .* stimmt nicht\. Es wurde nichts gestartet\./);
  assert.equal(fs.existsSync(mark), false);
  // The hash the console computes is what sha256sum prints for the served file.
  served = agent;
  const file = path.join(dir, 'agent');
  fs.writeFileSync(file, agent);
  assert.equal(execFileSync('sha256sum', [file], { encoding: 'utf8' }).split(' ')[0], sha);
});

test('without a usable hash there is no command at all', () => {
  for (const h of ['', null, 'abc', sha.toUpperCase(), sha + '0', sha.slice(1) + ';']) {
    assert.equal(command(base, base + '/download/agent', h, 'key'), '', String(h));
  }
});

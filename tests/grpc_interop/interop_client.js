// Interop check of the quilla.v6 schema with an independent gRPC stack:
// Node's @grpc/grpc-js with @grpc/proto-loader loads the same .proto files
// and calls the C++ fixture server (interop_server.cpp) through a byte-counting
// TCP relay on 127.0.0.1, with gzip on: one unary call and each streaming kind,
// metadata, oneofs, maps, enums, 64-bit values and status codes. The relay's
// counts show that large messages really travel compressed.
//
// grpc-js drops request compression on a channel once it has seen the
// server's "grpc-accept-encoding" header, which grpc C++ writes with blanks
// after the commas ("identity, deflate, gzip") and grpc-js does not trim. The
// request-compression checks therefore use a fresh channel each and measure
// only what is sent before the server's first response headers.
//
// usage: node interop_client.js <server-binary> <proto-dir>
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [serverBinary, protoDir] = process.argv.slice(2);
if (!serverBinary || !protoDir) {
  console.error('usage: node interop_client.js <server-binary> <proto-dir>');
  process.exit(2);
}

const PAD = 64 * 1024;       // padding of every fixture document
const SMALL = 16 * 1024;     // a padded message compressed stays far below this
const GZIP = 2;              // grpc-js compression algorithm number of gzip

function startServer() {
  const child = spawn(serverBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`server exited early with ${code}`)));
    lines.once('line', (line) => {
      const m = /^LISTENING (\d+)$/.exec(line);
      if (!m) reject(new Error(`unexpected server output: ${line}`));
      else resolve({ child, port: Number(m[1]) });
    });
  });
}

// A TCP relay that counts the bytes in each direction.
function startRelay(targetPort) {
  const counts = { up: 0, down: 0 };
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    client.on('data', (d) => { counts.up += d.length; upstream.write(d); });
    upstream.on('data', (d) => { counts.down += d.length; client.write(d); });
    const close = () => { client.destroy(); upstream.destroy(); };
    for (const s of [client, upstream]) { s.on('close', close); s.on('error', close); }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      counts,
      close: () => { for (const s of sockets) s.destroy(); server.close(); },
    }));
  });
}

function deadline() { return new Date(Date.now() + 20000); }

function unary(client, method, request, metadata = new grpc.Metadata()) {
  return new Promise((resolve, reject) => {
    client[method](request, metadata, { deadline: deadline() }, (err, resp) => {
      if (err) reject(err); else resolve(resp);
    });
  });
}

async function expectStatus(promise, code, details) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.code, code, `status code of "${err.details}"`);
    assert.equal(err.details, details);
    return true;
  });
}

function readAll(call) {
  return new Promise((resolve, reject) => {
    const out = [];
    call.on('data', (m) => out.push(m));
    call.on('error', reject);
    call.on('end', () => resolve(out));
  });
}

const checks = [];
function check(name, fn) { checks.push({ name, fn }); }

function load() {
  const files = ['quilladb_core.proto', 'quilladb_admin.proto', 'quilladb_raft.proto'];
  const def = protoLoader.loadSync(files, {
    includeDirs: [protoDir], keepCase: true, longs: String, enums: String, defaults: true,
    oneofs: true,
  });
  return grpc.loadPackageDefinition(def).quilla.v6;
}

// Runs fn with a client and closes the client afterwards.
async function withClient(client, fn) {
  try { return await fn(client); } finally { client.close(); }
}

// Measures the relay bytes that one exchange moves.
async function measured(relay, fn) {
  const up = relay.counts.up, down = relay.counts.down;
  const result = await fn();
  return { result, up: relay.counts.up - up, down: relay.counts.down - down };
}

function defineChecks(v6, relay, core, plainCore, admin, raft, freshCore) {
  check('unary Ping without metadata', async () => {
    const resp = await unary(core, 'Ping', { client_version: 'node' });
    assert.equal(resp.server_version, '6.14.0');
    assert.equal(resp.min_client_version, '6.0.0');
    assert.equal(resp.status, 0);
    assert.equal(resp.message, 'pong node');
  });

  check('unary Set sends a gzip-compressed request with nested options', async () => {
    const doc = Buffer.from(JSON.stringify({ _id: 'a', pad: 'y'.repeat(4 * PAD) }));
    const req = {
      database: 'db1', collection: 'users', document: doc,
      options: { mode: 'INSERT', ttl_seconds: '30' }, transaction_id: 'tx9',
    };
    const m = await measured(relay, () => withClient(freshCore(), (c) => unary(c, 'Set', req)));
    assert.equal(m.result.document_id, `db1/users/${doc.length}/INSERT/30/tx9`);
    assert.equal(m.result.success, true);
    assert.ok(m.up < SMALL, `compressed request moved ${m.up} bytes`);
    // The same call without compression moves the whole document.
    const plain = await measured(relay, () => unary(plainCore, 'Set', req));
    assert.equal(plain.result.document_id, m.result.document_id);
    assert.ok(plain.up > doc.length, `uncompressed request moved ${plain.up} bytes`);
  });

  check('unary Get receives a gzip-compressed response; NotFound keeps its text', async () => {
    const m = await measured(relay, () => unary(core, 'Get', { document_id: 'k1' }));
    const doc = JSON.parse(m.result.document.toString());
    assert.equal(doc._id, 'k1');
    assert.equal(doc.pad.length, PAD);
    assert.ok(m.down < SMALL, `compressed response moved ${m.down} bytes`);
    await expectStatus(unary(core, 'Get', { document_id: 'missing' }), grpc.status.NOT_FOUND,
      'document not found');
  });

  check('unary call carries the authorization metadata', async () => {
    const md = new grpc.Metadata();
    md.set('authorization', 'Bearer tok-1');
    const resp = await unary(core, 'ValidateSession', {}, md);
    assert.equal(resp.valid, true);
    assert.equal(resp.error_message, 'tok-1');
  });

  check('unary EnsureIndices answers a map field', async () => {
    const resp = await unary(core, 'EnsureIndices', {
      database: 'db1', collection: 'c',
      indices: [{ name: 'u', type: 'UNIQUE' },
        { name: 'g', type: 'GENERAL', fields: [{ field: 'f', order: 'DESC' }] }],
    });
    assert.deepEqual({ ...resp.created }, { u: true, g: false });
    assert.equal(resp.outcomes_reported, true);
  });

  check('server stream GetMany sends one compressed message per document', async () => {
    const m = await measured(relay, () => readAll(core.GetMany(
      { database: 'db1', collection: 'c', condition: 'GET_BY_ID', values: ['a', 'b', 'c'] },
      { deadline: deadline() })));
    assert.deepEqual(m.result.map((r) => r.document_id), ['a', 'b', 'c']);
    assert.deepEqual(m.result.map((r) => r.has_more), [true, true, false]);
    assert.deepEqual(m.result.map((r) => r.total_count), [3, 3, 3]);
    for (const r of m.result) assert.equal(JSON.parse(r.document.toString()).pad.length, PAD);
    assert.ok(m.down < SMALL, `three compressed documents moved ${m.down} bytes`);

    const empty = await readAll(core.GetMany({ values: [] }, { deadline: deadline() }));
    assert.equal(empty.length, 1);
    assert.equal(empty[0].success, true);
    assert.equal(empty[0].total_count, 0);
    assert.equal(empty[0].document.length, 0);
  });

  check('server stream Find of the default implementation answers Unimplemented', async () => {
    const call = core.Find({ database: 'db1', collection: 'c', query_format: 'QUILLAQL' },
      { deadline: deadline() });
    const got = [];
    call.on('data', (m) => got.push(m));
    await expectStatus(readAll(call), grpc.status.UNIMPLEMENTED, 'method Find not implemented');
    assert.equal(got.length, 0);
  });

  check('client stream SetMany sends compressed documents and gets one answer', async () => {
    const send = (client, reqs) => new Promise((resolve, reject) => {
      const call = client.SetMany({ deadline: deadline() }, (err, resp) => {
        if (err) reject(err); else resolve(resp);
      });
      for (const r of reqs) call.write(r);
      call.end();
    });
    const doc = (id) => Buffer.from(JSON.stringify({ _id: id, pad: 'z'.repeat(PAD) }));
    const reqs = ['d1', 'd2', 'd3'].map((id) => (
      { database: 'db1', collection: 'c', document: doc(id), options: { mode: 'UPSERT' } }));
    const m = await measured(relay, () => withClient(freshCore(), (c) => send(c, reqs)));
    assert.deepEqual(m.result.document_ids, ['d1', 'd2', 'd3']);
    assert.equal(m.result.document_count, 3);
    assert.equal(m.result.success, true);
    assert.ok(m.up < SMALL, `three compressed documents moved ${m.up} bytes`);

    reqs[1] = { ...reqs[1], collection: 'other' };
    await expectStatus(send(core, reqs), grpc.status.INVALID_ARGUMENT,
      'database, collection, and transaction ID must be consistent across all documents in ' +
      'SetMany operation');
  });

  check('bidi BatchOperation answers each request in turn with its oneof result', async () => {
    const client = freshCore();
    const call = client.BatchOperation({ deadline: deadline() });
    const pending = [];
    call.on('data', (m) => pending.shift().resolve(m));
    const ended = new Promise((resolve, reject) => { call.on('end', resolve); call.on('error', reject); });
    ended.catch(() => {});
    const ask = (req) => new Promise((resolve, reject) => {
      pending.push({ resolve, reject });
      call.write({ batch_id: 'b1', ...req });
    });
    try {
      // The first request travels before any response headers: compressed.
      const big = Buffer.from(JSON.stringify({ _id: 's1', pad: 'q'.repeat(4 * PAD) }));
      const m = await measured(relay, () => ask({ set: { document: big, options: { mode: 'UPDATE' } } }));
      const set = m.result;
      assert.ok(m.up < SMALL, `compressed set moved ${m.up} bytes`);
      assert.equal(set.operation_index, 0);
      assert.equal(set.result, 'document_id');
      assert.equal(set.document_id, 's1');

      const get = await measured(relay, () => ask({ get: { document_id: 'g1' } }));
      assert.equal(get.result.operation_index, 1);
      assert.equal(get.result.result, 'document');
      assert.equal(JSON.parse(get.result.document.toString())._id, 'g1');
      assert.ok(get.down < SMALL, `compressed document moved ${get.down} bytes`);

      const missing = await ask({ get: { document_id: 'missing' } });
      assert.equal(missing.operation_index, 2);
      assert.equal(missing.success, false);
      assert.equal(missing.error_message, 'document not found');

      const exists = await ask({ exists: { document_id: 'e1' } });
      assert.equal(exists.operation_index, 3);
      assert.equal(exists.result, 'exists');
      assert.equal(exists.exists, true);

      const del = await ask({ delete: { document_id: 'x' } });
      assert.equal(del.operation_index, 4);
      assert.equal(del.success, true);
      assert.ok(!del.result, `delete answered result ${del.result}`);

      call.end();
      await ended;
      assert.equal(pending.length, 0);
    } finally {
      call.cancel();
      client.close();
    }
  });

  check('bidi BatchOperation without an operation ends with InvalidArgument', async () => {
    const call = core.BatchOperation({ deadline: deadline() });
    const got = [];
    call.on('data', (m) => got.push(m));
    call.write({ batch_id: 'b1' });
    call.end();
    await expectStatus(readAll(call), grpc.status.INVALID_ARGUMENT, 'unknown operation type');
    assert.equal(got.length, 0);
  });

  check('admin service default answers Unimplemented with its text', async () => {
    await expectStatus(unary(admin, 'ListUsers', {}), grpc.status.UNIMPLEMENTED,
      'method ListUsers not implemented');
  });

  check('raft service: nested enum and 64-bit values', async () => {
    const resp = await unary(raft, 'RaftHealth', {});
    assert.equal(resp.state, 'CANDIDATE');
    assert.equal(resp.term, '7');
    assert.equal(resp.last_log_index, '18446744073709551615');
    assert.equal(resp.applied_index, 2147483647);
  });
}

async function main() {
  const v6 = load();
  const { child, port } = await startServer();
  const relay = await startRelay(port);
  const target = `127.0.0.1:${relay.port}`;
  const creds = grpc.credentials.createInsecure();
  const gz = { 'grpc.default_compression_algorithm': GZIP };
  const core = new v6.QuillaDBService(target, creds, gz);
  const plainCore = new v6.QuillaDBService(target, creds, {});
  const admin = new v6.QuillaDBAdminService(target, creds, gz);
  const raft = new v6.QuillaDBRaftService(target, creds, gz);
  const freshCore = () => new v6.QuillaDBService(target, creds, gz);
  defineChecks(v6, relay, core, plainCore, admin, raft, freshCore);

  let failed = 0;
  for (const { name, fn } of checks) {
    try {
      await fn();
      console.log(`ok - ${name}`);
    } catch (err) {
      failed++;
      console.log(`not ok - ${name}\n  ${String(err && err.stack || err).replace(/\n/g, '\n  ')}`);
    }
  }
  for (const c of [core, plainCore, admin, raft]) c.close();
  relay.close();
  child.removeAllListeners('exit');
  child.stdin.end();
  await new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); resolve(); }, 10000);
    child.on('exit', () => { clearTimeout(timer); resolve(); });
  });
  console.log(`${checks.length - failed}/${checks.length} interop checks passed`);
  process.exit(failed ? 1 : 0);
}

const watchdog = setTimeout(() => { console.error('interop test timed out'); process.exit(1); }, 240000);
watchdog.unref();
main().catch((err) => { console.error(err); process.exit(1); });

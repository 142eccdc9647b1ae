// The database server's interceptor refusals, sign-in and token refresh as an
// independent gRPC peer sees them: Node's @grpc/grpc-js over TLS.
//
// usage: node interceptors_peer.js <proto-dir> <ca.pem> <main-port> <limited-port> <allow-port>
//   main:    sessions live 1.5 s (to watch a token expire)
//   limited: rateLimit 5
//   allow:   ipAllowList [10.0.0.0/8] (this peer, 127.0.0.1, is not listed)
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [protoDir, caFile, mainPort, limitedPort, allowPort] = process.argv.slice(2);
const def = protoLoader.loadSync(path.join(protoDir, 'quilladb_core.proto'), {
  keepCase: true, longs: String, enums: Number, defaults: true,
});
const v6 = grpc.loadPackageDefinition(def).quilla.v6;
const creds = grpc.credentials.createSsl(fs.readFileSync(caFile));

function client(port) { return new v6.QuillaDBService(`127.0.0.1:${port}`, creds); }

function call(c, method, request, metadata) {
  return new Promise((resolve) => {
    const args = [request];
    if (metadata) args.push(metadata);
    args.push({ deadline: new Date(Date.now() + 20000) });
    c[method](...args, (err, resp) => resolve({ err, resp }));
  });
}

function md(pairs) {
  const m = new grpc.Metadata();
  for (const [k, v] of pairs) m.add(k, v);
  return m;
}

function expectStatus(r, code, message, what) {
  assert.ok(r.err, `${what}: expected a failure, got ${JSON.stringify(r.resp)}`);
  assert.equal(r.err.code, code, `${what}: code ${r.err.code} ${r.err.details}`);
  assert.equal(r.err.details, message, what);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function signIn(c, user, password) {
  const r = await call(c, 'Authenticate', { username: user, password });
  assert.ifError(r.err);
  assert.equal(r.resp.success, true);
  return r.resp;
}

async function main() {
  const S = grpc.status;
  const main = client(mainPort);

  // Public methods need no metadata at all.
  const ping = await call(main, 'Ping', {});
  assert.ifError(ping.err);
  assert.equal(ping.resp.status, 0);
  assert.equal(ping.resp.server_version, '6.14.0');

  // Wrong user and wrong password: one answer.
  for (const [u, p] of [['root', 'wrong'], ['nobody', 'root-pw']]) {
    expectStatus(await call(main, 'Authenticate', { username: u, password: p }),
      S.UNAUTHENTICATED, 'invalid credentials: invalid username or password', `sign-in ${u}`);
  }

  const auth = await signIn(main, 'root', 'root-pw');
  assert.equal(auth.session_token.length, 44);
  assert.equal(auth.is_admin, true);
  const bearer = (t) => md([['authorization', `Bearer ${t}`]]);

  // The refusal table of the session check.
  const refusals = [
    ['no metadata', undefined, 'metadata not found in request'],
    ['no authorization entry', md([['x-trace', '1']]), 'authorization token not found'],
    ['lower-case bearer', md([['authorization', `bearer ${auth.session_token}`]]),
      'invalid authorization format'],
    ['empty token', md([['authorization', 'Bearer ']]), 'empty authorization token'],
    ['unknown token', bearer('A'.repeat(43) + '='), 'invalid or expired session token'],
    ['token with a leading blank', bearer(` ${auth.session_token}`), 'invalid or expired session token'],
  ];
  for (const [what, meta, message] of refusals) {
    expectStatus(await call(main, 'GetServerStatus', {}, meta), S.UNAUTHENTICATED, message, what);
  }
  // Methods not provided yet are refused the same way before anything else.
  expectStatus(await call(main, 'Get', {}), S.UNAUTHENTICATED, 'metadata not found in request',
    'Get without metadata');

  const status = await call(main, 'GetServerStatus', {}, bearer(auth.session_token));
  assert.ifError(status.err);
  assert.equal(status.resp.status, 'standalone');
  assert.equal(JSON.parse(status.resp.stats_json).version, '6.14.0');

  // Refresh: a new 44-character token; the old one is refused from then on.
  const refreshed = await call(main, 'RefreshToken', {}, bearer(auth.session_token));
  assert.ifError(refreshed.err);
  const fresh = refreshed.resp.new_session_token;
  assert.equal(fresh.length, 44);
  assert.notEqual(fresh, auth.session_token);
  expectStatus(await call(main, 'ValidateSession', {}, bearer(auth.session_token)),
    S.UNAUTHENTICATED, 'invalid or expired session token', 'old token after refresh');
  const valid = await call(main, 'ValidateSession', {}, bearer(fresh));
  assert.ifError(valid.err);
  assert.equal(valid.resp.valid, true);

  // An expired token (sessions of this server live 1.5 s).
  await sleep(2000);
  expectStatus(await call(main, 'ListDatabases', {}, bearer(fresh)), S.UNAUTHENTICATED,
    'invalid or expired session token', 'expired token');

  // Allow list: this peer (127.0.0.1) is not listed; even Ping is refused.
  const allow = client(allowPort);
  expectStatus(await call(allow, 'Ping', {}), S.PERMISSION_DENIED,
    'IP 127.0.0.1 is not allowed to access /quilla.v6.QuillaDBService/Ping', 'allow list');

  // Rate limit 5 per second: the sixth call within the second is refused,
  // before the session check looks at anything.
  const limited = client(limitedPort);
  const results = await Promise.all(Array.from({ length: 6 }, () => call(limited, 'Ping', {})));
  const refused = results.filter((r) => r.err);
  assert.equal(refused.length, 1, 'rate limit: exactly the sixth call is refused');
  for (const r of refused) {
    assert.equal(r.err.code, S.RESOURCE_EXHAUSTED);
    assert.equal(r.err.details, '/quilla.v6.QuillaDBService/Ping is rejected by grpc_ratelimit ' +
      'middleware, please retry later.');
  }
  await sleep(1100);
  const again = await call(limited, 'Ping', {});
  assert.ifError(again.err);

  for (const c of [main, allow, limited]) c.close();
  console.log('PASS: interceptor refusals, sign-in and refresh as seen by grpc-js');
}

main().catch((e) => { console.error(e); process.exit(1); });

// A third implementation of the server's side of the Noise XX handshake
// (Noise_XX_25519_AESGCM_SHA256, prologue "WA" 6 3), using only node:crypto, to
// cross-check the client. It speaks hex lines on stdin/stdout in the plain test
// layout: client e; server e ‖ enc(s) ‖ enc(payload); client enc(s) ‖ enc(payload).
'use strict';
const crypto = require('node:crypto');
const readline = require('node:readline');

const SPKI_X25519 = Buffer.from('302a300506032b656e032100', 'hex');

function keyPair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('x25519');
  const pub = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return { pub: Buffer.from(pub), priv: privateKey };
}
function dh(priv, rawPub) {
  const pub = crypto.createPublicKey({ key: Buffer.concat([SPKI_X25519, rawPub]), format: 'der', type: 'spki' });
  return crypto.diffieHellman({ privateKey: priv, publicKey: pub });
}
const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();
const hkdf2 = (ck, ikm) => {
  const out = Buffer.from(crypto.hkdfSync('sha256', ikm, ck, Buffer.alloc(0), 64));
  return [out.subarray(0, 32), out.subarray(32)];
};
function nonce(n) {
  const iv = Buffer.alloc(12);
  iv.writeBigUInt64BE(BigInt(n), 4);
  return iv;
}
function seal(key, n, ad, pt) {
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce(n));
  c.setAAD(ad);
  return Buffer.concat([c.update(pt), c.final(), c.getAuthTag()]);
}
function open(key, n, ad, ct) {
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce(n));
  d.setAAD(ad);
  d.setAuthTag(ct.subarray(ct.length - 16));
  return Buffer.concat([d.update(ct.subarray(0, ct.length - 16)), d.final()]);
}

const name = Buffer.alloc(32);
Buffer.from('Noise_XX_25519_AESGCM_SHA256').copy(name);
let h = name, ck = name, k = null, n = 0;
const mixHash = (data) => { h = sha256(h, data); };
const mixKey = (ikm) => { [ck, k] = hkdf2(ck, ikm); n = 0; };
const encryptAndHash = (pt) => { const ct = seal(k, n++, h, pt); mixHash(ct); return ct; };
const decryptAndHash = (ct) => { const pt = open(k, n++, h, ct); mixHash(ct); return pt; };
mixHash(Buffer.from([0x57, 0x41, 6, 3]));

const s = keyPair();
const e = keyPair();
let step = 0, re, send, recv;
console.log('static ' + s.pub.toString('hex'));

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const msg = Buffer.from(line.trim(), 'hex');
  if (step === 0) {
    re = msg;
    mixHash(re);
    mixHash(e.pub);
    mixKey(dh(e.priv, re));
    const encS = encryptAndHash(s.pub);
    mixKey(dh(s.priv, re));
    const encP = encryptAndHash(Buffer.from('node-payload'));
    console.log(Buffer.concat([e.pub, encS, encP]).toString('hex'));
  } else if (step === 1) {
    const rs = decryptAndHash(msg.subarray(0, 48));
    mixKey(dh(e.priv, rs));
    const payload = decryptAndHash(msg.subarray(48));
    const [k1, k2] = hkdf2(ck, Buffer.alloc(0));
    recv = k1;
    send = k2;
    console.log('client ' + rs.toString('hex') + ' ' + payload.toString('hex'));
    console.log('frame ' + seal(send, 0, Buffer.alloc(0), Buffer.from('from node')).toString('hex'));
  } else {
    console.log('plain ' + open(recv, 0, Buffer.alloc(0), msg).toString('hex'));
    rl.close();
  }
  step++;
});

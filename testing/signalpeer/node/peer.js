// A remote Signal device played by Signal's own client library, for cross-checking the
// client's Signal adapter. It reads one JSON command per line on stdin and answers one
// JSON line on stdout; byte strings travel as hex.
//
//   {"op":"init","deviceId":2}                     -> {"ok":true}
//   {"op":"process","name":..,"device":..,"bundle":{registrationId, deviceId, preKeyId,
//     preKey, signedPreKeyId, signedPreKey, signature, identity}}   (32-byte keys)
//   {"op":"encrypt","name":..,"device":..,"plaintext":hex} -> {"type":"pkmsg"|"msg","data":hex}
//   {"op":"decrypt","name":..,"device":..,"type":..,"data":hex} -> {"plaintext":hex}
//   {"op":"bundle","deviceId":..} -> this party's own bundle (fields as in "process"), with a
//     fresh one-time pre-key, so that others can start sessions with it
// A failure answers {"error":text}.
'use strict';

const readline = require('node:readline');
const signal = require('@signalapp/libsignal-client');

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => Buffer.from(s, 'hex');
// The library takes Curve25519 public keys in their 33-byte typed form.
const pub = (s) => signal.PublicKey.deserialize(Buffer.concat([Buffer.from([0x05]), unhex(s)]));
const key = (a) => `${a.name()}.${a.deviceId()}`;

class Sessions extends signal.SessionStore {
  constructor() { super(); this.m = new Map(); }
  async saveSession(a, r) { this.m.set(key(a), r.serialize()); }
  async getSession(a) { const r = this.m.get(key(a)); return r ? signal.SessionRecord.deserialize(r) : null; }
  async getExistingSessions(as) { return Promise.all(as.map((a) => this.getSession(a))); }
}

class Identities extends signal.IdentityKeyStore {
  constructor(pair, reg) { super(); this.pair = pair; this.reg = reg; this.m = new Map(); }
  async getIdentityKey() { return this.pair.privateKey; }
  async getLocalRegistrationId() { return this.reg; }
  async saveIdentity(a, k) {
    const old = this.m.get(key(a));
    this.m.set(key(a), k.serialize());
    return old !== undefined && !old.equals(k.serialize());
  }
  // A test device trusts whatever identity its partner shows.
  async isTrustedIdentity() { return true; }
  async getIdentity(a) { const k = this.m.get(key(a)); return k ? signal.PublicKey.deserialize(k) : null; }
}

// Only the keys this party published with "bundle" exist.
class PreKeys extends signal.PreKeyStore {
  constructor() { super(); this.m = new Map(); }
  async savePreKey(id, r) { this.m.set(id, r.serialize()); }
  async getPreKey(id) {
    const r = this.m.get(id);
    if (!r) throw new Error(`no pre-key ${id}`);
    return signal.PreKeyRecord.deserialize(r);
  }
  async removePreKey(id) { this.m.delete(id); }
}
class SignedPreKeys extends signal.SignedPreKeyStore {
  constructor() { super(); this.m = new Map(); }
  async saveSignedPreKey(id, r) { this.m.set(id, r.serialize()); }
  async getSignedPreKey(id) {
    const r = this.m.get(id);
    if (!r) throw new Error(`no signed pre-key ${id}`);
    return signal.SignedPreKeyRecord.deserialize(r);
  }
}
class NoKyberPreKeys extends signal.KyberPreKeyStore {
  async saveKyberPreKey() {}
  async getKyberPreKey(id) { throw new Error(`no kyber pre-key ${id}`); }
  async markKyberPreKeyUsed() {}
}

let st = null;

async function handle(cmd) {
  if (cmd.op === 'init') {
    const pair = signal.IdentityKeyPair.generate();
    st = {
      sessions: new Sessions(),
      identities: new Identities(pair, 1 + Math.floor(Math.random() * 16380)),
      prekeys: new PreKeys(),
      signed: new SignedPreKeys(),
      pair,
      nextPreKey: 1,
      kyber: new NoKyberPreKeys(),
    };
    return { ok: true, identity: hex(pair.publicKey.serialize().subarray(1)) };
  }
  if (!st) throw new Error('not initialised');
  if (cmd.op === 'bundle') {
    if (!st.signedKey) {
      const priv = signal.PrivateKey.generate();
      const signature = st.pair.privateKey.sign(priv.getPublicKey().serialize());
      st.signedKey = signal.SignedPreKeyRecord.new(1, Date.now(), priv.getPublicKey(), priv, signature);
      await st.signed.saveSignedPreKey(1, st.signedKey);
    }
    const id = st.nextPreKey++;
    const otk = signal.PrivateKey.generate();
    await st.prekeys.savePreKey(id, signal.PreKeyRecord.new(id, otk.getPublicKey(), otk));
    const raw = (k) => hex(k.serialize().subarray(1));
    return {
      registrationId: st.identities.reg, deviceId: cmd.deviceId, preKeyId: id, preKey: raw(otk.getPublicKey()),
      signedPreKeyId: 1, signedPreKey: raw(st.signedKey.publicKey()), signature: hex(st.signedKey.signature()),
      identity: raw(st.pair.publicKey),
    };
  }
  const addr = signal.ProtocolAddress.new(cmd.name, cmd.device);
  switch (cmd.op) {
    case 'process': {
      const b = cmd.bundle;
      const bundle = signal.PreKeyBundle.new(
        b.registrationId, b.deviceId,
        b.preKeyId === null ? null : b.preKeyId, b.preKeyId === null ? null : pub(b.preKey),
        b.signedPreKeyId, pub(b.signedPreKey), unhex(b.signature), pub(b.identity));
      await signal.processPreKeyBundle(bundle, addr, st.sessions, st.identities);
      return { ok: true };
    }
    case 'encrypt': {
      const ct = await signal.signalEncrypt(unhex(cmd.plaintext), addr, st.sessions, st.identities);
      const type = ct.type() === signal.CiphertextMessageType.PreKey ? 'pkmsg' : 'msg';
      return { type, data: hex(ct.serialize()) };
    }
    case 'decrypt': {
      const data = unhex(cmd.data);
      let pt;
      if (cmd.type === 'pkmsg') {
        pt = await signal.signalDecryptPreKey(signal.PreKeySignalMessage.deserialize(data), addr, st.sessions,
          st.identities, st.prekeys, st.signed, st.kyber);
      } else {
        pt = await signal.signalDecrypt(signal.SignalMessage.deserialize(data), addr, st.sessions, st.identities);
      }
      return { plaintext: hex(pt) };
    }
    default:
      throw new Error(`unknown op ${cmd.op}`);
  }
}

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on('line', (line) => {
  chain = chain.then(async () => {
    let out;
    try {
      out = await handle(JSON.parse(line));
    } catch (e) {
      out = { error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(out) + '\n');
  });
});

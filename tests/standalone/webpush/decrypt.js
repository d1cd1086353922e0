// Decrypts one "aes128gcm" push message as a browser would: argv are the body file and the
// subscriber's private key, public key and auth secret (base64url); the plaintext goes to
// standard output.
const fs = require('fs');
const crypto = require('crypto');
const ece = require('http_ece');

const [bodyFile, priv, pub, auth] = process.argv.slice(2);
const ua = crypto.createECDH('prime256v1');
ua.setPrivateKey(Buffer.from(priv, 'base64url'));
if (ua.getPublicKey('base64url') !== pub) throw new Error('public key does not match');
const plain = ece.decrypt(fs.readFileSync(bodyFile), {
  version: 'aes128gcm',
  privateKey: ua,
  authSecret: Buffer.from(auth, 'base64url'),
});
process.stdout.write(plain);

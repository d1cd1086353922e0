// A fresh subscriber key pair and auth secret as a browser makes them, one base64url value
// per line: private key, public key, auth secret.
const crypto = require('crypto');

const ua = crypto.createECDH('prime256v1');
ua.generateKeys();
process.stdout.write([ua.getPrivateKey('base64url'), ua.getPublicKey('base64url'),
  crypto.randomBytes(16).toString('base64url')].join('\n') + '\n');

// Prints the "Authorization" value that the web-push library sends for an audience, subject
// and key pair (argv, keys in base64url).
const webpush = require('web-push');

const [audience, subject, pub, priv] = process.argv.slice(2);
const headers = webpush.getVapidHeaders(audience, subject, pub, priv, 'aes128gcm');
process.stdout.write(headers.Authorization);

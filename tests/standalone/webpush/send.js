// Sends one notification with the web-push library as an application server would: argv are
// the endpoint, the subscriber's public key and auth secret, the VAPID subject and key pair
// (base64url) and the payload; prints the push service's status code. The library speaks
// https only; for a development push service on plain http it gets an https agent that opens
// plain connections.
const https = require('https');
const net = require('net');
const webpush = require('web-push');

function plainAgent() {
  const agent = new https.Agent({keepAlive: false});
  agent.createConnection = (options, done) => net.createConnection(options, done);
  return agent;
}

const [endpoint, p256dh, auth, subject, pub, priv, payload] = process.argv.slice(2);
webpush
  .sendNotification({endpoint, keys: {p256dh, auth}}, payload, {
    vapidDetails: {subject, publicKey: pub, privateKey: priv},
    TTL: 120,
    agent: endpoint.startsWith('http:') ? plainAgent() : undefined,
  })
  .then((res) => process.stdout.write(String(res.statusCode)))
  .catch((err) => {
    process.stdout.write(String(err.statusCode || 0));
    process.stderr.write(String(err.body || err.message));
    process.exitCode = 1;
  });

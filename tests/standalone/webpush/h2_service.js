// A push service over TLS that offers HTTP/2 beside HTTP/1.1 (ALPN), on a free loopback
// port: argv are the certificate, its key and a record file, to which each delivery appends
// its HTTP version and path as one JSON line. Prints "PORT <n>" once it listens; answers 201.
const fs = require('fs');
const http2 = require('http2');

const [cert, key, record] = process.argv.slice(2);
const server = http2.createSecureServer(
    {cert: fs.readFileSync(cert), key: fs.readFileSync(key), allowHTTP1: true}, (req, res) => {
      req.resume();
      req.on('end', () => {
        fs.appendFileSync(record, JSON.stringify({version: req.httpVersion, path: req.url}) + '\n');
        res.writeHead(201);
        res.end();
      });
    });
server.listen(0, '127.0.0.1', () => process.stdout.write(`PORT ${server.address().port}\n`));

// The vendor's SDK as a client of the simulator: reads a JSON list of request bodies on
// standard input and, for each, sends it once with messages.create and once with
// messages.stream. Prints one JSON line per body: {"create": message or error, "stream": final
// message or error, "events": the event types the stream delivered, "requestId"}. Usage:
//   node sdk_client.js http://127.0.0.1:PORT [KEY] < bodies.json
const Anthropic = require('@anthropic-ai/sdk').default;

function failure(e) {
  return { error: { status: e.status ?? null, type: e.error?.error?.type ?? null, message: e.message } };
}

async function main() {
  // Set up the ordinary way: this SDK then sends its key as a bearer token.
  const client = new Anthropic({
    baseURL: process.argv[2],
    apiKey: process.argv[3] ?? 'sk-ant-sim-test',
    maxRetries: 2,
  });
  const bodies = JSON.parse(require('fs').readFileSync(0, 'utf8'));
  for (const body of bodies) {
    const out = {};
    try {
      const { data, response } = await client.messages.create(body).withResponse();
      out.create = data;
      out.requestId = response.headers.get('request-id');
    } catch (e) {
      out.create = failure(e);
    }
    try {
      const stream = client.messages.stream(body);
      out.events = [];
      stream.on('streamEvent', (ev) => out.events.push(ev.type));
      out.stream = await stream.finalMessage();
    } catch (e) {
      out.stream = failure(e);
    }
    process.stdout.write(JSON.stringify(out) + '\n');
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

// Test-only driver for the telegram-test-api emulator: starts it on a
// loopback port for one bot token and plays the operator's side, one JSON
// command per line on standard input, one JSON answer per line on standard
// output. The emulator stops when standard input ends.
//
//   node driver.js PORT TOKEN
//   -> {"ready":true,"url":"http://127.0.0.1:PORT"}
//   {"cmd":"send","chat":7,"user":7,"type":"private","text":"hi"}
//   -> {"ok":true}
//   {"cmd":"replies","chat":7,"count":2,"timeout_ms":10000}
//   -> {"ok":true,"messages":[{"chat_id":"7","text":"..."}]}

'use strict';

const readline = require('readline');
const TelegramServer = require('telegram-test-api');

const [port, token] = process.argv.slice(2);
const server = new TelegramServer({ port: Number(port), host: '127.0.0.1', storeTimeout: 600 });

function answer(obj) {
  process.stdout.write(`${JSON.stringify(obj)}\n`);
}

function client(cmd) {
  return server.getClient(token, {
    chatId: cmd.chat,
    userId: cmd.user || cmd.chat,
    type: cmd.type || 'private',
    timeout: cmd.timeout_ms || 10000,
  });
}

// Collects the bot's messages to one chat until `count` have come or the
// time is up (the emulator's client polls and throws on its own time-out).
async function replies(cmd) {
  const c = client(cmd);
  const deadline = Date.now() + (cmd.timeout_ms || 10000);
  const messages = [];
  while (messages.length < cmd.count && Date.now() < deadline) {
    try {
      const got = await c.getUpdates();
      for (const u of got.result) messages.push({ chat_id: String(u.message.chat_id), text: u.message.text });
    } catch (e) {
      break;  // no new messages within the client's time-out
    }
  }
  return messages;
}

async function run(cmd) {
  if (cmd.cmd === 'send') {
    const c = client(cmd);
    await c.sendMessage(c.makeMessage(cmd.text));
    return { ok: true };
  }
  if (cmd.cmd === 'replies') return { ok: true, messages: await replies(cmd) };
  return { ok: false, error: `unknown command ${cmd.cmd}` };
}

async function main() {
  await server.start();
  answer({ ready: true, url: server.config.apiURL });
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    try {
      answer(await run(JSON.parse(line)));
    } catch (e) {
      answer({ ok: false, error: String(e) });
    }
  }
  await server.stop();
  process.exit(0);
}

main().catch((e) => {
  process.stderr.write(`emulator driver: ${e}\n`);
  process.exit(1);
});

// Tavro's own error replies and relayed upstream errors, as both SDKs surface them:
// each must arrive as the SDK's own error class for its status.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

import { ACCESS_KEY, config, sendJson, startTavro, startUpstream } from './harness.mjs';

let upstream;
let withChannel;
let withoutChannel;

before(async () => {
  upstream = await startUpstream();
  [withChannel, withoutChannel] = await Promise.all([
    startTavro(config({ channels: [upstream.url] })),
    startTavro(config({ channels: [] })),
  ]);
});

after(async () => {
  await Promise.all([withChannel?.stop(), withoutChannel?.stop()]);
  await upstream?.close();
});

const openai = (tavro, apiKey = ACCESS_KEY) => new OpenAI({ apiKey, baseURL: `${tavro.url}/v1`, maxRetries: 0, timeout: 10_000 });
const anthropic = (tavro, apiKey = ACCESS_KEY) => new Anthropic({ apiKey, baseURL: tavro.url, maxRetries: 0, timeout: 10_000 });

const chat = (client, extra = {}) =>
  client.chat.completions.create({ model: 'gpt-4o', messages: [{ role: 'user', content: 'Hi' }], ...extra });
const messages = (client, extra = {}) =>
  client.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages: [{ role: 'user', content: 'Hi' }], ...extra });

// Upstream rate-limit answers as each provider writes them.
function openaiRateLimit(_req, res) {
  sendJson(
    res,
    429,
    {
      error: {
        message: 'Rate limit reached for gpt-4o in organization org-x on requests per min (RPM): Limit 3, Used 3.',
        type: 'requests',
        param: null,
        code: 'rate_limit_exceeded',
      },
    },
    { 'retry-after': '20', 'x-ratelimit-remaining-requests': '0' },
  );
}

function anthropicRateLimit(_req, res) {
  sendJson(
    res,
    429,
    { type: 'error', error: { type: 'rate_limit_error', message: 'Number of request tokens has exceeded your per-minute rate limit' } },
    { 'retry-after': '20', 'request-id': 'req_011CRateLimited' },
  );
}

const CASES = [
  {
    name: 'OpenAI SDK, wrong access key',
    call: () => chat(openai(withChannel, 'wrong-key')),
    errorClass: OpenAI.AuthenticationError,
    status: 401,
    message: /Invalid API Key/,
  },
  {
    name: 'Anthropic SDK, wrong access key',
    call: () => messages(anthropic(withChannel, 'wrong-key')),
    errorClass: Anthropic.AuthenticationError,
    status: 401,
    message: /Invalid API Key/,
  },
  {
    name: 'OpenAI SDK, no channel configured',
    call: () => chat(openai(withoutChannel)),
    errorClass: OpenAI.InternalServerError,
    status: 503,
    message: /No available channel/,
  },
  {
    name: 'Anthropic SDK, no channel configured',
    call: () => messages(anthropic(withoutChannel)),
    errorClass: Anthropic.InternalServerError,
    status: 503,
    message: /No available channel/,
  },
  {
    name: 'OpenAI SDK, upstream 429 relayed',
    route: ['POST /v1/chat/completions', openaiRateLimit],
    call: () => chat(openai(withChannel)),
    errorClass: OpenAI.RateLimitError,
    status: 429,
    message: /Rate limit reached for gpt-4o/,
    headers: { 'retry-after': '20', 'x-ratelimit-remaining-requests': '0' },
  },
  {
    // An error status on a streaming request comes back as a whole answer.
    name: 'OpenAI SDK, upstream 429 relayed to a streaming request',
    route: ['POST /v1/chat/completions', openaiRateLimit],
    call: () => chat(openai(withChannel), { stream: true }),
    errorClass: OpenAI.RateLimitError,
    status: 429,
    message: /Rate limit reached for gpt-4o/,
  },
  {
    name: 'Anthropic SDK, upstream 429 relayed',
    route: ['POST /v1/messages', anthropicRateLimit],
    call: () => messages(anthropic(withChannel)),
    errorClass: Anthropic.RateLimitError,
    status: 429,
    message: /per-minute rate limit/,
    headers: { 'retry-after': '20', 'request-id': 'req_011CRateLimited' },
  },
  {
    name: 'Anthropic SDK, upstream 429 relayed to a stream',
    route: ['POST /v1/messages', anthropicRateLimit],
    call: () => messages(anthropic(withChannel), { stream: true }),
    errorClass: Anthropic.RateLimitError,
    status: 429,
    message: /per-minute rate limit/,
  },
];

for (const { name, route, call, errorClass, status, message, headers = {} } of CASES) {
  test(name, async () => {
    upstream.reset();
    if (route) upstream.answer(...route);
    await assert.rejects(call(), (err) => {
      assert.ok(err instanceof errorClass, `${err?.constructor?.name}: ${err?.message}`);
      assert.equal(err.status, status);
      assert.match(err.message, message);
      for (const [header, value] of Object.entries(headers)) assert.equal(err.headers.get(header), value, header);
      return true;
    });
    // Tavro's own refusals never reach the upstream; relayed errors reach it once.
    assert.equal(upstream.requests.length, route ? 1 : 0);
  });
}

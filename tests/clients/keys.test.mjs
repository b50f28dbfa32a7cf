// Client keys as the SDKs see them: a key's forbidden model arrives as the SDK's
// permission error and its exhausted rate as its rate-limit error, in both API forms.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

import { config, sendJson, startTavro, startUpstream } from './harness.mjs';

const LIMITED_KEY = 'sk-team-intern';

let upstream;
let tavro;

// One request a minute and two models: the second request waits for most of a minute.
const keys = [
  'keys:',
  '  - name: intern',
  `    key: ${JSON.stringify(LIMITED_KEY)}`,
  '    models: [gpt-4o-mini, claude-haiku-*]',
  '    requests_per_minute: 1',
  '',
].join('\n');

before(async () => {
  upstream = await startUpstream();
  upstream.answer('POST /v1/chat/completions', (req, res) =>
    sendJson(res, 200, {
      id: 'chatcmpl-1',
      object: 'chat.completion',
      created: 1,
      model: req.body.model,
      choices: [{ index: 0, message: { role: 'assistant', content: 'Hello.' }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
    }),
  );
  tavro = await startTavro(config({ channels: [upstream.url], protocol: 'openai' }) + keys);
});

after(async () => {
  await tavro?.stop();
  await upstream?.close();
});

const chat = (client, model) => client.chat.completions.create({ model, messages: [{ role: 'user', content: 'Hi' }] });
const messages = (client, model) =>
  client.messages.create({ model, max_tokens: 16, messages: [{ role: 'user', content: 'Hi' }] });

test('the OpenAI SDK sees PermissionDeniedError and RateLimitError', async () => {
  const client = new OpenAI({ apiKey: LIMITED_KEY, baseURL: `${tavro.url}/v1`, maxRetries: 0, timeout: 10_000 });
  const calls = upstream.requests.length;
  await assert.rejects(chat(client, 'gpt-4o'), (err) => {
    assert.ok(err instanceof OpenAI.PermissionDeniedError, err.constructor.name);
    assert.equal(err.status, 403);
    assert.equal(err.error.type, 'permission_error');
    assert.match(err.message, /The model "gpt-4o" is not allowed for this key/);
    return true;
  });
  assert.equal(upstream.requests.length, calls, 'a forbidden model never reaches the upstream');

  const answer = await chat(client, 'gpt-4o-mini');
  assert.equal(answer.choices[0].message.content, 'Hello.');
  await assert.rejects(chat(client, 'gpt-4o-mini'), (err) => {
    assert.ok(err instanceof OpenAI.RateLimitError, err.constructor.name);
    assert.equal(err.status, 429);
    assert.equal(err.error.type, 'rate_limit_error');
    const wait = Number(err.headers.get('retry-after'));
    assert.ok(Number.isInteger(wait) && wait >= 1 && wait <= 60, `Retry-After ${wait}`);
    return true;
  });
});

test('the Anthropic SDK sees the same refusals in its own error form', async () => {
  const client = new Anthropic({ apiKey: LIMITED_KEY, baseURL: tavro.url, maxRetries: 0, timeout: 10_000 });
  await assert.rejects(messages(client, 'claude-opus-4'), (err) => {
    assert.ok(err instanceof Anthropic.PermissionDeniedError, err.constructor.name);
    assert.equal(err.error.error.type, 'permission_error');
    assert.match(err.message, /The model "claude-opus-4" is not allowed for this key/);
    return true;
  });
  // The bucket is empty since the first test.
  await assert.rejects(messages(client, 'claude-haiku-4-5'), (err) => {
    assert.ok(err instanceof Anthropic.RateLimitError, err.constructor.name);
    assert.equal(err.error.error.type, 'rate_limit_error');
    return true;
  });
});

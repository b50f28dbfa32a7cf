// The Anthropic SDK in the openai protocol mode, against an upstream that checks request
// bodies as the OpenAI chat-completions API does: what a coding agent sends (a system prompt
// with cache_control, tools, a full tool round, images, stop sequences) must reach it as a
// valid chat-completions request, and the answers, reasoning and errors must come back as
// Anthropic clients read them.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';

import {
  ACCESS_KEY,
  checkChatRequest,
  config,
  openaiEvents,
  sendEvents,
  sendJson,
  startTavro,
  startUpstream,
  strictChat,
} from './harness.mjs';

const MODEL = 'claude-sonnet-4-5';
const UPSTREAM_MODEL = 'gpt-4o';
const ROUTE = 'POST /v1/chat/completions';

const SYSTEM = [
  { type: 'text', text: 'You are a coding agent.' },
  { type: 'text', text: 'Answer briefly.', cache_control: { type: 'ephemeral' } },
];
const TOOLS = [
  {
    name: 'get_weather',
    description: 'Current weather of a location',
    input_schema: { type: 'object', properties: { location: { type: 'string' } }, required: ['location'] },
  },
  {
    name: 'read_file',
    description: 'Reads a file of the workspace',
    input_schema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
    cache_control: { type: 'ephemeral' },
  },
];
const EXPECTED_TOOLS = TOOLS.map(({ name, description, input_schema: parameters }) => ({
  type: 'function',
  function: { name, description, parameters },
}));
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

const QUESTION = {
  model: MODEL,
  max_tokens: 1024,
  system: SYSTEM,
  tools: TOOLS,
  stop_sequences: ['</answer>'],
  metadata: { user_id: 'user-42' },
  messages: [{ role: 'user', content: 'What is the weather in Paris?' }],
};
const CALL = { id: 'call_Weather01', name: 'get_weather', args: '{"location":"Paris, France"}' };
const TOOL_USE = { type: 'tool_use', id: CALL.id, name: CALL.name, input: { location: 'Paris, France' } };

// The second request of the round: the assistant's tool_use turn, then the result.
const FOLLOW_UP = {
  ...QUESTION,
  messages: [
    ...QUESTION.messages,
    { role: 'assistant', content: [{ type: 'text', text: 'Let me check.' }, TOOL_USE] },
    {
      role: 'user',
      content: [
        { type: 'tool_result', tool_use_id: CALL.id, content: [{ type: 'text', text: '24 °C, sunny' }] },
        { type: 'text', text: 'And in short?', cache_control: { type: 'ephemeral' } },
      ],
    },
  ],
};
const EXPECTED_FOLLOW_UP_MESSAGES = [
  { role: 'system', content: 'You are a coding agent.\n\nAnswer briefly.' },
  { role: 'user', content: 'What is the weather in Paris?' },
  {
    role: 'assistant',
    content: 'Let me check.',
    tool_calls: [{ id: CALL.id, type: 'function', function: { name: CALL.name, arguments: CALL.args } }],
  },
  { role: 'tool', tool_call_id: CALL.id, content: '24 °C, sunny' },
  { role: 'user', content: 'And in short?' },
];

const USAGE = { prompt_tokens: 120, completion_tokens: 30, total_tokens: 150, prompt_tokens_details: { cached_tokens: 100 } };
const ANTHROPIC_USAGE = { input_tokens: 20, output_tokens: 30, cache_read_input_tokens: 100 };

const completion = (message, finishReason, usage = USAGE) => ({
  id: 'chatcmpl-conv',
  object: 'chat.completion',
  created: 1718000000,
  model: 'gpt-4o-2024-08-06',
  choices: [{ index: 0, message: { role: 'assistant', refusal: null, ...message }, logprobs: null, finish_reason: finishReason }],
  usage,
});
const chunk = (delta, finishReason = null) => ({
  id: 'chatcmpl-convstream',
  object: 'chat.completion.chunk',
  created: 1718000000,
  model: 'gpt-4o-2024-08-06',
  choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }],
});
const usageChunk = (usage = USAGE) => ({ ...chunk({}), choices: [], usage });

// A streamed answer: optional reasoning, text, then a tool call split over deltas.
function streamedAnswer({ reasoning = [], text = [], call = null, finishReason = 'stop' }) {
  const chunks = [chunk({ role: 'assistant', content: '' })];
  chunks.push(...reasoning.map((piece) => chunk({ reasoning_content: piece })));
  chunks.push(...text.map((piece) => chunk({ content: piece })));
  if (call) {
    chunks.push(chunk({ tool_calls: [{ index: 0, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }] }));
    chunks.push(...[call.args.slice(0, 12), call.args.slice(12)].map((piece) =>
      chunk({ tool_calls: [{ index: 0, function: { arguments: piece } }] })));
  }
  chunks.push(chunk({}, finishReason), usageChunk());
  return openaiEvents(chunks);
}

let upstream;
let tavro;
let client;

before(async () => {
  upstream = await startUpstream();
  tavro = await startTavro(config({ channels: [upstream.url], protocol: 'openai', modelMap: { [MODEL]: UPSTREAM_MODEL } }));
  client = new Anthropic({ apiKey: ACCESS_KEY, baseURL: tavro.url, maxRetries: 0, timeout: 10_000 });
});

after(async () => {
  await tavro?.stop();
  await upstream?.close();
});

beforeEach(() => upstream.reset());

test('the strict upstream refuses an Anthropic body, so the tests below mean something', () => {
  assert.equal(checkChatRequest(QUESTION), 'Unrecognized request argument supplied: system');
  assert.equal(checkChatRequest({ model: 'm', messages: [{ role: 'tool', tool_call_id: 'x', content: '' }] }).startsWith('Invalid parameter'), true);
});

for (const streamed of [false, true]) {
  describe(streamed ? 'streamed' : 'whole', () => {
    const ask = async (params) => {
      if (!streamed) return client.messages.create(params);
      return client.messages.stream(params).finalMessage();
    };

    test('a full tool round: system prompt, two tools, tool_use answer, then tool_result', async () => {
      upstream.answer(ROUTE, strictChat((req, res) => {
        const second = req.body.messages.some((message) => message.role === 'tool');
        if (streamed) {
          sendEvents(res, second
            ? streamedAnswer({ text: ['It is 24 °C ', 'and sunny.'] })
            : streamedAnswer({ text: ['Let me check.'], call: CALL, finishReason: 'tool_calls' }));
        } else {
          sendJson(res, 200, second
            ? completion({ content: 'It is 24 °C and sunny.' }, 'stop')
            : completion({
              content: 'Let me check.',
              tool_calls: [{ id: CALL.id, type: 'function', function: { name: CALL.name, arguments: CALL.args } }],
            }, 'tool_calls'));
        }
      }));

      const first = await ask(QUESTION);
      assert.equal(upstream.requests.length, 1);
      const sent = upstream.last().body;
      assert.equal(sent.model, UPSTREAM_MODEL);
      assert.equal(sent.max_tokens, 1024);
      assert.deepEqual(sent.messages, EXPECTED_FOLLOW_UP_MESSAGES.slice(0, 2));
      assert.deepEqual(sent.tools, EXPECTED_TOOLS);
      assert.deepEqual(sent.stop, ['</answer>']);
      assert.equal(sent.user, 'user-42');
      if (streamed) assert.deepEqual(sent.stream_options, { include_usage: true });

      assert.equal(first.stop_reason, 'tool_use');
      assert.deepEqual(first.content, [{ type: 'text', text: 'Let me check.' }, TOOL_USE]);
      assert.deepEqual(first.usage, ANTHROPIC_USAGE);

      const second = await ask(FOLLOW_UP);
      assert.deepEqual(upstream.last().body.messages, EXPECTED_FOLLOW_UP_MESSAGES);
      assert.equal(second.stop_reason, 'end_turn');
      assert.deepEqual(second.content, [{ type: 'text', text: 'It is 24 °C and sunny.' }]);
      assert.equal(second.model, MODEL);
    });

    test('an image, from base64 data and from an address', async () => {
      upstream.answer(ROUTE, strictChat((_req, res) => {
        if (streamed) sendEvents(res, streamedAnswer({ text: ['A red dot.'] }));
        else sendJson(res, 200, completion({ content: 'A red dot.' }, 'stop'));
      }));

      const message = await ask({
        model: MODEL,
        max_tokens: 256,
        messages: [{
          role: 'user',
          content: [
            { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } },
            { type: 'text', text: 'What is in this image?' },
          ],
        }],
      });

      assert.deepEqual(upstream.last().body.messages, [{
        role: 'user',
        content: [
          { type: 'image_url', image_url: { url: `data:image/png;base64,${PNG}` } },
          { type: 'text', text: 'What is in this image?' },
        ],
      }]);
      assert.deepEqual(message.content, [{ type: 'text', text: 'A red dot.' }]);
    });
  });
}

test('messages.stream: reasoning, text and a tool call become thinking, text and tool_use blocks', async () => {
  const reasoning = ['The user asks about Paris.', ' I should call get_weather.'];
  upstream.answer(ROUTE, strictChat((_req, res) =>
    sendEvents(res, streamedAnswer({ reasoning, text: ['I will check ', 'the weather.'], call: CALL, finishReason: 'tool_calls' }))));

  const stream = client.messages.stream(QUESTION);
  let thinking = '';
  let text = '';
  stream.on('thinking', (delta) => (thinking += delta));
  stream.on('text', (delta) => (text += delta));
  const message = await stream.finalMessage();

  assert.equal(thinking, reasoning.join(''));
  assert.equal(text, 'I will check the weather.');
  assert.deepEqual(message.content, [
    { type: 'thinking', thinking: reasoning.join(''), signature: '' },
    { type: 'text', text: 'I will check the weather.' },
    TOOL_USE,
  ]);
  assert.equal(message.stop_reason, 'tool_use');
  assert.deepEqual(message.usage, ANTHROPIC_USAGE);
});

test('messages.create: reasoning_content becomes a thinking block before the text', async () => {
  upstream.answer(ROUTE, strictChat((_req, res) =>
    sendJson(res, 200, completion({ content: 'Sunny.', reasoning_content: 'Check the forecast first.' }, 'stop'))));

  const message = await client.messages.create(QUESTION);

  assert.deepEqual(message.content, [
    { type: 'thinking', thinking: 'Check the forecast first.', signature: '' },
    { type: 'text', text: 'Sunny.' },
  ]);
  assert.deepEqual(message.usage, ANTHROPIC_USAGE);
});

test('an upstream 429 reaches the SDK as a RateLimitError with the upstream message', async () => {
  const text = 'Rate limit reached for gpt-4o in organization org-x on requests per min (RPM): Limit 3, Used 3.';
  upstream.answer(ROUTE, (_req, res) =>
    sendJson(res, 429, { error: { message: text, type: 'requests', param: null, code: 'rate_limit_exceeded' } }, { 'retry-after': '20' }));

  for (const call of [() => client.messages.create(QUESTION), () => client.messages.stream(QUESTION).finalMessage()]) {
    await assert.rejects(call, (err) => {
      assert.ok(err instanceof Anthropic.RateLimitError, `${err.constructor.name}: ${err.message}`);
      assert.equal(err.status, 429);
      assert.equal(err.error.type, 'error');
      assert.equal(err.error.error.type, 'rate_limit_error');
      assert.equal(err.error.error.message, text);
      return true;
    });
  }
});

test('a server tool is refused before any upstream is asked', async () => {
  upstream.answer(ROUTE, strictChat((_req, res) => sendJson(res, 200, completion({ content: 'x' }, 'stop'))));

  await assert.rejects(
    client.messages.create({ ...QUESTION, tools: [{ type: 'web_search_20250305', name: 'web_search', max_uses: 3 }] }),
    (err) => {
      assert.ok(err instanceof Anthropic.BadRequestError, `${err.constructor.name}: ${err.message}`);
      assert.equal(err.error.error.type, 'invalid_request_error');
      assert.match(err.error.error.message, /web_search_20250305/);
      return true;
    },
  );
  assert.equal(upstream.requests.length, 0);
});

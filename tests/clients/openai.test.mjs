// The official OpenAI SDK against Tavro: whole and streamed chat completions, legacy
// completions, embeddings and the model list, each relayed to a mock OpenAI upstream.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import OpenAI from 'openai';

import {
  ACCESS_KEY,
  CHANNEL_KEY,
  config,
  openaiEvents,
  sendEvents,
  sendJson,
  startTavro,
  startUpstream,
} from './harness.mjs';

const KEYWORDS = { UpstreamAI: 'Tavro' };
const MODEL_MAP = { 'gpt-4': 'gpt-4o', 'instruct-model': 'gpt-3.5-turbo-instruct', 'embed-small': 'text-embedding-3-small' };
const replaced = (text) => text.replaceAll('UpstreamAI', 'Tavro');

let upstream;
let tavro;
let client;

before(async () => {
  upstream = await startUpstream();
  tavro = await startTavro(config({ channels: [upstream.url], modelMap: MODEL_MAP, keywords: KEYWORDS }));
  client = new OpenAI({ apiKey: ACCESS_KEY, baseURL: `${tavro.url}/v1`, maxRetries: 0, timeout: 10_000 });
});

after(async () => {
  await tavro?.stop();
  await upstream?.close();
});

beforeEach(() => upstream.reset());

const CREATED = 1718000000;
const UPSTREAM_MODEL = 'gpt-4o-2024-08-06';
const USAGE = { prompt_tokens: 19, completion_tokens: 24, total_tokens: 43 };

function chunk(delta, finishReason = null) {
  return {
    id: 'chatcmpl-9stream',
    object: 'chat.completion.chunk',
    created: CREATED,
    model: UPSTREAM_MODEL,
    system_fingerprint: 'fp_5f20662549',
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }],
  };
}

function usageChunk() {
  return { ...chunk({}), choices: [], usage: USAGE };
}

// A chat stream as OpenAI sends it: a role chunk, the text pieces, a chunk with the
// finish reason (alone, or together with the last piece) and a usage chunk.
function textStream(pieces, { lastWithFinish = false } = {}) {
  const chunks = [chunk({ role: 'assistant', content: '', refusal: null })];
  const body = lastWithFinish ? pieces.slice(0, -1) : pieces;
  chunks.push(...body.map((content) => chunk({ content })));
  chunks.push(lastWithFinish ? chunk({ content: pieces.at(-1) }, 'stop') : chunk({}, 'stop'));
  chunks.push(usageChunk());
  return openaiEvents(chunks);
}

const USER = [{ role: 'user', content: 'Introduce yourself briefly.' }];

describe('chat.completions.create, whole answers', () => {
  test('model name restored, keywords replaced, upstream asked under the mapped name', async () => {
    upstream.answer('POST /v1/chat/completions', (_req, res) =>
      sendJson(res, 200, {
        id: 'chatcmpl-9whole',
        object: 'chat.completion',
        created: CREATED,
        model: UPSTREAM_MODEL,
        choices: [
          {
            index: 0,
            message: { role: 'assistant', content: 'Hello! I am UpstreamAI, made by the UpstreamAI team.', refusal: null, annotations: [] },
            logprobs: null,
            finish_reason: 'stop',
          },
        ],
        usage: USAGE,
        service_tier: 'default',
        system_fingerprint: 'fp_5f20662549',
      }),
    );

    const completion = await client.chat.completions.create({ model: 'gpt-4', messages: USER, temperature: 0.2 });

    const sent = upstream.last();
    assert.equal(sent.body.model, 'gpt-4o');
    assert.equal(sent.body.temperature, 0.2);
    assert.deepEqual(sent.body.messages, USER);
    assert.equal(sent.headers.authorization, `Bearer ${CHANNEL_KEY}`);

    assert.equal(completion.id, 'chatcmpl-9whole');
    assert.equal(completion.model, 'gpt-4');
    assert.equal(completion.choices[0].message.content, 'Hello! I am Tavro, made by the Tavro team.');
    assert.equal(completion.choices[0].finish_reason, 'stop');
    assert.deepEqual(completion.usage, USAGE);
  });

  test('tool calls without a type come back typed "function"', async () => {
    upstream.answer('POST /v1/chat/completions', (_req, res) =>
      sendJson(res, 200, {
        id: 'chatcmpl-9tools',
        object: 'chat.completion',
        created: CREATED,
        model: UPSTREAM_MODEL,
        choices: [
          {
            index: 0,
            message: {
              role: 'assistant',
              content: null,
              tool_calls: [
                { id: 'call_Paris', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } },
                { id: 'call_Rome', function: { name: 'get_weather', arguments: '{"city":"Rome"}' } },
              ],
            },
            logprobs: null,
            finish_reason: 'tool_calls',
          },
        ],
        usage: USAGE,
      }),
    );

    const completion = await client.chat.completions.create({
      model: 'gpt-4',
      messages: [{ role: 'user', content: 'Weather in Paris and Rome?' }],
      tools: [WEATHER_TOOL],
    });

    const message = completion.choices[0].message;
    assert.equal(message.content, null);
    assert.deepEqual(
      message.tool_calls.map((call) => [call.type, call.id, call.function.name, JSON.parse(call.function.arguments)]),
      [
        ['function', 'call_Paris', 'get_weather', { city: 'Paris' }],
        ['function', 'call_Rome', 'get_weather', { city: 'Rome' }],
      ],
    );
    assert.equal(completion.choices[0].finish_reason, 'tool_calls');
    assert.equal(completion.model, 'gpt-4');
  });
});

const WEATHER_TOOL = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

// Streams that differ in where the answer's last text sits relative to the finish reason.
const STREAMS = [
  {
    name: 'last piece ends a sentence, finish reason in a chunk of its own',
    // The keyword is split across pieces that the sentence buffer releases together.
    pieces: ['Hello! I am ', 'Upst', 'reamAI', ', your assistant', ' for questions', ' big and small.', ' Ask me', ' anything?'],
    lastWithFinish: false,
  },
  {
    name: 'last piece ends without punctuation, finish reason in a chunk of its own',
    pieces: ['Here are', ' three', ' fruits', ' from UpstreamAI:\n', '- apples\n', '- pears\n', '- plums'],
    lastWithFinish: false,
  },
  {
    name: 'last piece arrives together with its finish reason',
    pieces: ['The answer is simple. ', 'UpstreamAI', ' says', ' it is 42'],
    lastWithFinish: true,
  },
];

describe('chat.completions.create with stream: true', () => {
  for (const { name, pieces, lastWithFinish } of STREAMS) {
    test(`raw chunks: ${name}`, async () => {
      upstream.answer('POST /v1/chat/completions', (_req, res) => sendEvents(res, textStream(pieces, { lastWithFinish })));

      const stream = await client.chat.completions.create({
        model: 'gpt-4',
        messages: USER,
        stream: true,
        stream_options: { include_usage: true },
      });
      let text = '';
      let textAtFinish = null;
      const models = new Set();
      const finishReasons = [];
      let usage = null;
      for await (const part of stream) {
        models.add(part.model);
        for (const choice of part.choices) {
          text += choice.delta?.content ?? '';
          if (choice.finish_reason) {
            finishReasons.push(choice.finish_reason);
            textAtFinish = text;
          }
        }
        if (part.usage) usage = part.usage;
      }

      assert.equal(upstream.last().body.model, 'gpt-4o');
      assert.equal(upstream.last().body.stream, true);
      assert.equal(text, replaced(pieces.join('')));
      assert.deepEqual([...models], ['gpt-4']);
      assert.deepEqual(finishReasons, ['stop'], 'the finish reason reaches the client once');
      assert.deepEqual(usage, USAGE);
      // Clients commonly stop reading at the finish reason: no text may follow it.
      assert.equal(textAtFinish, text, 'all text arrives before or with the finish reason');
    });

    test(`stream helper: ${name}`, async () => {
      upstream.answer('POST /v1/chat/completions', (_req, res) => sendEvents(res, textStream(pieces, { lastWithFinish })));

      const runner = client.chat.completions.stream({ model: 'gpt-4', messages: USER, stream_options: { include_usage: true } });
      let deltas = '';
      const done = [];
      runner.on('content.delta', ({ delta }) => (deltas += delta));
      runner.on('content.done', ({ content }) => done.push(content));
      const completion = await runner.finalChatCompletion();

      const expected = replaced(pieces.join(''));
      assert.equal(deltas, expected);
      assert.equal(completion.choices[0].message.content, expected);
      assert.equal(completion.choices[0].finish_reason, 'stop');
      assert.equal(completion.model, 'gpt-4');
      // The SDK declares the content done when the finish reason arrives: it must be whole by then.
      assert.deepEqual(done, [expected]);
      // Every chunk's id replaces the completion's id in the SDK's snapshot.
      assert.equal(completion.id, 'chatcmpl-9stream');
    });
  }

  test('streamed tool calls without a type come back typed "function"', async () => {
    const call = (fields) => chunk({ tool_calls: [{ index: 0, ...fields }] });
    upstream.answer('POST /v1/chat/completions', (_req, res) =>
      sendEvents(
        res,
        openaiEvents([
          chunk({ role: 'assistant', content: null }),
          call({ id: 'call_Q3r9', function: { name: 'get_weather', arguments: '' } }),
          call({ function: { arguments: '{"ci' } }),
          call({ function: { arguments: 'ty": "Pa' } }),
          call({ function: { arguments: 'ris"}' } }),
          chunk({}, 'tool_calls'),
        ]),
      ),
    );

    const runner = client.chat.completions.stream({ model: 'gpt-4', messages: USER, tools: [WEATHER_TOOL] });
    const typesSeen = [];
    runner.on('chunk', (part) => {
      for (const toolCall of part.choices[0]?.delta?.tool_calls ?? []) typesSeen.push(toolCall.type);
    });
    const completion = await runner.finalChatCompletion();

    assert.equal(typesSeen.length, 4);
    assert.ok(typesSeen.every((type) => type === 'function'), `types seen: ${typesSeen}`);
    const [toolCall] = completion.choices[0].message.tool_calls;
    assert.equal(toolCall.type, 'function');
    assert.equal(toolCall.id, 'call_Q3r9');
    assert.equal(toolCall.function.name, 'get_weather');
    assert.deepEqual(JSON.parse(toolCall.function.arguments), { city: 'Paris' });
    assert.equal(completion.choices[0].finish_reason, 'tool_calls');
    assert.equal(completion.model, 'gpt-4');
  });
});

test('completions.create (legacy completions)', async () => {
  upstream.answer('POST /v1/completions', (_req, res) =>
    sendJson(res, 200, {
      id: 'cmpl-8legacy',
      object: 'text_completion',
      created: CREATED,
      model: 'gpt-3.5-turbo-instruct',
      choices: [{ text: '\n\nThis is indeed a test.', index: 0, logprobs: null, finish_reason: 'stop' }],
      usage: { prompt_tokens: 5, completion_tokens: 7, total_tokens: 12 },
    }),
  );

  const completion = await client.completions.create({ model: 'instruct-model', prompt: 'Say this is a test', max_tokens: 16 });

  assert.equal(upstream.last().path, '/v1/completions');
  assert.equal(upstream.last().body.model, 'gpt-3.5-turbo-instruct');
  assert.equal(upstream.last().body.prompt, 'Say this is a test');
  assert.equal(completion.model, 'instruct-model');
  assert.equal(completion.choices[0].text, '\n\nThis is indeed a test.');
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.equal(completion.usage.total_tokens, 12);
});

test('embeddings.create', async () => {
  // Values exact in float32, so the SDK's base64 decoding gives them back unchanged.
  const vectors = [
    [0.5, -0.25, 0.125, 0.0625],
    [-1, 0.75, 0.03125, 0],
  ];
  upstream.answer('POST /v1/embeddings', (req, res) => {
    const base64 = req.body.encoding_format === 'base64';
    sendJson(res, 200, {
      object: 'list',
      data: vectors.map((vector, index) => ({
        object: 'embedding',
        index,
        embedding: base64 ? Buffer.from(new Float32Array(vector).buffer).toString('base64') : vector,
      })),
      model: 'text-embedding-3-small',
      usage: { prompt_tokens: 8, total_tokens: 8 },
    });
  });

  const result = await client.embeddings.create({ model: 'embed-small', input: ['first text', 'second text'] });

  assert.equal(upstream.last().body.model, 'text-embedding-3-small');
  assert.deepEqual(upstream.last().body.input, ['first text', 'second text']);
  assert.equal(result.model, 'embed-small');
  assert.deepEqual(result.data.map((item) => item.embedding), vectors);
  assert.deepEqual(result.usage, { prompt_tokens: 8, total_tokens: 8 });
});

test('models.list passes the first channel\'s list through', async () => {
  const models = [
    { id: 'gpt-4o', object: 'model', created: 1715367049, owned_by: 'system' },
    { id: 'text-embedding-3-small', object: 'model', created: 1705948997, owned_by: 'system' },
  ];
  upstream.answer('GET /v1/models', (_req, res) => sendJson(res, 200, { object: 'list', data: models }));

  const ids = [];
  for await (const model of client.models.list()) ids.push(model);

  assert.deepEqual(ids, models);
  assert.equal(upstream.last().headers.authorization, `Bearer ${CHANNEL_KEY}`);
});

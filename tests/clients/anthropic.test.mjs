// The official Anthropic SDK against Tavro: relayed to an Anthropic upstream as it is
// (protocol auto), and converted from an OpenAI upstream (protocol openai).
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';

import {
  ACCESS_KEY,
  CHANNEL_KEY,
  anthropicEvents,
  config,
  openaiEvents,
  sendEvents,
  sendJson,
  startTavro,
  startUpstream,
} from './harness.mjs';

const KEYWORDS = { UpstreamAI: 'Tavro' };
const MODEL = 'claude-sonnet-4-5';
const UPSTREAM_MODEL = 'claude-sonnet-4-5-20250929';
const replaced = (text) => text.replaceAll('UpstreamAI', 'Tavro');

const PARAMS = {
  model: MODEL,
  max_tokens: 1024,
  messages: [{ role: 'user', content: 'What is the weather in Paris?' }],
};

const WEATHER_TOOL = {
  name: 'get_weather',
  description: 'Current weather of a location',
  input_schema: { type: 'object', properties: { location: { type: 'string' } }, required: ['location'] },
};

let upstream;

before(async () => {
  upstream = await startUpstream();
});

after(async () => {
  await upstream?.close();
});

beforeEach(() => upstream.reset());

function sdkFor(tavro) {
  return new Anthropic({ apiKey: ACCESS_KEY, baseURL: tavro.url, maxRetries: 0, timeout: 10_000 });
}

// Runs messages.stream and gathers what an application sees of it.
async function consume(stream) {
  let text = '';
  let thinking = '';
  stream.on('text', (delta) => (text += delta));
  stream.on('thinking', (delta) => (thinking += delta));
  const message = await stream.finalMessage();
  return { message, text, thinking };
}

const textOf = (message) =>
  message.content
    .filter((block) => block.type === 'text')
    .map((block) => block.text)
    .join('');

describe('protocol auto: Anthropic upstream relayed as it is', () => {
  let tavro;
  let client;

  before(async () => {
    tavro = await startTavro(
      config({ channels: [upstream.url], modelMap: { [MODEL]: UPSTREAM_MODEL }, keywords: KEYWORDS }),
    );
    client = sdkFor(tavro);
  });

  after(() => tavro?.stop());

  test('messages.create: thinking, text and tool use', async () => {
    upstream.answer('POST /v1/messages', (_req, res) =>
      sendJson(res, 200, {
        id: 'msg_01Whole',
        type: 'message',
        role: 'assistant',
        model: UPSTREAM_MODEL,
        content: [
          { type: 'thinking', thinking: 'The user asks about Paris weather; call the tool.', signature: 'EqQBCgIYAhIMsig' },
          { type: 'text', text: 'UpstreamAI will check the weather in Paris for you.' },
          { type: 'tool_use', id: 'toolu_01A09q90qw90lq917835lq9', name: 'get_weather', input: { location: 'Paris, France' } },
        ],
        stop_reason: 'tool_use',
        stop_sequence: null,
        usage: { input_tokens: 472, output_tokens: 89, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
      }),
    );

    const message = await client.messages.create({ ...PARAMS, tools: [WEATHER_TOOL], thinking: { type: 'enabled', budget_tokens: 1024 } });

    const sent = upstream.last();
    assert.equal(sent.path, '/v1/messages');
    assert.equal(sent.body.model, UPSTREAM_MODEL);
    assert.deepEqual(sent.body.tools, [WEATHER_TOOL]);
    assert.equal(sent.headers.authorization, `Bearer ${CHANNEL_KEY}`);
    assert.ok(sent.headers['anthropic-version'], 'the SDK\'s anthropic-version header is passed on');

    assert.equal(message.id, 'msg_01Whole');
    assert.equal(message.model, MODEL);
    assert.deepEqual(
      message.content.map((block) => block.type),
      ['thinking', 'text', 'tool_use'],
    );
    assert.equal(message.content[0].thinking, 'The user asks about Paris weather; call the tool.');
    assert.equal(message.content[0].signature, 'EqQBCgIYAhIMsig');
    assert.equal(message.content[1].text, 'Tavro will check the weather in Paris for you.');
    assert.deepEqual(message.content[2].input, { location: 'Paris, France' });
    assert.equal(message.stop_reason, 'tool_use');
    assert.equal(message.usage.output_tokens, 89);
  });

  // Anthropic streams: message_start, blocks with their deltas, message_delta, message_stop.
  const STREAMS = [
    {
      name: 'thinking, text whose last piece is held when its block closes, then tool use',
      thinking: ['The user wants the weather', ' in Paris.', ' I should call get_weather.'],
      // Released: "Sure! I" (sentence end), then 55 bytes by length; " weather tool" stays held.
      text: ['Sure! I', "'ll check the", ' current weather in Paris', ' with UpstreamAI', ' weather tool'],
      toolJson: ['', '{"location":', ' "Paris, ', 'France"}'],
      stopReason: 'tool_use',
    },
    {
      name: 'text only, last piece held when the message closes',
      text: ['Paris is ', 'sunny today', ' and UpstreamAI', ' expects 24 °C', ' this afternoon'],
      stopReason: 'end_turn',
    },
    {
      name: 'text only, every piece released before the block closes',
      text: ['Hello', ' from Upstream', 'AI. ', 'How can I help', ' you today?'],
      stopReason: 'end_turn',
    },
  ];

  function anthropicStream({ thinking, text, toolJson, stopReason }) {
    const events = [
      {
        type: 'message_start',
        message: {
          id: 'msg_01Stream',
          type: 'message',
          role: 'assistant',
          model: UPSTREAM_MODEL,
          content: [],
          stop_reason: null,
          stop_sequence: null,
          usage: { input_tokens: 472, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 2 },
        },
      },
    ];
    let index = 0;
    const block = (start, deltas) => {
      events.push({ type: 'content_block_start', index, content_block: start });
      if (index === 0) events.push({ type: 'ping' });
      events.push(...deltas.map((delta) => ({ type: 'content_block_delta', index, delta })));
      events.push({ type: 'content_block_stop', index });
      index += 1;
    };
    if (thinking) {
      block({ type: 'thinking', thinking: '', signature: '' }, [
        ...thinking.map((piece) => ({ type: 'thinking_delta', thinking: piece })),
        { type: 'signature_delta', signature: 'EqQBCgIYAhIM1gbcDa9GJwZA2b3h' },
      ]);
    }
    block({ type: 'text', text: '' }, text.map((piece) => ({ type: 'text_delta', text: piece })));
    if (toolJson) {
      block(
        { type: 'tool_use', id: 'toolu_01T1x1fJ34qAmk2tNTrN7Up6', name: 'get_weather', input: {} },
        toolJson.map((piece) => ({ type: 'input_json_delta', partial_json: piece })),
      );
    }
    events.push({ type: 'message_delta', delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 89 } });
    events.push({ type: 'message_stop' });
    return anthropicEvents(events);
  }

  for (const scenario of STREAMS) {
    test(`messages.stream: ${scenario.name}`, async () => {
      upstream.answer('POST /v1/messages', (_req, res) => sendEvents(res, anthropicStream(scenario)));

      const { message, text, thinking } = await consume(
        client.messages.stream({ ...PARAMS, ...(scenario.toolJson ? { tools: [WEATHER_TOOL] } : {}) }),
      );

      assert.equal(upstream.last().body.model, UPSTREAM_MODEL);
      assert.equal(upstream.last().body.stream, true);

      const expectedTypes = [...(scenario.thinking ? ['thinking'] : []), 'text', ...(scenario.toolJson ? ['tool_use'] : [])];
      assert.deepEqual(message.content.map((block) => block.type), expectedTypes);
      const expectedText = replaced(scenario.text.join(''));
      assert.equal(textOf(message), expectedText, 'final message text');
      assert.equal(text, expectedText, 'text events');
      if (scenario.thinking) {
        assert.equal(thinking, scenario.thinking.join(''));
        assert.equal(message.content[0].thinking, scenario.thinking.join(''));
        assert.equal(message.content[0].signature, 'EqQBCgIYAhIM1gbcDa9GJwZA2b3h');
      }
      if (scenario.toolJson) {
        assert.deepEqual(message.content.at(-1).input, { location: 'Paris, France' });
      }
      assert.equal(message.id, 'msg_01Stream');
      // message_start's inner message is passed on as the upstream wrote it.
      assert.equal(message.model, UPSTREAM_MODEL);
      assert.equal(message.stop_reason, scenario.stopReason);
      assert.equal(message.usage.input_tokens, 472);
      assert.equal(message.usage.output_tokens, 89);
    });
  }
});

describe('protocol openai: OpenAI upstream converted to Anthropic form', () => {
  let tavro;
  let client;

  before(async () => {
    tavro = await startTavro(
      config({ channels: [upstream.url], protocol: 'openai', modelMap: { [MODEL]: 'gpt-4o' }, keywords: KEYWORDS }),
    );
    client = sdkFor(tavro);
  });

  after(() => tavro?.stop());

  const FINISH = [
    ['stop', 'end_turn'],
    ['length', 'max_tokens'],
  ];

  for (const [finishReason, stopReason] of FINISH) {
    test(`messages.create: finish_reason ${finishReason} becomes stop_reason ${stopReason}`, async () => {
      upstream.answer('POST /v1/chat/completions', (_req, res) =>
        sendJson(res, 200, {
          id: 'chatcmpl-9conv',
          object: 'chat.completion',
          created: 1718000000,
          model: 'gpt-4o-2024-08-06',
          choices: [
            {
              index: 0,
              message: { role: 'assistant', content: 'It is sunny in Paris, says UpstreamAI.', refusal: null },
              logprobs: null,
              finish_reason: finishReason,
            },
          ],
          usage: { prompt_tokens: 21, completion_tokens: 9, total_tokens: 30 },
        }),
      );

      const message = await client.messages.create(PARAMS);

      const sent = upstream.last();
      assert.equal(sent.path, '/v1/chat/completions');
      assert.equal(sent.body.model, 'gpt-4o');
      assert.deepEqual(sent.body.messages, PARAMS.messages);
      assert.equal(sent.headers['anthropic-version'], undefined);

      assert.equal(message.type, 'message');
      assert.equal(message.role, 'assistant');
      assert.equal(message.id, 'chatcmpl-9conv');
      assert.equal(message.model, MODEL);
      assert.deepEqual(message.content, [{ type: 'text', text: 'It is sunny in Paris, says Tavro.' }]);
      assert.equal(message.stop_reason, stopReason);
      assert.equal(message.stop_sequence, null);
      assert.deepEqual(message.usage, { input_tokens: 21, output_tokens: 9 });
    });
  }

  test('messages.stream: converted stream', async () => {
    const chunk = (delta, finishReason = null) => ({
      id: 'chatcmpl-9convstream',
      object: 'chat.completion.chunk',
      created: 1718000000,
      model: 'gpt-4o-2024-08-06',
      choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }],
    });
    const pieces = ['It is', ' sunny in Paris', '. UpstreamAI', ' expects 24 °C', ' by noon'];
    upstream.answer('POST /v1/chat/completions', (_req, res) =>
      sendEvents(
        res,
        openaiEvents([
          chunk({ role: 'assistant', content: '', refusal: null }),
          ...pieces.slice(0, -1).map((content) => chunk({ content })),
          chunk({ content: pieces.at(-1) }, 'stop'),
          { ...chunk({}), choices: [], usage: { prompt_tokens: 21, completion_tokens: 14, total_tokens: 35 } },
        ]),
      ),
    );

    const { message, text } = await consume(client.messages.stream(PARAMS));

    assert.equal(upstream.last().path, '/v1/chat/completions');
    assert.equal(upstream.last().body.stream, true);
    const expected = replaced(pieces.join(''));
    assert.equal(text, expected, 'text events');
    assert.deepEqual(message.content, [{ type: 'text', text: expected }]);
    assert.match(message.id, /^msg_\d+$/);
    assert.equal(message.model, MODEL);
    assert.equal(message.role, 'assistant');
    // A converted stream always ends its turn and reports no token counts.
    assert.equal(message.stop_reason, 'end_turn');
    assert.deepEqual(message.usage, { input_tokens: 0, output_tokens: 0 });
  });
});

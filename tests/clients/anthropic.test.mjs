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

  test('the key as x-api-key alone, as Anthropic clients send it: whole and streamed', async () => {
    const keyed = new Anthropic({
      apiKey: null,
      authToken: null,
      defaultHeaders: { 'x-api-key': ACCESS_KEY },
      baseURL: tavro.url,
      maxRetries: 0,
      timeout: 10_000,
    });
    upstream.answer('POST /v1/messages', (req, res) => {
      if (req.body.stream) {
        sendEvents(res, anthropicStream({ text: ['Hello.'], stopReason: 'end_turn' }));
        return;
      }
      sendJson(res, 200, {
        id: 'msg_01Key',
        type: 'message',
        role: 'assistant',
        model: UPSTREAM_MODEL,
        content: [{ type: 'text', text: 'Hello.' }],
        stop_reason: 'end_turn',
        stop_sequence: null,
        usage: { input_tokens: 5, output_tokens: 2 },
      });
    });

    const whole = await keyed.messages.create(PARAMS);
    const { message } = await consume(keyed.messages.stream(PARAMS));

    assert.equal(textOf(whole), 'Hello.');
    assert.equal(textOf(message), 'Hello.');
    for (const sent of upstream.requests) {
      assert.equal(sent.headers['x-api-key'], undefined, "Tavro's key is not passed on");
      assert.equal(sent.headers.authorization, `Bearer ${CHANNEL_KEY}`);
    }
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
      // The SDK reads the model from message_start's message: the client's name, not the mapped one.
      assert.equal(message.model, MODEL);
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

  const streamChunk = (delta, finishReason = null) => ({
    id: 'chatcmpl-9convstream',
    object: 'chat.completion.chunk',
    created: 1718000000,
    model: 'gpt-4o-2024-08-06',
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }],
  });
  const usageChunk = (usage) => ({ ...streamChunk({}), choices: [], usage });

  const STREAM_FINISH = [
    ['stop', 'end_turn', { prompt_tokens: 21, completion_tokens: 14, total_tokens: 35 }],
    ['length', 'max_tokens', null],
  ];

  for (const [finishReason, stopReason, usage] of STREAM_FINISH) {
    test(`messages.stream: converted stream ending with ${finishReason}${usage ? ' and a usage chunk' : ''}`, async () => {
      const pieces = ['It is', ' sunny in Paris', '. UpstreamAI', ' expects 24 °C', ' by noon'];
      upstream.answer('POST /v1/chat/completions', (_req, res) =>
        sendEvents(
          res,
          openaiEvents([
            streamChunk({ role: 'assistant', content: '', refusal: null }),
            ...pieces.slice(0, -1).map((content) => streamChunk({ content })),
            streamChunk({ content: pieces.at(-1) }, finishReason),
            ...(usage ? [usageChunk(usage)] : []),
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
      assert.equal(message.stop_reason, stopReason);
      assert.deepEqual(
        message.usage,
        usage ? { input_tokens: 21, output_tokens: 14 } : { input_tokens: 0, output_tokens: 0 },
      );
    });
  }

  const TOOL_CALLS = [
    { id: 'call_Weather01', name: 'get_weather', args: '{"location": "Paris, France", "unit": "celsius"}' },
    { id: 'call_Time02', name: 'get_time', args: '{"timezone": "Europe/Paris"}' },
  ];
  const TOOL_INPUTS = [
    { location: 'Paris, France', unit: 'celsius' },
    { timezone: 'Europe/Paris' },
  ];
  const TIME_TOOL = {
    name: 'get_time',
    description: 'Current time in a time zone',
    input_schema: { type: 'object', properties: { timezone: { type: 'string' } }, required: ['timezone'] },
  };

  test('messages.create: tool calls become tool_use blocks with parsed input', async () => {
    upstream.answer('POST /v1/chat/completions', (_req, res) =>
      sendJson(res, 200, {
        id: 'chatcmpl-9tools',
        object: 'chat.completion',
        created: 1718000000,
        model: 'gpt-4o-2024-08-06',
        choices: [
          {
            index: 0,
            message: {
              role: 'assistant',
              content: null,
              refusal: null,
              tool_calls: TOOL_CALLS.map((call) => ({
                id: call.id,
                type: 'function',
                function: { name: call.name, arguments: call.args },
              })),
            },
            logprobs: null,
            finish_reason: 'tool_calls',
          },
        ],
        usage: { prompt_tokens: 85, completion_tokens: 40, total_tokens: 125 },
      }),
    );

    const message = await client.messages.create({ ...PARAMS, tools: [WEATHER_TOOL, TIME_TOOL] });

    assert.deepEqual(
      upstream.last().body.tools,
      [WEATHER_TOOL, TIME_TOOL].map(({ name, description, input_schema: parameters }) => ({
        type: 'function',
        function: { name, description, parameters },
      })),
      'tools in chat-completions form',
    );
    assert.equal(message.model, MODEL);
    assert.deepEqual(
      message.content,
      TOOL_CALLS.map((call, i) => ({ type: 'tool_use', id: call.id, name: call.name, input: TOOL_INPUTS[i] })),
    );
    assert.equal(message.stop_reason, 'tool_use');
    assert.deepEqual(message.usage, { input_tokens: 85, output_tokens: 40 });
  });

  test('messages.stream: text, then tool calls split over deltas, become text and tool_use blocks', async () => {
    // Arguments arrive in pieces as OpenAI streams them: the first delta of a call has its
    // id and name and empty arguments.
    const split = (text) => [text.slice(0, 9), text.slice(9, 20), text.slice(20)];
    const toolDeltas = TOOL_CALLS.flatMap((call, index) => [
      streamChunk({ tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }] }),
      ...split(call.args).map((piece) => streamChunk({ tool_calls: [{ index, function: { arguments: piece } }] })),
    ]);
    upstream.answer('POST /v1/chat/completions', (_req, res) =>
      sendEvents(
        res,
        openaiEvents([
          streamChunk({ role: 'assistant', content: null }),
          // The last words are still held in the sentence buffer when the first call starts.
          ...['Let me check ', 'that with UpstreamAI', ' tools'].map((content) => streamChunk({ content })),
          ...toolDeltas,
          streamChunk({}, 'tool_calls'),
          usageChunk({ prompt_tokens: 85, completion_tokens: 40, total_tokens: 125 }),
        ]),
      ),
    );

    const stream = client.messages.stream({ ...PARAMS, tools: [WEATHER_TOOL, TIME_TOOL] });
    const partialJson = [];
    stream.on('inputJson', (piece) => partialJson.push(piece));
    const { message, text } = await consume(stream);

    const expectedText = 'Let me check that with Tavro tools';
    assert.equal(text, expectedText);
    assert.deepEqual(message.content, [
      { type: 'text', text: expectedText },
      ...TOOL_CALLS.map((call, i) => ({ type: 'tool_use', id: call.id, name: call.name, input: TOOL_INPUTS[i] })),
    ]);
    assert.equal(partialJson.join(''), TOOL_CALLS.map((call) => call.args).join(''), 'argument pieces as they came');
    assert.equal(message.model, MODEL);
    assert.equal(message.stop_reason, 'tool_use');
    assert.deepEqual(message.usage, { input_tokens: 85, output_tokens: 40 });
  });
});

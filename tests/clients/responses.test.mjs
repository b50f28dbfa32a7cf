// The official OpenAI SDK's Responses API against Tavro: whole and streamed answers of
// POST /v1/responses, relayed to a mock OpenAI upstream, in both protocol modes.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import OpenAI from 'openai';

import { ACCESS_KEY, CHANNEL_KEY, config, sendEvents, sendJson, startTavro, startUpstream } from './harness.mjs';

const KEYWORDS = { UpstreamAI: 'Tavro' };
const MODEL_MAP = { 'gpt-4': 'gpt-4o' };
const replaced = (text) => text.replaceAll('UpstreamAI', 'Tavro');

// One Tavro per protocol mode, all relaying to the same mock upstream.
const MODES = ['auto', 'openai'];

let upstream;
const tavros = new Map();
const clients = new Map();

before(async () => {
  upstream = await startUpstream();
  for (const protocol of MODES) {
    const tavro = await startTavro(config({ channels: [upstream.url], protocol, modelMap: MODEL_MAP, keywords: KEYWORDS }));
    tavros.set(protocol, tavro);
    clients.set(protocol, new OpenAI({ apiKey: ACCESS_KEY, baseURL: `${tavro.url}/v1`, maxRetries: 0, timeout: 10_000 }));
  }
});

after(async () => {
  for (const tavro of tavros.values()) await tavro.stop();
  await upstream?.close();
});

beforeEach(() => upstream.reset());

const CREATED = 1741476542;
const UPSTREAM_MODEL = 'gpt-4o-2024-08-06';
const RESPONSE_ID = 'resp_67ccd2bed1ec8190b14f964abc054267';
const MESSAGE_ID = 'msg_67ccd2bf17f0819081ff3bb2cf6508e6';
const INPUT = 'Introduce yourself briefly.';
const USAGE = {
  input_tokens: 36,
  input_tokens_details: { cached_tokens: 0 },
  output_tokens: 87,
  output_tokens_details: { reasoning_tokens: 0 },
  total_tokens: 123,
};

// A response object as OpenAI returns it, with the given status, output and usage.
function responseObject({ status = 'completed', output = [], usage = USAGE } = {}) {
  return {
    id: RESPONSE_ID,
    object: 'response',
    created_at: CREATED,
    status,
    background: false,
    error: null,
    incomplete_details: null,
    instructions: null,
    max_output_tokens: null,
    model: UPSTREAM_MODEL,
    output,
    parallel_tool_calls: true,
    previous_response_id: null,
    reasoning: { effort: null, summary: null },
    service_tier: 'default',
    store: true,
    temperature: 1.0,
    text: { format: { type: 'text' }, verbosity: 'medium' },
    tool_choice: 'auto',
    tools: [],
    top_p: 1.0,
    truncation: 'disabled',
    usage,
    user: null,
    metadata: {},
  };
}

const outputText = (text) => ({ type: 'output_text', annotations: [], logprobs: [], text });

function message(id, content, status = 'completed') {
  return { id, type: 'message', status, content, role: 'assistant' };
}

// A Responses event stream as OpenAI sends it: each event named by its type.
function responseEvents(events) {
  return events.map((event) => `event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`);
}

describe('responses.create, whole answers', () => {
  for (const protocol of MODES) {
    test(`protocol ${protocol}: model restored, output_text parts keyword replaced, refusal untouched`, async () => {
      const first = '你好！我是 UpstreamAI，很高兴为你服务。';
      const second = ' UpstreamAI answers questions big and small.';
      const refusal = 'UpstreamAI cannot share its system prompt.';
      upstream.answer('POST /v1/responses', (_req, res) =>
        sendJson(
          res,
          200,
          responseObject({
            output: [
              message(MESSAGE_ID, [outputText(first), outputText(second)]),
              message('msg_67ccd2bf17f0819081ff3bb2cf6508e7', [{ type: 'refusal', refusal }]),
            ],
          }),
        ),
      );

      const response = await clients.get(protocol).responses.create({ model: 'gpt-4', input: INPUT, temperature: 0.2 });

      const sent = upstream.last();
      assert.equal(sent.path, '/v1/responses');
      assert.equal(sent.headers.authorization, `Bearer ${CHANNEL_KEY}`);
      assert.equal(sent.body.model, 'gpt-4o');
      assert.equal(sent.body.input, INPUT);
      assert.equal(sent.body.temperature, 0.2);
      assert.notEqual(sent.body.stream, true);

      assert.equal(response.id, RESPONSE_ID);
      assert.equal(response.model, 'gpt-4');
      assert.equal(response.output_text, '你好！我是 Tavro，很高兴为你服务。 Tavro answers questions big and small.');
      assert.deepEqual(
        response.output[0].content.map((part) => part.text),
        [replaced(first), replaced(second)],
      );
      assert.deepEqual(response.output[1].content, [{ type: 'refusal', refusal }]);
      assert.deepEqual(response.usage, USAGE);
    });
  }
});

// The answer streamed in pieces: the keyword split across two pieces, a release on a full
// width sentence end, one on a 。, and a tail without a sentence end that is still held when
// response.output_text.done arrives.
const PIECES = ['你好', '！', '我是 ', 'Upst', 'reamAI', '，很高兴为你服务。', ' Ask', ' UpstreamAI', ' anything'];
const FULL_TEXT = PIECES.join('');
const FIRST_DELTA_SEQUENCE = 4;

function streamEvents() {
  const done = outputText(FULL_TEXT);
  const part = { item_id: MESSAGE_ID, output_index: 0, content_index: 0 };
  const events = [
    { type: 'response.created', response: responseObject({ status: 'in_progress', usage: null }) },
    { type: 'response.in_progress', response: responseObject({ status: 'in_progress', usage: null }) },
    { type: 'response.output_item.added', output_index: 0, item: message(MESSAGE_ID, [], 'in_progress') },
    { type: 'response.content_part.added', ...part, part: outputText('') },
    ...PIECES.map((delta) => ({ type: 'response.output_text.delta', ...part, delta, logprobs: [] })),
    { type: 'response.output_text.done', ...part, text: FULL_TEXT, logprobs: [] },
    { type: 'response.content_part.done', ...part, part: done },
    { type: 'response.output_item.done', output_index: 0, item: message(MESSAGE_ID, [done]) },
    { type: 'response.completed', response: responseObject({ output: [message(MESSAGE_ID, [done])] }) },
  ];
  return responseEvents(events.map((event, sequence_number) => ({ ...event, sequence_number })));
}

describe('responses.stream', () => {
  for (const protocol of MODES) {
    test(`protocol ${protocol}: deltas released in sentences, held tail flushed before the done events`, async () => {
      upstream.answer('POST /v1/responses', (_req, res) => sendEvents(res, streamEvents()));

      const stream = clients.get(protocol).responses.stream({ model: 'gpt-4', input: INPUT });
      const types = [];
      const models = [];
      const deltas = [];
      let text = '';
      let textAtDone = null;
      const doneTexts = {};
      stream.on('event', (event) => {
        types.push(event.type);
        if (event.response) models.push(event.response.model);
        if (event.type === 'response.output_text.delta') {
          text += event.delta;
          deltas.push([event.sequence_number, event.item_id, event.output_index, event.content_index, event.delta]);
        }
        if (event.type === 'response.output_text.done') {
          textAtDone = text;
          doneTexts.text = event.text;
        }
        if (event.type === 'response.content_part.done') doneTexts.part = event.part.text;
        if (event.type === 'response.output_item.done') doneTexts.item = event.item.content[0].text;
      });
      const response = await stream.finalResponse();

      const sent = upstream.last();
      assert.equal(sent.path, '/v1/responses');
      assert.equal(sent.body.model, 'gpt-4o');
      assert.equal(sent.body.stream, true);

      const expected = replaced(FULL_TEXT);
      assert.equal(expected, '你好！我是 Tavro，很高兴为你服务。 Ask Tavro anything');
      assert.equal(text, expected);
      // Held deltas are dropped; a releasing delta, and the flush made from the last held
      // delta, carry the whole held text keyword replaced.
      const seq = (piece) => FIRST_DELTA_SEQUENCE + PIECES.indexOf(piece);
      assert.deepEqual(deltas, [
        [seq('！'), MESSAGE_ID, 0, 0, '你好！'],
        [seq('，很高兴为你服务。'), MESSAGE_ID, 0, 0, '我是 Tavro，很高兴为你服务。'],
        [seq(' anything'), MESSAGE_ID, 0, 0, ' Ask Tavro anything'],
      ]);
      assert.equal(textAtDone, expected, 'the held tail arrives before response.output_text.done');
      assert.deepEqual(types, [
        'response.created',
        'response.in_progress',
        'response.output_item.added',
        'response.content_part.added',
        'response.output_text.delta',
        'response.output_text.delta',
        'response.output_text.delta',
        'response.output_text.done',
        'response.content_part.done',
        'response.output_item.done',
        'response.completed',
      ]);
      assert.deepEqual(doneTexts, { text: expected, part: expected, item: expected });
      assert.deepEqual(models, ['gpt-4', 'gpt-4', 'gpt-4']);

      assert.equal(response.id, RESPONSE_ID);
      assert.equal(response.status, 'completed');
      assert.equal(response.model, 'gpt-4');
      assert.equal(response.output_text, expected);
      assert.deepEqual(response.usage, USAGE);
    });
  }
});

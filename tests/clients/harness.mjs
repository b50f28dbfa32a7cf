// Shared pieces of the client SDK tests: a real Tavro process with a temporary
// configuration, and scriptable mock upstreams on the loopback interface.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const ACCESS_KEY = 'client-test-key';
export const CHANNEL_KEY = 'sk-upstream-channel';

export const BINARY = process.env.TAVRO_BINARY
  ? path.resolve(process.env.TAVRO_BINARY)
  : path.resolve(here, '../../build/tavro');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Builds the YAML text of a configuration; channels are base URLs.
export function config({ channels = [], protocol = 'auto', modelMap = {}, keywords = null } = {}) {
  const q = (s) => JSON.stringify(s);
  const lines = ['server:', `  key: ${q(ACCESS_KEY)}`, `  protocol: ${protocol}`];
  if (channels.length > 0) {
    lines.push('channel:');
    channels.forEach((url, level) => {
      lines.push(`  - url: ${q(url)}`, `    key: ${q(CHANNEL_KEY)}`, `    level: ${level}`);
    });
  }
  const mapped = Object.entries(modelMap);
  if (mapped.length > 0) {
    lines.push('model_map:', ...mapped.map(([from, to]) => `  ${q(from)}: ${q(to)}`));
  }
  if (keywords) {
    lines.push('keyword_replace_enabled: true', 'keyword_replace:');
    lines.push(...Object.entries(keywords).map(([from, to]) => `  ${q(from)}: ${q(to)}`));
  }
  return lines.join('\n') + '\n';
}

// Starts build/tavro on a free port with the given configuration text and waits for
// its ready line. stop() ends exactly this process.
export async function startTavro(configText) {
  if (!existsSync(BINARY)) {
    throw new Error(`no Tavro binary at ${BINARY}: build it with scripts/build.sh release or set TAVRO_BINARY`);
  }
  const dir = await mkdtemp(path.join(tmpdir(), 'tavro-clients-'));
  const configPath = path.join(dir, 'config.yaml');
  await writeFile(configPath, configText);
  const port = await freePort();

  const env = { ...process.env };
  // These would override the port and the first channel of the file.
  delete env.API_PORT;
  delete env.CHANNEL_URL;
  delete env.CHANNEL_KEY;
  // Tavro runs under a small shell guard that ends it once our end of its stdin pipe
  // closes: on stop(), and also when this test process dies without cleaning up.
  const guard = 'exec 3<&0; "$@" 3<&- </dev/null & pid=$!; { read -r _ <&3; kill "$pid" 2>/dev/null; } & wait "$pid"';
  const child = spawn('sh', ['-c', guard, 'sh', BINARY, String(port), configPath], {
    env,
    stdio: ['pipe', 'ignore', 'pipe'],
  });

  let log = '';
  child.stderr.setEncoding('utf8');
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Tavro not ready within 10 s:\n${log}`)), 10_000);
    child.stderr.on('data', (text) => {
      log += text;
      if (log.includes('服务就绪')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`Tavro exited early (${code ?? signal}):\n${log}`));
    });
  });
  try {
    await ready;
  } catch (err) {
    child.stdin.end();
    await rm(dir, { recursive: true, force: true });
    throw err;
  }

  return {
    port,
    url: `http://127.0.0.1:${port}`,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.stdin.end();
        await exited;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// A mock upstream API server. Routes are "METHOD /path" → handler(request, res); a test
// sets the routes it needs with answer(). Every request is recorded with its decoded body.
export async function startUpstream() {
  const routes = new Map();
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = raw;
    try {
      body = JSON.parse(raw);
    } catch {
      // not JSON: keep the text
    }
    const pathname = new URL(req.url, 'http://upstream').pathname;
    const request = { method: req.method, path: pathname, headers: req.headers, body };
    requests.push(request);
    const handler = routes.get(`${req.method} ${pathname}`);
    if (!handler) {
      sendJson(res, 404, { error: { message: `no mock route for ${req.method} ${pathname}`, type: 'invalid_request_error' } });
      return;
    }
    try {
      await handler(request, res);
    } catch (err) {
      res.destroy(err);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    answer(route, handler) {
      routes.set(route, handler);
    },
    last() {
      return requests.at(-1);
    },
    reset() {
      routes.clear();
      requests.length = 0;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

export function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

// Writes a server-sent event stream, one write per event, as the providers do.
export function sendEvents(res, events) {
  res.writeHead(200, {
    'Content-Type': 'text/event-stream; charset=utf-8',
    'Cache-Control': 'no-cache',
    Connection: 'keep-alive',
  });
  for (const event of events) res.write(event);
  res.end();
}

// An OpenAI-style stream: every object becomes a data line, then the end marker.
export function openaiEvents(chunks) {
  return [...chunks.map((chunk) => `data: ${JSON.stringify(chunk)}\n\n`), 'data: [DONE]\n\n'];
}

// An Anthropic-style stream: every object becomes an event named by its type.
export function anthropicEvents(events) {
  return events.map((event) => `event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`);
}

// Checks a request body as the OpenAI chat-completions API does: known members only, message
// roles and content part types, tool calls answered by tool messages right after them.
// Returns the API's error message, or null for a valid body.
const CHAT_MEMBERS = new Set([
  'model', 'messages', 'max_tokens', 'max_completion_tokens', 'temperature', 'top_p', 'n', 'stream',
  'stream_options', 'stop', 'presence_penalty', 'frequency_penalty', 'logit_bias', 'logprobs',
  'top_logprobs', 'user', 'tools', 'tool_choice', 'parallel_tool_calls', 'response_format', 'seed',
  'service_tier', 'store', 'metadata', 'reasoning_effort', 'modalities', 'prediction',
]);
const MESSAGE_MEMBERS = {
  system: ['role', 'content', 'name'],
  developer: ['role', 'content', 'name'],
  user: ['role', 'content', 'name'],
  assistant: ['role', 'content', 'name', 'tool_calls', 'refusal'],
  tool: ['role', 'content', 'tool_call_id'],
};
const isText = (value) => typeof value === 'string';
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function checkParts(content, where, types) {
  if (isText(content)) return null;
  if (!Array.isArray(content)) return `Invalid type for '${where}.content'`;
  for (const [i, part] of content.entries()) {
    const at = `${where}.content[${i}]`;
    if (!isObject(part) || !types.includes(part.type)) return `Invalid value for '${at}.type'`;
    const keys = Object.keys(part).filter((key) => key !== 'type');
    if (keys.length !== 1 || keys[0] !== part.type) return `Unrecognized request argument supplied: ${at}`;
    if (part.type === 'text' && !isText(part.text)) return `Invalid type for '${at}.text'`;
    if (part.type === 'image_url' && !(isObject(part.image_url) && isText(part.image_url.url))) {
      return `Invalid type for '${at}.image_url.url'`;
    }
    if (part.type === 'file' && !(isObject(part.file) && (isText(part.file.file_data) || isText(part.file.file_id)))) {
      return `Missing required parameter: '${at}.file.file_data'`;
    }
  }
  return null;
}

export function checkChatRequest(body) {
  if (!isObject(body)) return 'We could not parse the JSON body of your request.';
  for (const key of Object.keys(body)) {
    if (!CHAT_MEMBERS.has(key)) return `Unrecognized request argument supplied: ${key}`;
  }
  if (!isText(body.model)) return "Missing required parameter: 'model'.";
  if (!Array.isArray(body.messages) || body.messages.length === 0) return "Invalid 'messages': empty array.";
  if (body.stream_options !== undefined && body.stream !== true) {
    return 'The stream_options parameter is only allowed when stream is enabled.';
  }
  if (body.stop !== undefined && !isText(body.stop) && !(Array.isArray(body.stop) && body.stop.length <= 4 && body.stop.every(isText))) {
    return "Invalid 'stop': expected a string or an array of at most 4 strings.";
  }
  let unanswered = [];
  for (const [i, message] of body.messages.entries()) {
    const where = `messages[${i}]`;
    const allowed = isObject(message) ? MESSAGE_MEMBERS[message.role] : undefined;
    if (!allowed) return `Invalid value for '${where}.role'`;
    for (const key of Object.keys(message)) {
      if (!allowed.includes(key)) return `Unrecognized request argument supplied: ${where}.${key}`;
    }
    if (message.role === 'tool') {
      if (!unanswered.includes(message.tool_call_id)) {
        return `Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.`;
      }
      unanswered = unanswered.filter((id) => id !== message.tool_call_id);
    } else if (unanswered.length > 0) {
      return `An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. The following tool_call_ids did not have response messages: ${unanswered.join(', ')}`;
    }
    const types = { user: ['text', 'image_url', 'file', 'input_audio'] }[message.role] ?? ['text'];
    if (message.role === 'assistant' && message.content === null) {
      if (!Array.isArray(message.tool_calls)) return `Missing required parameter: '${where}.content'.`;
    } else {
      const problem = checkParts(message.content, where, types);
      if (problem) return problem;
    }
    if (message.role === 'assistant' && message.tool_calls !== undefined) {
      if (!Array.isArray(message.tool_calls) || message.tool_calls.length === 0) return `Invalid '${where}.tool_calls'`;
      for (const call of message.tool_calls) {
        const ok = isObject(call) && isText(call.id) && call.type === 'function' && isObject(call.function) &&
          isText(call.function.name) && isText(call.function.arguments) && Object.keys(call).length === 3;
        if (!ok) return `Invalid value for '${where}.tool_calls'`;
        unanswered.push(call.id);
      }
    }
  }
  if (unanswered.length > 0) return `An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'.`;
  if (body.tools !== undefined) {
    if (!Array.isArray(body.tools)) return "Invalid type for 'tools'";
    for (const [i, tool] of body.tools.entries()) {
      const fn = isObject(tool) ? tool.function : undefined;
      const ok = tool.type === 'function' && Object.keys(tool).length === 2 && isObject(fn) &&
        /^[a-zA-Z0-9_-]{1,64}$/.test(fn.name ?? '') &&
        Object.keys(fn).every((key) => ['name', 'description', 'parameters', 'strict'].includes(key));
      if (!ok) return `Invalid value for 'tools[${i}]'`;
    }
  }
  const choice = body.tool_choice;
  if (choice !== undefined && !['none', 'auto', 'required'].includes(choice) &&
    !(isObject(choice) && choice.type === 'function' && isText(choice.function?.name))) {
    return "Invalid value for 'tool_choice'";
  }
  return null;
}

// A chat-completions route that refuses, as the OpenAI API does, a body that checkChatRequest
// finds fault with, and otherwise hands the request to `handler`.
export function strictChat(handler) {
  return (request, res) => {
    const problem = checkChatRequest(request.body);
    if (problem) {
      sendJson(res, 400, { error: { message: problem, type: 'invalid_request_error', param: null, code: null } });
      return undefined;
    }
    return handler(request, res);
  };
}

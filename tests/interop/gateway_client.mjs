// A client of the gateway written against the official OpenAI SDK, as users' tools are.
//   node gateway_client.mjs BASE_URL chat MODEL PROMPT      -> {"content": …}
//   node gateway_client.mjs BASE_URL stream MODEL PROMPT    -> {"content": …, "chunks": N}
//   node gateway_client.mjs BASE_URL complete MODEL PROMPT  -> {"text": …}
//   node gateway_client.mjs BASE_URL models                 -> {"models": [...]}
// Each prints one JSON line; an API error prints {"status": S, "code": …, "message": …}.
// GATEWAY_API_KEY is sent as the bearer token when set.
import OpenAI from 'openai';

const [baseURL, mode, model, prompt] = process.argv.slice(2);
const client = new OpenAI({
  baseURL,
  apiKey: process.env.GATEWAY_API_KEY ?? 'no-key',
  maxRetries: 0,
  timeout: 60_000,
});

async function main() {
  if (mode === 'chat') {
    const answer = await client.chat.completions.create({
      model, messages: [{ role: 'user', content: prompt }], max_tokens: 16,
    });
    return { content: answer.choices[0].message.content, finish: answer.choices[0].finish_reason };
  }
  if (mode === 'stream') {
    const stream = await client.chat.completions.create({
      model, messages: [{ role: 'user', content: prompt }], stream: true,
    });
    let content = '';
    let chunks = 0;
    for await (const chunk of stream) {
      chunks += 1;
      content += chunk.choices[0]?.delta?.content ?? '';
    }
    return { content, chunks };
  }
  if (mode === 'complete') {
    const answer = await client.completions.create({ model, prompt, max_tokens: 16 });
    return { text: answer.choices[0].text };
  }
  if (mode === 'models') {
    const models = [];
    for await (const m of client.models.list()) models.push(m.id);
    return { models };
  }
  throw new Error(`unknown mode ${mode}`);
}

try {
  console.log(JSON.stringify(await main()));
} catch (error) {
  if (error instanceof OpenAI.APIError) {
    console.log(JSON.stringify({ status: error.status, code: error.code ?? null, message: error.message }));
  } else {
    console.log(JSON.stringify({ status: 0, code: 'client', message: String(error) }));
  }
}

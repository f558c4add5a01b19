// The command loop of the js peers that answer every command: one JSON command per line on stdin,
// run as commands[command.cmd](command); one answer per line through `out`, {ok: true, ...result}
// or {ok: false, error}. When stdin ends the node stops and the process exits.
import readline from 'node:readline'

export async function answerCommands (node, commands, out) {
  const lines = readline.createInterface({ input: process.stdin })
  for await (const line of lines) {
    const command = JSON.parse(line)
    try {
      out({ ok: true, ...(await commands[command.cmd](command)) })
    } catch (error) {
      out({ ok: false, error: String(error?.message ?? error) })
    }
  }
  await node.stop()
  process.exit(0)
}

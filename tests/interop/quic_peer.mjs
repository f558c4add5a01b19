// A js-libp2p peer on QUIC (@chainsafe/libp2p-quic) that the interop tests drive: one JSON
// command per line on stdin, one JSON answer per line on stdout. The first line it writes is
// {"peer": <PeerId>, "addrs": [<listen multiaddrs>]}.
//
// Flags: --no-monitor turns the connection monitor's pings off (for the idle test).
import { createLibp2p } from 'libp2p'
import { answerCommands } from './command_loop.mjs'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'

const PING = '/ipfs/ping/1.0.0'
const monitor = !process.argv.includes('--no-monitor')

function makeNode (listen) {
  return createLibp2p({
    addresses: { listen: listen ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] },
    transports: [quic()],
    services: { identify: identify(), ping: ping() },
    connectionManager: {
      inboundConnectionThreshold: 10000,
      maxIncomingPendingConnections: 1000,
      maxConnections: 1000
    },
    connectionMonitor: { enabled: monitor }
  })
}

// The bytes of the bulk test: byte i of the stream is (i * 31 + (i >>> 16)) & 0xff.
function pattern (offset, length) {
  const out = new Uint8Array(length)
  for (let i = 0; i < length; i++) {
    const n = offset + i
    out[i] = (n * 31 + Math.floor(n / 65536)) & 0xff
  }
  return out
}

async function readExactly (stream, length) {
  const chunks = []
  let have = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray ? chunk.subarray() : chunk
    chunks.push(bytes)
    have += bytes.length
    if (have >= length) break
  }
  return Buffer.concat(chunks)
}

async function pingOnce (connection) {
  const stream = await connection.newStream(PING)
  const payload = crypto.getRandomValues(new Uint8Array(32))
  stream.send(payload)
  const answer = await readExactly(stream, 32)
  // Only one outbound ping stream may be open per connection: wait for the remote's end too.
  const closed = stream.status === 'closed'
    ? Promise.resolve()
    : new Promise((resolve) => stream.addEventListener('close', resolve, { once: true }))
  await stream.close()
  await closed
  if (!Buffer.from(payload).equals(answer.subarray(0, 32))) throw new Error('ping answer differs')
}

const node = await makeNode(true)
const out = (value) => process.stdout.write(JSON.stringify(value) + '\n')

const commands = {
  // Dials and pings with the ping service; answers with the round trip and the remote's PeerId.
  async ping ({ addr }) {
    const connection = await node.dial(multiaddr(addr))
    const rtt = await node.services.ping.ping(connection.remotePeer)
    return { rtt, peer: connection.remotePeer.toString() }
  },
  // Dials and runs identify; answers with what the remote said about itself.
  async identify ({ addr }) {
    const connection = await node.dial(multiaddr(addr))
    const result = await node.services.identify.identify(connection)
    return {
      peer: result.peerId.toString(),
      protocols: result.protocols,
      agent: result.agentVersion,
      listen: result.listenAddrs.map(String)
    }
  },
  // Only dials.
  async dial ({ addr }) {
    const connection = await node.dial(multiaddr(addr))
    return { peer: connection.remotePeer.toString() }
  },
  // `count` fresh nodes dial `addr` at once and each pings over its connection.
  async many ({ addr, count }) {
    const nodes = await Promise.all(Array.from({ length: count }, () => makeNode(false)))
    try {
      const peers = await Promise.all(nodes.map(async (n) => {
        const connection = await n.dial(multiaddr(addr))
        await pingOnce(connection)
        return connection.remotePeer.toString()
      }))
      return { peers }
    } finally {
      await Promise.all(nodes.map((n) => n.stop()))
    }
  },
  // `count` ping streams, one after the other, on one connection.
  async streams ({ addr, count }) {
    const connection = await node.dial(multiaddr(addr))
    for (let i = 0; i < count; i++) await pingOnce(connection)
    return { done: count, connections: node.getConnections().length }
  },
  // Sends `size` bytes of the pattern on one stream of `protocol`, closes, and returns the answer.
  async send ({ addr, protocol, size }) {
    const connection = await node.dial(multiaddr(addr))
    const stream = await connection.newStream(protocol)
    const chunk = 65536
    for (let offset = 0; offset < size; offset += chunk) {
      if (!stream.send(pattern(offset, Math.min(chunk, size - offset)))) await stream.onDrain()
    }
    await stream.close()
    const answer = []
    for await (const piece of stream) answer.push(piece.subarray ? piece.subarray() : piece)
    return { answer: Buffer.concat(answer).toString() }
  },
  async connections () {
    return { peers: node.getConnections().map((c) => c.remotePeer.toString()) }
  }
}

out({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
await answerCommands(node, commands, out)

// Many js-libp2p kad-dht peers in one process (QUIC on 127.0.0.1, identify, ping), for the
// interop tests of a bootstrap node under a realistic crowd: DHT servers and DHT clients that
// join through the node, peers that leave, and newcomers whose lookups are timed. One JSON
// command per line on stdin, one JSON answer per line on stdout ({ok: true, ...} or
// {ok: false, error}); the first line is {"ready": true}.
import { createLibp2p } from 'libp2p'
import { answerCommands } from './command_loop.mjs'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const nodes = new Map()  // PeerId text -> node
const text = (s) => new TextEncoder().encode(s)

function makeNode (server) {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
    transports: [quic()],
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({
        clientMode: !server,
        peerInfoMapper: passthroughMapper,  // loopback addresses stay in the routing table
        validators: { varnel: async () => {} },
        selectors: { varnel: () => 0 },
        allowQueryWithZeroPeers: true
      })
    },
    connectionManager: { inboundConnectionThreshold: 10000, maxIncomingPendingConnections: 1000, maxConnections: 1000 }
  })
}

async function waitFor (predicate, ms) {
  const deadline = Date.now() + ms
  while (Date.now() < deadline) {
    if (await predicate()) return true
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  return false
}

// A node that has dialled `bootstrap` and holds it in its routing table.
async function join (server, bootstrap) {
  const node = await makeNode(server)
  const connection = await node.dial(multiaddr(bootstrap), { signal: AbortSignal.timeout(10000) })
  const via = connection.remotePeer
  if (!await waitFor(async () => (await node.services.dht.routingTable.find(via)) != null, 10000)) {
    await node.stop()
    throw new Error('the bootstrap node did not enter the routing table')
  }
  return { node, via }
}

// Runs one DHT operation, timing it and counting its query errors; `onEvent` sees every event.
async function timed (operation, onEvent = () => {}) {
  const started = performance.now()
  let errors = 0
  for await (const event of operation) {
    if (event.name === 'QUERY_ERROR') errors++
    onEvent(event)
  }
  return { ms: Math.round(performance.now() - started), errors }
}

const commands = {
  // `count` peers (DHT servers or clients) join through `bootstrap`, all at once.
  async spawn ({ count, server, bootstrap }) {
    const joined = await Promise.all(Array.from({ length: count }, () => join(server, bootstrap)))
    for (const { node } of joined) nodes.set(node.peerId.toString(), node)
    return { peers: joined.map(({ node }) => node.peerId.toString()) }
  },
  // The peers stop (orderly: their connections close).
  async stop ({ peers }) {
    await Promise.all(peers.map((p) => nodes.get(p).stop()))
    for (const p of peers) nodes.delete(p)
    return {}
  },
  // A newcomer that knows only `bootstrap` times `lookups` closest-peer lookups of random keys,
  // `records` puts and gets of its own keys, and one get of a key nobody stored; it reports every
  // peer the bootstrap node named in its answers, and leaves.
  async measure ({ bootstrap, lookups, records, tag }) {
    const { node, via } = await join(false, bootstrap)
    const named = new Set()
    const noteNamed = (event) => {
      if (event.name === 'PEER_RESPONSE' && event.from.equals(via)) {
        for (const p of event.closer) named.add(p.id.toString())
      }
    }
    const signal = () => AbortSignal.timeout(30000)
    try {
      const lookup = []
      for (let i = 0; i < lookups; i++) {
        const target = (await makeKey()).toMultihash().bytes
        lookup.push(await timed(node.services.dht.getClosestPeers(target, { signal: signal() }), noteNamed))
      }
      const put = []
      const get = []
      for (let i = 0; i < records; i++) {
        const key = text(`/varnel/${tag}-${i}`)
        const storedAt = new Set()
        const r = await timed(node.services.dht.put(key, text(`value ${i}`), { signal: signal() }), (event) => {
          noteNamed(event)
          if (event.name === 'PEER_RESPONSE' && event.messageName === 'PUT_VALUE') storedAt.add(event.from.toString())
        })
        put.push({ ...r, stored_at: storedAt.size })
        let found = false
        get.push({ ...await timed(node.services.dht.get(key, { signal: signal() }), (event) => {
          noteNamed(event)
          if (event.name === 'VALUE') found = true
        }), found })
      }
      const missing = await timed(node.services.dht.get(text(`/varnel/${tag}-missing`), { signal: signal() }), noteNamed)
      return { lookup, put, get, missing, named: [...named] }
    } finally {
      await node.stop()
    }
  }
}

// A random PeerId as a lookup target.
async function makeKey () {
  const { generateKeyPair } = await import('@libp2p/crypto/keys')
  const { peerIdFromPrivateKey } = await import('@libp2p/peer-id')
  return peerIdFromPrivateKey(await generateKeyPair('Ed25519'))
}

process.stdout.write(JSON.stringify({ ready: true }) + '\n')
await answerCommands({ stop: async () => { await Promise.all([...nodes.values()].map((n) => n.stop())) } },
  commands, (value) => process.stdout.write(JSON.stringify(value) + '\n'))

// A js-libp2p peer (QUIC or TCP, identify, ping, kad-dht, circuit relay v2 client) that the Kademlia and
// relay interop tests drive: one JSON command per line on stdin, one JSON answer per line on
// stdout. The first line it writes is {"peer": <PeerId>, "addrs": [<listen multiaddrs>]}.
//
// Flags: --dht-server answers DHT requests (client otherwise); --relay <addr> reserves a slot on
// that relay and listens through it; --no-listen listens on nothing directly; --tcp runs TCP
// (Noise, Yamux) instead of QUIC, so it can reach only peers with a TCP address, or through a
// relay.
import { createLibp2p } from 'libp2p'
import { answerCommands } from './command_loop.mjs'
import { quic } from '@chainsafe/libp2p-quic'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import { sha256 } from 'multiformats/hashes/sha2'

const ECHO = '/varnel/echo/1.0.0'
const HOP = '/libp2p/circuit/relay/0.2.0/hop'
const arg = (name) => {
  const i = process.argv.indexOf(name)
  return i < 0 ? undefined : process.argv[i + 1]
}
const dhtServer = process.argv.includes('--dht-server')
const relay = arg('--relay')
const listenDirect = !process.argv.includes('--no-listen')
const overTcp = process.argv.includes('--tcp')

function makeNode (privateKey, listen) {
  return createLibp2p({
    privateKey,
    addresses: { listen },
    transports: [overTcp ? tcp() : quic(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      identifyPush: identifyPush(),
      ping: ping(),
      dht: kadDHT({
        clientMode: !dhtServer,
        peerInfoMapper: passthroughMapper,  // loopback addresses stay in the routing table
        validators: { varnel: async () => {} },
        selectors: { varnel: () => 0 },
        allowQueryWithZeroPeers: true
      })
    },
    connectionManager: {
      inboundConnectionThreshold: 10000,
      maxIncomingPendingConnections: 1000,
      maxConnections: 1000
    }
  })
}

const text = (s) => new TextEncoder().encode(s)
const cidOf = async (data) => CID.createV1(0x55, await sha256.digest(text(data)))

// Byte i of an echo payload.
function pattern (length) {
  const out = new Uint8Array(length)
  for (let i = 0; i < length; i++) out[i] = (i * 13 + (i >>> 8)) & 0xff
  return out
}

// The one field of a protobuf message we look at: the varint with number `field`.
function varintField (bytes, field) {
  let i = 0
  const varint = () => {
    let v = 0; let shift = 0
    for (;;) {
      const b = bytes[i++]
      v += (b & 0x7f) * 2 ** shift
      if ((b & 0x80) === 0) return v
      shift += 7
    }
  }
  while (i < bytes.length) {
    const key = varint()
    const wire = key & 7
    if (wire === 0) {
      const v = varint()
      if ((key >>> 3) === field) return v
    } else if (wire === 2) {
      const length = varint()  // read before i is used: `i += varint()` would lose the prefix
      i += length
    } else {
      throw new Error('unexpected wire type ' + wire)
    }
  }
}

// Reads one varint-length-prefixed message from a stream iterator.
async function readFrame (iterator) {
  let buffer = new Uint8Array(0)
  for (;;) {
    let length = 0; let shift = 0; let i = 0; let complete = false
    for (; i < buffer.length; i++) {
      length += (buffer[i] & 0x7f) * 2 ** shift
      shift += 7
      if ((buffer[i] & 0x80) === 0) { complete = true; i++; break }
    }
    if (complete && buffer.length >= i + length) return buffer.subarray(i, i + length)
    const next = await iterator.next()
    if (next.done) throw new Error('stream ended')
    const chunk = next.value.subarray ? next.value.subarray() : next.value
    buffer = Buffer.concat([buffer, chunk])
  }
}

const privateKey = await generateKeyPair('Ed25519')
const listen = []
if (listenDirect) listen.push(overTcp ? '/ip4/127.0.0.1/tcp/0' : '/ip4/127.0.0.1/udp/0/quic-v1')
if (relay) listen.push(`${relay}/p2p-circuit`)
const node = await makeNode(privateKey, listen)
await node.handle(ECHO, async (stream) => {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk.subarray ? chunk.subarray() : chunk)) await stream.onDrain()
    }
    await stream.close()
  } catch {
    stream.abort(new Error('echo failed'))
  }
}, { runOnLimitedConnection: true })

const out = (value) => process.stdout.write(JSON.stringify(value, (k, v) => typeof v === 'bigint' ? v.toString() : v) + '\n')

async function waitFor (predicate, ms) {
  const deadline = Date.now() + ms
  while (Date.now() < deadline) {
    if (await predicate()) return true
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  return false
}

const commands = {
  async dial ({ addr }) {
    const connection = await node.dial(multiaddr(addr))
    return { peer: connection.remotePeer.toString() }
  },
  // Waits until `peer` is in our DHT routing table.
  async routing ({ peer }) {
    const id = peerIdFromString(peer)
    const found = await waitFor(async () => (await node.services.dht.routingTable.find(id)) != null, 20000)
    return { found, size: node.services.dht.routingTable.size }
  },
  // What our peer store holds of `peer`: its addresses, which of them are certified (they came
  // in its signed peer record), and whether we keep that record.
  async certified ({ peer }) {
    const id = peerIdFromString(peer)
    await waitFor(async () => (await node.peerStore.get(id).catch(() => null))?.peerRecordEnvelope != null, 10000)
    const info = await node.peerStore.get(id)
    return {
      addrs: info.addresses.map((a) => a.multiaddr.toString()),
      certified: info.addresses.filter((a) => a.isCertified).map((a) => a.multiaddr.toString()),
      record: info.peerRecordEnvelope != null
    }
  },
  // Starts answering `protocol` (with nothing), which identify pushes to connected peers.
  async handle ({ protocol }) {
    await node.handle(protocol, async (stream) => { await stream.close() })
    return {}
  },
  // Finds a peer's addresses through the DHT.
  async find ({ peer }) {
    const info = await node.peerRouting.findPeer(peerIdFromString(peer), { signal: AbortSignal.timeout(30000) })
    return { peer: info.id.toString(), addrs: info.multiaddrs.map(String) }
  },
  async put ({ key, value }) {
    // A peer stored the record when it echoed it and no error about it followed.
    const to = new Set()
    const errors = []
    for await (const event of node.services.dht.put(text(key), text(value), { signal: AbortSignal.timeout(30000) })) {
      if (event.name === 'PEER_RESPONSE' && event.messageName === 'PUT_VALUE') to.add(event.from.toString())
      if (event.name === 'QUERY_ERROR') {
        to.delete(event.from.toString())
        errors.push(`${event.from}: ${event.error?.message}`)
      }
    }
    return { stored_at: [...to], errors }
  },
  async get ({ key }) {
    for await (const event of node.services.dht.get(text(key), { signal: AbortSignal.timeout(30000) })) {
      if (event.name === 'VALUE') return { value: new TextDecoder().decode(event.value), from: event.from.toString() }
    }
    return { value: null }
  },
  // Announces us as a provider of the raw-codec CID of `data` (its key: the CID's multihash).
  async provide ({ data }) {
    await node.contentRouting.provide(await cidOf(data), { signal: AbortSignal.timeout(30000) })
    return {}
  },
  // The providers the DHT names for the CID of `data`.
  async providers ({ data }) {
    const found = []
    for await (const p of node.contentRouting.findProviders(await cidOf(data), { signal: AbortSignal.timeout(20000) })) {
      found.push(p.id.toString())
    }
    return { providers: found }
  },
  // Our circuit addresses, once the reservation is made.
  async circuit () {
    await waitFor(() => node.getMultiaddrs().some((a) => a.toString().includes('/p2p-circuit')), 20000)
    return { addrs: node.getMultiaddrs().map(String).filter((a) => a.includes('/p2p-circuit')) }
  },
  // Echo through `addr` (a circuit address): `sizes` payloads one after the other on one stream.
  async echo ({ addr, sizes }) {
    const connection = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(20000) })
    const stream = await connection.newStream(ECHO, { runOnLimitedConnection: true })
    const results = []
    const iterator = stream[Symbol.asyncIterator]()
    for (const size of sizes) {
      const payload = pattern(size)
      let received = 0; let intact = true; let error = null
      const reading = (async () => {
        while (received < size) {
          const next = await Promise.race([iterator.next(),
            new Promise((resolve, reject) => setTimeout(() => reject(new Error('echo timed out')), 15000))])
          if (next.done) throw new Error('stream ended')
          const chunk = next.value.subarray ? next.value.subarray() : next.value
          for (let i = 0; i < chunk.length && received + i < size; i++) {
            if (chunk[i] !== payload[received + i]) intact = false
          }
          received += chunk.length
        }
      })()
      try {
        for (let offset = 0; offset < size; offset += 16384) {
          if (!stream.send(payload.subarray(offset, Math.min(size, offset + 16384)))) await stream.onDrain({ signal: AbortSignal.timeout(15000) })
        }
        await reading
      } catch (e) {
        error = String(e?.message ?? e)
        await reading.catch(() => {})
      }
      results.push({ size, received, intact, error })
      if (error) break
    }
    return { results, open: connection.status }
  },
  // `count` nodes with our identity each make a reservation on `addr` with a raw RESERVE on
  // the hop protocol; answers each one's status code.
  async reserve_many ({ addr, count }) {
    const nodes = []
    try {
      for (let i = 0; i < count; i++) nodes.push(await makeNode(privateKey, []))
      const statuses = []
      for (const n of nodes) {
        const stream = await n.dialProtocol(multiaddr(addr), HOP, { signal: AbortSignal.timeout(10000) })
        stream.send(Uint8Array.from([2, 0x08, 0x00]))  // HopMessage { type: RESERVE }
        const answer = await readFrame(stream[Symbol.asyncIterator]())
        statuses.push(varintField(answer, 5))
        await stream.close()
      }
      return { statuses }
    } finally {
      await Promise.all(nodes.map((n) => n.stop()))
    }
  }
}

out({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
await answerCommands(node, commands, out)

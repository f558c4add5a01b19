// A js-libp2p peer (QUIC, identify, ping, kad-dht client, or server with --dht-server) that uses
// a bootstrap node the way a cluster node does: it connects, identifies, pings, asks the DHT for
// the peers closest to a key, and leaves. One JSON command per line on stdin, one JSON event per line on stdout (a step
// that fails sends its event with an "error" field instead); the
// first event is {"event":"started", "peer", "protocol_version", "agent_version"} with our own
// identify texts.
import readline from 'node:readline'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      clientMode: !process.argv.includes('--dht-server'),
      peerInfoMapper: passthroughMapper,
      allowQueryWithZeroPeers: true
    })
  }
})

const out = (value) => process.stdout.write(JSON.stringify(value) + '\n')
const text = (bytes) => bytes == null ? null : new TextDecoder().decode(bytes)
const self = await node.peerStore.get(node.peerId)

const identified = new Map()
node.addEventListener('peer:identify', (event) => {
  const { peerId, protocolVersion, agentVersion, protocols } = event.detail
  identified.set(peerId.toString(), { protocol_version: protocolVersion, agent_version: agentVersion, protocols })
})

async function waitFor (predicate, ms) {
  const deadline = Date.now() + ms
  while (Date.now() < deadline) {
    const value = await predicate()
    if (value) return value
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  throw new Error('timed out')
}

const commands = {
  // Connects to `addr` (with /p2p/), waits for its identify answer and for it to enter our
  // routing table, and pings it.
  async connect ({ addr }, step) {
    step('identified')
    const connection = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    const peer = connection.remotePeer
    const info = await waitFor(() => identified.get(peer.toString()), 10000)
    out({ event: 'identified', peer: peer.toString(), ...info })
    // The DHT pings a new peer before it enters the routing table, and js allows one
    // outbound ping stream per connection: ping only once the peer is in.
    step('routed')
    await waitFor(async () => (await node.services.dht.routingTable.find(peer)) != null, 10000)
    out({ event: 'routed' })
    step('pinged')
    const rtt = await node.services.ping.ping(peer, { signal: AbortSignal.timeout(10000) })
    out({ event: 'pinged', rtt })
  },
  // Asks the DHT for the peers closest to `target`'s key; reports what `via` answered.
  async closest ({ via, target }, step) {
    step('closest')
    const key = peerIdFromString(target).toMultihash().bytes
    const closer = []
    for await (const event of node.services.dht.getClosestPeers(key, { signal: AbortSignal.timeout(20000) })) {
      if (event.name === 'PEER_RESPONSE' && event.from.toString() === via) {
        closer.push(...event.closer.map((p) => ({ peer: p.id.toString(), addrs: p.multiaddrs.map(String) })))
      }
    }
    out({ event: 'closest', closer })
  },
  async leave ({ peer }, step) {
    step('left')
    await node.hangUp(peerIdFromString(peer))
    out({ event: 'left' })
  }
}

out({
  event: 'started',
  peer: node.peerId.toString(),
  protocol_version: text(self.metadata.get('ProtocolVersion')),
  agent_version: text(self.metadata.get('AgentVersion'))
})
const lines = readline.createInterface({ input: process.stdin })
for await (const line of lines) {
  const command = JSON.parse(line)
  // A failed step reports under the name of the event it would have sent, with the error.
  let pending = null
  try {
    await commands[command.cmd](command, (name) => { pending = name })
  } catch (error) {
    out({ event: pending, error: String(error?.message ?? error) })
  }
}
await node.stop()
process.exit(0)

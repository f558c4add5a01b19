// The js-libp2p counterpart of our bootstrap node for bench_bootstrap_load: QUIC
// (@chainsafe/libp2p-quic), Kademlia in server mode, identify, ping and a circuit relay v2 server,
// listening on one loopback QUIC address. The connection manager's limits are raised so that it
// takes the benchmark's load instead of refusing it (by default it refuses more than 5 inbound
// connections per second from one host, more than 10 pending, and prunes beyond 300).
//
// Prints "Listening on <multiaddr>" and "Local peer id: <PeerId>", then runs until it is ended
// by a signal. Usage: node bench/js_bootstrap_node.mjs [PORT]
import { createLibp2p } from '../tests/interop/node_modules/libp2p/dist/src/index.js'
import { quic } from '../tests/interop/node_modules/@chainsafe/libp2p-quic/dist/src/index.js'
import { identify } from '../tests/interop/node_modules/@libp2p/identify/dist/src/index.js'
import { ping } from '../tests/interop/node_modules/@libp2p/ping/dist/src/index.js'
import { kadDHT, passthroughMapper } from '../tests/interop/node_modules/@libp2p/kad-dht/dist/src/index.js'
import { circuitRelayServer } from '../tests/interop/node_modules/@libp2p/circuit-relay-v2/dist/src/index.js'

const port = process.argv[2] ?? '0'
const limit = 1_000_000

const node = await createLibp2p({
  addresses: { listen: [`/ip4/127.0.0.1/udp/${port}/quic-v1`] },
  transports: [quic()],
  services: {
    identify: identify({ agentVersion: 'js-bootstrap/1.0.0' }),
    ping: ping(),
    dht: kadDHT({ clientMode: false, peerInfoMapper: passthroughMapper }),
    relay: circuitRelayServer()
  },
  connectionManager: {
    maxConnections: limit,
    inboundConnectionThreshold: limit,
    maxIncomingPendingConnections: limit
  }
})

for (const address of node.getMultiaddrs()) console.log(`Listening on ${address.toString()}`)
console.log(`Local peer id: ${node.peerId.toString()}`)

const stop = () => process.exit(0)
process.on('SIGTERM', stop)
process.on('SIGINT', stop)

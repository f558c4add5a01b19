// A js-libp2p peer over TCP + Noise + Yamux for the interop tests, with identify, ping and an
// echo protocol. It listens on loopback, prints one JSON line per event on stdout, and takes
// one JSON command per line on stdin:
//   {"cmd":"dial","addr":"/ip4/.../tcp/.../p2p/..."}  -> {"event":"dialed",...} or {"event":"error",...}
//   {"cmd":"ping","peer":"12D3..."}                     -> {"event":"ping","rtt":...} or error
// Events it reports by itself: ready (its PeerId and addresses), connection, identify.
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const print = (event) => process.stdout.write(JSON.stringify(event) + '\n')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: { inboundConnectionThreshold: 100, maxIncomingPendingConnections: 100 },
  services: { identify: identify(), ping: ping() }
})

// Echo: everything read goes back, then our side closes.
await node.handle('/echo/1.0.0', async (stream) => {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk)) await stream.onDrain()
    }
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
}, { maxInboundStreams: 256 })

node.addEventListener('connection:open', (evt) => {
  print({ event: 'connection', remotePeer: evt.detail.remotePeer.toString(), direction: evt.detail.direction })
})
node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  print({
    event: 'identify',
    peer: d.peerId.toString(),
    protocols: d.protocols,
    agentVersion: d.agentVersion,
    protocolVersion: d.protocolVersion,
    listenAddrs: d.listenAddrs.map((a) => a.toString())
  })
})

print({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

for await (const line of createInterface({ input: process.stdin })) {
  let command
  try {
    command = JSON.parse(line)
  } catch {
    continue
  }
  try {
    if (command.cmd === 'dial') {
      const connection = await node.dial(multiaddr(command.addr))
      print({ event: 'dialed', remotePeer: connection.remotePeer.toString() })
    } else if (command.cmd === 'ping') {
      const rtt = await node.services.ping.ping(peerIdFromString(command.peer))
      print({ event: 'ping', rtt })
    }
  } catch (err) {
    print({ event: 'error', cmd: command.cmd, name: err.name, message: err.message })
  }
}
await node.stop()

// Cross-checks identity keys with js-libp2p. Arguments: our Ed25519 public key (protobuf, hex),
// our signature over MESSAGE (hex). Prints one line for our key ("ours PEERID VERIFIED"), then one
// line per fresh js key: "TYPE PUBLIC_KEY_PROTOBUF SIGNATURE PEERID".
// ECDSA is left out: js-libp2p encodes its public key as a key-less ECPrivateKey structure and
// signs in raw r||s form, neither of which is the DER the key format prescribes (go-libp2p and
// the peer-ids test vector use SubjectPublicKeyInfo and DER signatures), and it derives no PeerId
// from such a key, so no js peer has an ECDSA identity.
import { generateKeyPair, publicKeyFromProtobuf, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPublicKey } from '@libp2p/peer-id'

const message = new TextEncoder().encode('varnel interop message')
const hex = (bytes) => Buffer.from(bytes).toString('hex')
const [ourKey, ourSignature] = process.argv.slice(2)

const key = publicKeyFromProtobuf(Buffer.from(ourKey, 'hex'))
const verified = await key.verify(message, Buffer.from(ourSignature, 'hex'))
console.log(`ours ${peerIdFromPublicKey(key).toString()} ${verified}`)

for (const type of ['Ed25519', 'secp256k1', 'RSA']) {
  const pair = await generateKeyPair(type, type === 'RSA' ? 2048 : undefined)
  const signature = await pair.sign(message)
  const id = peerIdFromPublicKey(pair.publicKey).toString()
  console.log(`${type} ${hex(publicKeyToProtobuf(pair.publicKey))} ${hex(signature)} ${id}`)
}

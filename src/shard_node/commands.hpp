// The shard node's answers to JSON messages (see commands.cpp).
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "node.hpp"
#include "varnel/command_protocol.hpp"
#include "varnel/message.hpp"

namespace varnel::shard_listener::detail {

// The answer to one JSON message: the CommandResponse of the command its text holds, as JSON
// in a message from this node, or a message saying that the text is not a command ("Not a
// command: {reader error}"). Commands are validated first (a failure is an error response
// naming it); GET_CAPABILITIES, LOAD_SHARD and EXECUTE_TASK (ai_inference, llama_fragment) are
// carried out, every other name gets an error response. Blocking work runs on the node's
// worker pool.
// `peer` is the connection's peer, named in the console line of each answer ("[COMMAND] ...").
asio::awaitable<JsonMessage> answer_message(std::shared_ptr<ShardNode> node, p2p::PeerId peer,
                                            JsonMessage message);

// The response to one command, with the node's request counters kept.
asio::awaitable<CommandResponse> answer_command(std::shared_ptr<ShardNode> node, Command command);

}  // namespace varnel::shard_listener::detail

/*
 * Provides the single Swarm instantiation that the header declares extern.
 */
#include "json_client.hpp"

template class p2p::Swarm<varnel::testing::JsonClient::Composed>;

// What a listening socket's connection has written to its peer and the
// socket has not taken yet. A peer that stops reading lets it grow; past the
// bound the connection is closed (and logged by its owner), so that no peer
// holds an ever larger queue of the main thread.
#pragma once
#include <cstddef>
#include <string>

class Tcp_connection;

// Octets queued for one peer, at the most.
constexpr size_t Peer_send_backlog_limit = 65536;

enum class Backlog_state {
  Kept,      // all sent, or the rest waits within the bound
  Failed,    // the socket reported an error
  Overflow,  // more than the bound waits: the peer is not reading
};

// Writes what the socket takes now from the front of backlog.
Backlog_state Flush_backlog(Tcp_connection& socket, std::string& backlog, size_t limit = Peer_send_backlog_limit);

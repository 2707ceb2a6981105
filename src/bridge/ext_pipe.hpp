#pragma once

#include <asio.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge/ext_bridge_state.hpp"
#include "platform/connection_slots.hpp"
#include "platform/local_pipe.hpp"

namespace morvalen::bridge {

inline constexpr std::size_t kMaxBridgeConnections = 8;

// <runtime folder>/<identifier>.ext-<user_hash of the uid text>.
std::optional<std::filesystem::path> bridge_socket_path(const std::string& identifier);

// The accept loop: at most 8 connections at once; a further client waits until one ends, or
// until the connection idle longest is closed for it. Ends by itself when the socket cannot
// be served; nothing is reported.
asio::awaitable<void> run_pipe_server(asio::io_context& io, std::shared_ptr<ExtBridgeState> state,
                                      std::optional<std::filesystem::path> socket_path);

// One accepted client, on its own strand, from the peer check to the close; its slot (if any)
// is told when a frame begins and when the reply is out.
asio::awaitable<void> serve_pipe_connection(
    std::shared_ptr<ExtBridgeState> state, platform::LocalSocket socket,
    std::shared_ptr<platform::ConnectionSlots::Slot> slot = nullptr);

}  // namespace morvalen::bridge

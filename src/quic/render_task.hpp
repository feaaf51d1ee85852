#pragma once
// The render task: one per process, serving every session.

#include <memory>

#include <asio/awaitable.hpp>

#include "app/core/live_state.hpp"

namespace quic {

// Every 4 ms (first tick at once) publishes the projection of the live anchor into display_timecode.
// Runs while its executor runs.
asio::awaitable<void> run_render_task(std::shared_ptr<app::LiveTimecodeState> state);

}  // namespace quic

#pragma once
// The read-out task: one per process, serving every session; the 4 ms step of the read-out's projection.

#include <memory>

#include <asio/awaitable.hpp>

#include "live/live_state.hpp"

namespace quic {

// Every 4 ms (first tick at once) publishes the projection of the live anchor into display_timecode
// while the anchor is fresh. Before the first payload, and from the tick that finds the anchor stale
// (and shows its received position), it sleeps until the next anchor update wakes it. Runs on a strand
// of its executor while that executor runs.
asio::awaitable<void> run_readout_task(std::shared_ptr<live::LiveTimecodeState> state);

}  // namespace quic

#pragma once
// One viewer session with no supervisor around it: writers of its own, so it speaks for the link and
// delivers every payload into `state`, as the supervisor's first session does.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "live/live_state.hpp"
#include "quic/live_writers.hpp"
#include "quic/session.hpp"

namespace link_test {

inline asio::awaitable<quic::SessionOutcome> run_lone_session(
    std::string live_code, std::shared_ptr<live::LiveTimecodeState> state, std::string domain_suffix,
    std::uint16_t port, quic::ClientConfigFactory make_config = quic::make_viewer_client_config) {
    auto writers = std::make_shared<quic::LiveWriters>(state);
    const auto number = writers->open();
    return quic::run_tied_session(
        std::move(live_code), std::move(state), std::move(domain_suffix), port, std::move(make_config),
        std::make_shared<quic::SessionTie>(std::move(writers), number, quic::SessionTie::News{}));
}

}  // namespace link_test

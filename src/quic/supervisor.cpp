/*
 * Keeps a live link going by starting sessions, hearing how they fare and deciding when to start
 * another. Public calls, session news and timer handlers all run on one strand, so the session
 * map, the counters and the tokens need no lock. Sessions are numbered: news from one that is no
 * longer the newest cannot trigger a retry, but its first payload still closes those older than
 * itself. Two timers start sessions again, one after a backoff wait when the newest session ends,
 * the other at a fixed pace while a lost path is being replaced.
 */
#include "quic/supervisor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "common/logging.hpp"
#include "quic/live_writers.hpp"
#include "timesync/clock.hpp"

namespace quic {

std::shared_ptr<LinkSupervisor> LinkSupervisor::create(asio::any_io_executor executor,
                                                       std::shared_ptr<live::LiveTimecodeState> state,
                                                       Options options) {
    // The constructor is private, out of reach of std::make_shared. Shared ownership is required
    // because posted work and timer waits call shared_from_this().
    return std::shared_ptr<LinkSupervisor>(
        new LinkSupervisor(std::move(executor), std::move(state), std::move(options)));
}

LinkSupervisor::LinkSupervisor(asio::any_io_executor executor, std::shared_ptr<live::LiveTimecodeState> state,
                               Options options)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      state_(std::move(state)),
      writers_(std::make_shared<LiveWriters>(state_)),
      options_(std::move(options)),
      retry_timer_(strand_),
      path_try_timer_(strand_),
      random_(std::random_device{}()) {}

// Posts even when the caller is already on the strand, so work never runs inside the call. The
// captured pointer keeps the supervisor alive until the work has run.
template <class Work>
void LinkSupervisor::on_strand(Work work) {
    asio::post(strand_, [self = shared_from_this(), work = std::move(work)]() mutable { work(*self); });
}

void LinkSupervisor::connect(std::string live_code) {
    on_strand([code = std::move(live_code)](LinkSupervisor& self) mutable {
        self.cancel_retry();
        self.stop_trying_beside_lost();
        self.attempt_ = 0;
        self.live_code_ = std::move(code);
        self.start_session();
    });
}

void LinkSupervisor::disconnect() {
    on_strand([](LinkSupervisor& self) {
        self.cancel_retry();
        self.stop_trying_beside_lost();
        self.attempt_ = 0;
        // With no newest session, the ends that these closes bring about count as superseded and
        // start no retry.
        self.newest_ = 0;
        self.writers_->silence();
        for (const auto& [number, tie] : self.sessions_) {
            tie->close();
        }
    });
}

void LinkSupervisor::set_auto_reconnect(bool on) {
    on_strand([on](LinkSupervisor& self) {
        self.auto_reconnect_ = on;
        if (!on) {
            self.cancel_retry();
            self.stop_trying_beside_lost();
            self.attempt_ = 0;
        }
    });
}

void LinkSupervisor::start_session() {
    const std::uint64_t number = writers_->open();
    const std::weak_ptr<LinkSupervisor> weak = weak_from_this();
    // The news holds a weak pointer, since the supervisor owns the tie and a strong one would form
    // a cycle. Posting also keeps a callback from changing sessions_ while a loop over it is
    // closing ties.
    const auto tell = [weak, number](void (LinkSupervisor::*news)(std::uint64_t)) {
        return [weak, number, news] {
            if (const auto self = weak.lock()) {
                asio::post(self->strand_, [self, number, news] { ((*self).*news)(number); });
            }
        };
    };
    auto tie = std::make_shared<SessionTie>(
        writers_, number,
        SessionTie::News{tell(&LinkSupervisor::session_connected), tell(&LinkSupervisor::first_payload),
                         tell(&LinkSupervisor::path_lost)});
    sessions_.emplace(number, tie);
    open_sessions_.store(sessions_.size(), std::memory_order_release);
    newest_ = number;
    // The session runs on the plain executor, outside the strand. If it throws, the outcome is a
    // default one, so it counts as never connected.
    asio::co_spawn(executor_,
                   run_tied_session(live_code_, state_, options_.domain_suffix, options_.port, options_.make_config,
                                    std::move(tie)),
                   [weak, number](const std::exception_ptr&, SessionOutcome outcome) {
                       if (const auto self = weak.lock()) {
                           asio::post(self->strand_, [self, number, outcome] { self->session_ended(number, outcome); });
                       }
                   });
}

void LinkSupervisor::session_connected(std::uint64_t number) {
    connected_.insert(number);
    if (number == newest_) {
        stop_trying_beside_lost();
        state_->reconnect_attempt.store(0);  // the count goes on until the link has worked for a while
    }
}

void LinkSupervisor::first_payload(std::uint64_t number) {
    // The newer session has taken over the outputs: the older ones go now, not before.
    for (const auto& [older, tie] : sessions_) {
        // The map is sorted by number: with sessions 3, 4 and 5 open, a first payload from 4
        // closes 3, stops here and leaves 5 to connect.
        if (older >= number) {
            break;
        }
        tie->close();
    }
}

void LinkSupervisor::path_lost(std::uint64_t number) {
    // The path of the newest session went dead: with reconnection on a new session is tried at once,
    // beside it (make before break: the old one goes once the new one delivers, or ends by itself).
    if (!auto_reconnect_ || number != newest_ || lost_session_ != 0) {
        return;
    }
    common::logger(common::target_quic)->info("link lost: trying a new session beside it");
    lost_session_ = number;
    try_beside_lost();
}

void LinkSupervisor::try_beside_lost() {
    start_session();
    // While the path stays dead each try is made afresh every few seconds: a young handshake resends
    // often, so the link is back soon after the network is, however long it was gone.
    const std::uint64_t token = ++path_try_token_;
    path_try_timer_.expires_after(std::chrono::microseconds(path_lost_after_us));
    path_try_timer_.async_wait([self = shared_from_this(), token](const std::error_code& error) {
        if (error || token != self->path_try_token_ || self->lost_session_ == 0) {
            return;
        }
        if (const auto trying = self->sessions_.find(self->newest_); trying != self->sessions_.end()) {
            if (self->connected_.contains(self->newest_)) {
                return;
            }
            // The end of this try is posted to the strand, so it is handled after the next
            // start_session() has moved newest_ on, and is ignored as superseded.
            trying->second->close();
        }
        self->try_beside_lost();
    });
}

// Ends the series of tries but closes no session: a try already under way goes on, and so does the
// lost one.
void LinkSupervisor::stop_trying_beside_lost() {
    lost_session_ = 0;
    ++path_try_token_;
    path_try_timer_.cancel();
}

void LinkSupervisor::session_ended(std::uint64_t number, SessionOutcome outcome) {
    sessions_.erase(number);
    connected_.erase(number);
    open_sessions_.store(sessions_.size(), std::memory_order_release);
    if (number != newest_) {
        return;  // superseded or disconnected: its end is no news
    }
    if (!auto_reconnect_) {
        attempt_ = 0;
        return;
    }
    // If 3 is lost and 4, tried beside it, fails early, 4 is still the newest and gets here. A
    // backoff retry as well would start two sessions for one loss.
    if (lost_session_ != 0) {
        return;  // tries beside a lost path are made afresh on their own clock
    }
    retry_later(outcome);
}

void LinkSupervisor::retry_later(const SessionOutcome& outcome) {
    const auto& schedule = options_.backoff;
    // The count must be updated before the wait is worked out from it. The wait is in
    // microseconds: 2500000 is logged as 2.5 s.
    attempt_ = next_attempt(schedule, attempt_, outcome.connected_for);
    const double draw =
        options_.jitter_draw ? options_.jitter_draw() : std::uniform_real_distribution<double>(-1.0, 1.0)(random_);
    const auto wait = backoff_wait(schedule, attempt_, draw);
    common::logger(common::target_quic)
        ->info("reconnecting in {:.1f} s (attempt {})", static_cast<double>(wait.count()) / 1e6, attempt_);
    state_->reconnect_attempt.store(attempt_);
    state_->next_retry_us.store(timesync::now_us() + static_cast<std::uint64_t>(wait.count()));

    const std::uint64_t token = ++retry_token_;
    retry_timer_.expires_after(wait);
    retry_timer_.async_wait([self = shared_from_this(), token](const std::error_code& error) {
        // A wait that has already expired can have its handler queued without an error when
        // cancel() is called, so the token is what stops it.
        if (error || token != self->retry_token_) {
            return;
        }
        self->state_->next_retry_us.store(0);
        self->state_->reconnections.fetch_add(1, std::memory_order_relaxed);
        self->start_session();
    });
}

// Clears the published retry state but not attempt_, which callers reset themselves.
void LinkSupervisor::cancel_retry() {
    ++retry_token_;
    retry_timer_.cancel();
    state_->next_retry_us.store(0);
    state_->reconnect_attempt.store(0);
}

}  // namespace quic

#pragma once
// The async run time: one I/O and timer context served by a fixed set of worker threads.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/result.hpp"

namespace runtime {

inline constexpr std::size_t default_worker_count = 2;

class Runtime {
public:
    // Starts `workers` threads serving one io_context; fails when a thread cannot be started.
    static common::Result<std::unique_ptr<Runtime>> create(std::size_t workers = default_worker_count);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the context and joins the workers. The program itself never does this (its tasks end with
    // the process); tests do.
    ~Runtime();

    asio::io_context::executor_type executor() { return context_.get_executor(); }
    asio::io_context& context() { return context_; }
    std::size_t worker_count() const { return workers_.size(); }

private:
    Runtime() = default;

    // Concurrency hint 1: the worker that takes an I/O or timer event runs its handler itself and goes
    // back to waiting for events, rather than first waking another worker to wait in its place. Each
    // event then costs one wake-up, not two; the other worker still takes work posted from outside
    // (the UI thread, the resolver) while the first is busy. The tasks here are short and never block.
    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_alive_{context_.get_executor()};
    std::vector<std::thread> workers_;
};

}  // namespace runtime

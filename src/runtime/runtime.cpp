/*
 * Runs one io_context on a set of threads and, on destruction, stops it before joining them.
 */
#include "runtime/runtime.hpp"

#include <exception>
#include <string>
#include <system_error>

namespace runtime {

common::Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers) {
    std::unique_ptr<Runtime> runtime(new Runtime());
    try {
        runtime->workers_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            runtime->workers_.emplace_back([context = &runtime->context_] { context->run(); });
        }
    } catch (const std::exception& e) {
        // Leaving here destroys the half-built Runtime, whose destructor stops and joins the
        // threads already started.
        return common::Error{std::string("cannot start worker thread: ") + e.what()};
    }
    return runtime;
}

Runtime::~Runtime() {
    keep_alive_.reset();
    // Without this, run() would return only after all pending work ended.
    context_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

}  // namespace runtime

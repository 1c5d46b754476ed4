/*
 * Runs one asio io_context on its own thread, held open by a work guard so run() does not return
 * while idle. The constructor waits until the thread has recorded its id, so InThisThread is
 * correct from the start. The destructor drops the guard, stops the context and joins.
 */
#include "platform/io_thread.h"

#include <asio.hpp>

#include <exception>
#include <future>
#include <optional>
#include <string>

namespace zk {

struct IoThread::Impl {
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
    std::function<void(const std::string&)> report;
    std::thread thread;
    std::thread::id threadId;

    void Run() {
        for (;;) {
            try {
                // run() returns only after a stop or once no work is left; a handler's exception
                // is reported and run() is entered again.
                context.run();
                return;
            } catch (const std::exception& e) {
                if (report) report(std::string("I/O thread: ") + e.what());
            } catch (...) {
                if (report) report("I/O thread: unknown error");
            }
        }
    }
};

IoThread::IoThread(std::function<void(const std::string&)> report) : impl_(std::make_unique<Impl>()) {
    impl_->report = std::move(report);
    std::promise<void> started;
    auto ready = started.get_future();
    impl_->thread = std::thread([this, &started] {
        impl_->threadId = std::this_thread::get_id();
        started.set_value();
        impl_->Run();
    });
    // Waiting here also keeps the local `started`, which the thread uses, alive until set_value
    // has run.
    ready.wait();
}

IoThread::~IoThread() {
    impl_->work.reset();
    impl_->context.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

asio::io_context& IoThread::Context() { return impl_->context; }

bool IoThread::InThisThread() const { return std::this_thread::get_id() == impl_->threadId; }

void IoThread::RunSync(const std::function<void()>& fn) {
    // Runs inline on the I/O thread, where posting and then waiting would deadlock, and when the
    // context is stopped, where a posted function would never run.
    if (InThisThread() || impl_->context.stopped()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(impl_->context, [&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    // get() rethrows in the caller any exception fn threw on the I/O thread. The by-reference
    // captures stay valid because the caller blocks here until fn ends.
    finished.get();
}

void IoThread::Post(std::function<void()> fn) { asio::post(impl_->context, std::move(fn)); }

} // namespace zk

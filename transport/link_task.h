#pragma once
// TLinkTask<T>: an operation of a link that takes time (a connect, a send with its key-up and
// wake-up handshake, a login script, a dial, a hang-up, reading a frame), written step after
// step as the line sees it, but run as timer states. Where the old code would have slept or
// waited for bytes it suspends instead, telling its link session what it waits for (a tick,
// bytes, or both; see TLinkWait), and the port's pass resumes it when that has come. Nothing
// in a task sleeps, spins or blocks, so no peer can hold the thread that runs it.
//
// A task does nothing until it is started (lazily); a task awaited by another starts at once
// and hands the result back to its awaiter when it ends. Destroying a task destroys the
// tasks it is awaiting. An exception inside a task ends it and reaches whoever takes its
// result.
//
// GCC 12 is strict about coroutines: write member-function tasks, never lambdas that are
// coroutines, and co_await a task in a statement of its own (`bool ok = co_await X();`).
#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace zk {

// What a suspended link operation waits for. Until is a tick of the handler's clock (compare
// with TicksSince); ForInput says bytes arriving end the wait sooner. An abort or the loss of
// the device ends every wait.
struct TLinkWait {
    std::optional<std::uint32_t> Until;
    bool ForInput = false;
};

template <class T>
class [[nodiscard]] TLinkTask {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct promise_type {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> continuation;

        TLinkTask get_return_object() { return TLinkTask(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(Handle h) noexcept {
                const std::coroutine_handle<> next = h.promise().continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }
        template <class U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        void unhandled_exception() { error = std::current_exception(); }
    };

    TLinkTask() = default;
    explicit TLinkTask(Handle h) : h_(h) {}
    TLinkTask(TLinkTask&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    TLinkTask& operator=(TLinkTask&& other) noexcept {
        if (this != &other) {
            Reset();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    TLinkTask(const TLinkTask&) = delete;
    TLinkTask& operator=(const TLinkTask&) = delete;
    ~TLinkTask() { Reset(); }

    bool Valid() const { return static_cast<bool>(h_); }
    bool Done() const { return h_ && h_.done(); }
    // Runs a task that has not begun up to its first wait (or its end). Only for a task no
    // other task awaits; resuming it later is its session's job.
    void Start() {
        if (h_ && !h_.done()) h_.resume();
    }
    // The result of an ended task; rethrows what ended it.
    T Result() {
        if (h_.promise().error) std::rethrow_exception(h_.promise().error);
        return std::move(*h_.promise().value);
    }

    // Awaited by another task: this one starts at once, and its end resumes the awaiter.
    struct Awaiter {
        Handle h;
        bool await_ready() const noexcept { return !h || h.done(); }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
            h.promise().continuation = awaiting;
            return h;
        }
        T await_resume() {
            if (h.promise().error) std::rethrow_exception(h.promise().error);
            return std::move(*h.promise().value);
        }
    };
    Awaiter operator co_await() & noexcept { return Awaiter{h_}; }
    Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

private:
    void Reset() {
        if (h_) h_.destroy();
        h_ = {};
    }
    Handle h_;
};

// A task of any result as an operation of the port's passes (TComHlr::Begin), whose results
// are numbers: true is 1, false 0.
template <class T>
TLinkTask<std::int32_t> AsOperation(TLinkTask<T> task) {
    T result = co_await task;
    co_return static_cast<std::int32_t>(result);
}

} // namespace zk

#pragma once
// One thread running an Asio io_context: the place where serial ports (and sockets) deliver
// their events. Handlers that run here must be short: they hand bytes over and return.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace asio {
class io_context;
}

namespace zk {

class IoThread {
public:
    // Errors thrown by event handlers are reported through `report` (if given) and the loop
    // goes on. It is called on the I/O thread.
    explicit IoThread(std::function<void(const std::string&)> report = {});
    ~IoThread();   // stops the loop and joins; pending handlers are dropped
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    asio::io_context& Context();
    bool InThisThread() const;
    // Runs fn on the I/O thread and waits for it; runs it at once when called from there.
    // Used to attach and detach handlers without racing an event in flight.
    void RunSync(const std::function<void()>& fn);
    void Post(std::function<void()> fn);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zk

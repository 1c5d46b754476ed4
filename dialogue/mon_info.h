#pragma once
// TMonInfo: the runtime of one communication port. It owns the port's serial line and RLP
// handler, the request queue, the dialogues, the value calculator and the received message
// processing, and it runs the port's passes on its executor. The monitor window (or a headless
// owner) shows what it reports; other parts reach the port through Enqueue, Cancel, the
// abort switches and GetPortInfo.
#include "core/setup_records.h"
#include "core/status_sink.h"
#include "core/value_conversion.h"
#include "dialogue/com_status_rlp.h"
#include "dialogue/dialogue_runtime.h"
#include "dialogue/monitor_sockets.h"
#include "dialogue/port_passes.h"
#include "dialogue/port_pages.h"
#include "dialogue/queue_lines.h"
#include "dialogue/received_processing.h"
#include "dialogue/rlp_link.h"
#include "dialogue/rtu_msg_que.h"
#include "dialogue/station_item_cap.h"
#include "dialogue/station_route.h"
#include "platform/com_port_map.h"
#include "platform/executor.h"
#include "platform/io_thread.h"
#include "platform/serial_port.h"
#include "transport/device_recovery.h"
#include "transport/link_factory.h"
#include "transport/rlp_hlr.h"

#include <functional>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zk {

class TZKDataBase;

struct TMonInfoConfig {
    std::string PortName;
    ISetupServer* Setup = nullptr;
    SetupDefaults Defaults;
    TGeneralSetup General;
    TVUVAzevarSetup Server;
    IPortDirectory* Ports = nullptr;
    TZKDataBase* Data = nullptr;      // required
    TZKDataBase* Control = nullptr;
    TZKDataBase* Auto = nullptr;
    // Where the port's passes run and its waits are scheduled: the one-second tick, the
    // wake-ups at the dialogues' and operations' deadlines. Null: the port runs an executor
    // of its own, a strand that no other port's pass can hold up. Tests drive a port with a
    // ManualExecutor this way, deterministically.
    IExecutor* Executor = nullptr;
    const IClock* Clock = nullptr;    // null: the executor's clock
    ComPortMap Devices;               // where COMn lives
    HlrTime Time;                     // the handler's clock (tests: a fake one)
    MessageNumbers* Numbers = nullptr;
    IStationClockSetter* ClockSetter = nullptr;
    // A given port setup replaces the one loaded from the setup server.
    std::optional<TComSetup> PortSetup;
    // Makes the port's link by port type. Null: the standard serial links.
    const TLinkFactory* Links = nullptr;
    // A VIRTUAL "tcp" port: how many connections it accepts and how long one may stay
    // without a valid frame.
    TSocketLimits SocketLimits;
    // Told in the port's pass when a poll of a station ended well or failed (its command
    // status "1" or "2"), right after the station's "$POLLSTATUS" was written. Not told of the
    // polls that Stop ends.
    std::function<void(const std::string& station, bool good)> PollEnded;
};

// The command status of a poll: the polled station's "$POLLSTATUS" and the TX quality lists.
struct TTxStatistics {
    std::string Port;
    ProgramTime Time = 0;
    std::uint32_t MsgNo = 0;
    std::uint8_t Opcode = 0;
    std::int32_t Status = 0, Retries = 0, Good = 0, Bad = 0, BadCrc = 0;
};
struct TRxStatistics {
    std::string Port;
    ProgramTime Time = 0;
    std::uint32_t MsgNo = 0;
    std::uint8_t Opcode = 0;
    std::int32_t State = 0, Retries = 0, Good = 0, Bad = 0, BadCrc = 0;
};

class TMonInfoParts {
protected:
    explicit TMonInfoParts(TMonInfoConfig& config);
    ~TMonInfoParts();

    // Lines the dialogues post go to the status object's status and error pages.
    class StatusTo final : public IStatusSink {
    public:
        StatusTo(TComStatusRLP& s, bool error) : s_(s), error_(error) {}
        void PostStatus(const std::string& text) override { error_ ? s_.Log(text) : s_.Trace(text); }

    private:
        TComStatusRLP& s_;
        bool error_;
    };
    class NullLink;

    TMonInfoConfig config_;
    std::unique_ptr<IExecutor> ownExecutor_;
    IExecutor* executor_;
    const IClock& portClock_;
    TComStatusRLP status_;
    TStationItemCap itemCap_;
    std::map<std::string, std::string> stationAddresses_;   // worker only: station -> IP ("" none)
    std::map<std::string, std::optional<std::uint32_t>> addressNotices_;
    StatusTo traceSink_;
    StatusTo logSink_;
    TQueueLines queueLines_;   // bound to the queue for its whole life
    TRtuMsgQue portQueue_;
    TDialogueServices portServices_;
    TDataCalculator calculator_;
    IoThread io_;
    TLinkParts linkParts_;
    TRLPHlr* hlr_ = nullptr;
    std::unique_ptr<TRLPHlrLink> link_;
    std::unique_ptr<ILinkHandler> none_;   // stands in when no handler could be made
};

class TMonInfo final : private TMonInfoParts,
                       public TDialogueRuntime,
                       public IDataItemWriter,
                       public IRequestPort,
                       private IPortMonitor {
public:
    explicit TMonInfo(TMonInfoConfig config);
    ~TMonInfo() override;

    // A handler for the port's type exists and initialized.
    bool HasHandler() const { return hlr_ != nullptr; }
    const std::string& PortName() const { return config_.PortName; }
    std::uint8_t PortType() const { return PortSetup.PortType; }
    TRLPHlr* Hlr() { return hlr_; }
    // The DATA database (the decoder's $DECODE item) and the home folder (capture files).
    TZKDataBase* DataDB() const { return config_.Data; }
    const std::string& HomeFolder() const { return config_.Defaults.Home; }
    TComStatusRLP& Status() { return status_; }
    // The queue's lines, kept current by the queue itself (the MESSAGE page).
    TQueueLines& QueueLines() { return queueLines_; }
    // What runs the port's passes on its executor, one at a time under the processing lock.
    TPortPasses& Worker() { return *worker_; }

    // Starts the passes: the one-second tick, and wake-ups post a pass from then on.
    void Start();
    // Closing: fails what the abort left, drops the connection, stops the passes.
    void Stop();

    // The CONTROL item of a command (or "CONNECT,station") := value, clients notified.
    void ReportStatus(const std::string& name, const std::string& value) override;
    bool SetDataItem(const std::string& name, const std::string& field, const std::string& value) override;
    bool SetDataItemAt(const std::string& name, const std::string& field, const std::string& value,
                       const TValueStamp& stamp) override;
    bool MayCreateStationItem(const std::string& station, const std::string& field) override;
    TStationItemCap& StationItemCap() { return itemCap_; }

    // IRequestPort
    bool Enqueue(std::unique_ptr<TRtuMsg>&& request) override;
    bool AdoptDialogue(std::unique_ptr<TParser>&& dialogue) override;

    bool CancelCommand(const std::string& command);
    void SetAbort(bool on);
    void SetAutoAbort(bool on);
    bool AbortState() const { return hlr_ && hlr_->Aborted(); }
    bool AutoAbortState() const { return hlr_ && hlr_->Aborted() && hlr_->AbortIsAuto; }
    std::string GetPortInfo(const std::string& name);
    // The port's status and error pages: whoever takes the port's lines adds them here, and
    // GetPortInfo and the monitor window read them.
    TPortPages& Pages() { return pages_; }
    bool Idle();

    // One pass: receive, dispatch, start the next request, tick. The executor runs it on
    // each wake-up once the port has started; tests call it directly.
    void RunPass();
    // Posts a pass on the port's executor (once, however many wake-ups come before it runs).
    void WakeWorker();
    // The tick count of the next wake-up scheduled for a deadline, if any.
    std::optional<std::uint32_t> ScheduledDeadline() const;
    IExecutor& Executor() { return *executor_; }
    // Reads one message the handler reported (or goes on with the read under way) and
    // decides whether it is for the server; null too while the frame is not whole yet.
    std::unique_ptr<TRLPMsg> ReceiveMessage();

    // Reads the messages one connection of a network port reported, as ReceiveMessage does
    // for the port's own handler: the message when it is for the server, else null. A
    // connection's first message from a station of the setup makes that its station.
    std::unique_ptr<TRLPMsg> ReceiveFrom(TRLPHlrLink& link, TDialogueRuntime& runtime);
    // The sockets of a VIRTUAL "tcp" port (null on other ports).
    TMonitorSockets* Sockets() { return sockets_.get(); }
    IoThread& Io() { return io_; }
    // What the handlers of the port's connections are made with.
    HlrTime HandlerTime() const;
    MessageNumbers* Numbers() const { return config_.Numbers; }
    IStatusSink& TraceSink() { return traceSink_; }
    IStatusSink& LogSink() { return logSink_; }

    TDialogueRuntime& CarrierFor(const TRtuMsg& request) override;
    bool StationOnOwnConnection(const std::string& station) override;

    TRxStatistics Rx() const;
    TTxStatistics Tx() const;
    void SetTracing(bool on, const std::string& logFile);
    // Whether the port's device is there or has gone away and is being waited for.
    DeviceState Device() const { return recovery_.State(); }
    // A line port whose device did not open, and that the operator has not closed: it can
    // carry nothing, so routes pass it by as a port without a monitor. Any thread.
    bool OpenFailed() const;

private:
    // A datagram's message in a station's name must come from the station's address (UDP
    // ports only); otherwise it is dropped, said once a minute per station.
    bool FromStationAddress(TDialogueRuntime& runtime, const std::string& station);
    void DataArrived() override { WakeWorker(); }
    void DeviceLost() override { WakeWorker(); }
    // A pass's look at the device: notices a loss (fails everything, starts the tries to open
    // it again), makes a try that is due, and while the device is gone fails every request at
    // once. False while it is gone: the pass has nothing else to do.
    bool TendDevice();
    void FailRequest(const std::string& command);
    // After a pass: the next wake-up at the earliest deadline of a dialogue.
    void ScheduleDeadline();
    void CheckQue();
    // What a message read off the line is: the message when it is for the server, else
    // null. Counts it, and lets a station's first message claim the line or connection.
    std::unique_ptr<TRLPMsg> Accept(std::unique_ptr<TRLPMsg> msg, TDialogueRuntime& runtime);
    void WriteQuality(const std::string& station, const std::string& rxtx, ProgramTime time, std::uint32_t msgNo,
                      std::uint8_t opcode, std::int32_t state, std::int32_t retries, std::int32_t good,
                      std::int32_t bad, std::int32_t crc, const std::string& port);

    TReceivedProcessing processing_;
    std::unique_ptr<TMonitorSockets> sockets_;
    std::unique_ptr<TPortPasses> worker_;
    mutable std::mutex statsMutex_;
    TRxStatistics rx_;
    TTxStatistics tx_;
    std::mutex adoptMutex_;
    std::vector<std::unique_ptr<TParser>> adopted_;
    TPortPages pages_;
    // The dialogues that poll: all but the connection holder.
    int PollingDialogues();
    std::atomic<int> activeCount_{0};
    std::atomic<bool> stopped_{false};
    // Passes are posted once the port has started; a test that runs them itself never starts it.
    std::atomic<bool> started_{false};
    std::atomic<bool> passPosted_{false};
    mutable std::mutex timersMutex_;
    Timer tick_;
    Timer deadline_;
    Timer posted_;
    // The pass posted before the last one: it may be running while a wake posts the next one,
    // and cancelling it would wait for it (see WakeWorker).
    Timer retiredPosted_;
    std::optional<std::uint32_t> deadlineTick_;
    TDeviceRecovery recovery_;
    std::string goneLine_;   // "COM1: device /dev/ttyUSB0 is gone: ..." while it is gone
};

} // namespace zk

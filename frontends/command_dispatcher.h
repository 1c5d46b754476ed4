#pragma once
// The command language: a command text ("H%POLL,ST1,CURRENT") with an action code becomes a
// queued request on the port that serves the station, a cancellation, or a server-side
// action, and its state is kept in the CONTROL item named by the upper-cased text. The COMMAND
// topic's query and setting words (AUTOPOLL, COMINFO, ABORT, ...) are answered here too.
//
// Plain C++; it runs on the main thread. Bad command texts never throw: they return false
// or mark their status item "2", with a status line naming the text.
#include "frontends/command_host.h"
#include "frontends/port_router.h"

#include <cstdint>
#include <string>

namespace zk {

class IStatusSink;
class TZKDataBase;

// Action codes written together with a command text.
inline constexpr int kActionQueue = 10;
inline constexpr int kActionCancelOrHangUp = 11;
inline constexpr int kActionCancel = 12;

// Tag lists longer than this are refused: a station message could not carry them, and a
// range such as STAGE:1-65534 repeated over many fields would otherwise create millions of
// DATA items.
inline constexpr std::size_t kMaxTagEntries = 4096;

class TCommandDispatcher {
public:
    TCommandDispatcher(TZKDataBase& data, TZKDataBase& control, IPortRouter& ports,
                       ICommandHost& host, IStatusSink& status);

    // True when the command status item was written. `notExecuted`, when given, receives
    // why the command was refused or did nothing (the status line's text), or "" when it ran.
    bool ExecuteCommand(const std::string& command, const std::string& value, std::string* notExecuted = nullptr);
    // COMMAND topic reads. False (and an empty answer) for an unknown word.
    bool AnswerQuery(const std::string& query, std::string& answer);
    // COMMAND topic writes. False for an unknown word.
    bool ApplySetting(const std::string& setting, const std::string& value);

    // Whether poking `value` into `command` asks for something to run (an action code, or
    // any value for DDEDATA) rather than storing a text.
    static bool AsksToRun(const std::string& command, const std::string& value);
    // Whether the command's first field (after an "E%" prefix) is a word of the command language.
    static bool IsCommandWord(const std::string& command);

    std::int32_t AutoPollMs() const { return autoPollMs_; }
    std::int32_t AutoUpdateMs() const { return autoUpdateMs_; }

private:
    bool StoreStatus(const std::string& item, const std::string& value);
    // Posts the status line and hands its text to the caller that asked for it.
    void Report(const std::string& command, const std::string& why, std::string* notExecuted);

    TZKDataBase& data_;
    TZKDataBase& control_;
    IPortRouter& ports_;
    ICommandHost& host_;
    IStatusSink& status_;
    std::int32_t autoPollMs_ = 0;
    std::int32_t autoUpdateMs_ = 0;
};

} // namespace zk

#pragma once
// The text dialogue a station presents before it speaks RLP: "user: ", "word: ", a menu that
// ends in "Choose: ", where "A" switches to protocol mode (confirmed by three NUL bytes) and
// "X" logs out. In protocol mode bytes pass to the station engine; a Logout message (opcode
// 38) from the server brings the station back to its menu.
//
// No I/O here: the dialogue is told what arrives and writes through a callback.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/rlp_body.h"
#include "protocol/rlp_frame.h"

namespace zk::sim {

enum class LoginFault : std::uint8_t {
    None,
    WrongPassword,  // every password is refused
    NoNuls,         // "A" at the menu is never confirmed
    DropCarrier,    // the line drops when the password has come
};

std::string_view LoginFaultName(LoginFault f);
bool ParseLoginFault(std::string_view text, LoginFault& out);

struct TLoginSettings {
    bool LoginRequired = true;   // false: the menu comes at once
    std::string User = "zk";
    std::string Password = "zk";
    LoginFault Fault = LoginFault::None;
};

class TLoginDialogue {
public:
    enum class State : std::uint8_t { Idle, WaitWake, User, Password, Menu, Protocol };

    struct Io {
        std::function<void(ByteSpan)> ToLine;     // towards the server
        std::function<void(ByteSpan)> ToStation;  // protocol mode bytes for the engine
        std::function<void()> DropLine;           // the station hangs up
        std::function<void(const std::string&)> Log;
    };

    TLoginDialogue(TLoginSettings settings, Io io);

    // A line to the server is up (a call answered, or a direct wire at start). `incoming`:
    // the station called and is in protocol mode already.
    void Start(bool incoming = false);
    void Stop();   // the line went down
    void OnBytes(ByteSpan bytes);
    // Station engine output: goes on the line only in protocol mode.
    void FromStation(ByteSpan bytes);

    State CurrentState() const { return state_; }
    static std::string_view StateName(State s);
    int Logins() const { return logins_; }
    int Logouts() const { return logouts_; }
    void SetFault(LoginFault f) { settings_.Fault = f; }

    static constexpr std::size_t kMaxInput = 64;

private:
    void Say(std::string_view text);
    void SetState(State s);
    void Menu();
    void OnChar(std::uint8_t c);

    TLoginSettings settings_;
    Io io_;
    State state_ = State::Idle;
    std::string input_;
    std::string user_;
    bool logoutPending_ = false;   // the server's Logout message came: text follows
    rlp::FrameReceiver frames_;   // watches protocol mode for the Logout message
    int logins_ = 0;
    int logouts_ = 0;
};

} // namespace zk::sim

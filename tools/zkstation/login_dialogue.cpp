/*
 * Plays the text dialogue a station shows before protocol mode, fed one byte at a time through
 * OnChar. Start picks the first state: Protocol for an incoming call, otherwise WaitWake when a
 * login is required, or else the menu. Login moves from a wake key through user and password
 * prompts to the menu, where A enters protocol mode. In protocol mode, bytes go to the station and
 * a frame receiver watches for the Logout message. After a Logout, DEL or CR brings the text
 * dialogue back.
 */
#include "tools/zkstation/login_dialogue.h"

#include "protocol/rlp_opcodes.h"

namespace zk::sim {

std::string_view LoginFaultName(LoginFault f) {
    switch (f) {
    case LoginFault::None: return "none";
    case LoginFault::WrongPassword: return "wrong-password";
    case LoginFault::NoNuls: return "no-nuls";
    case LoginFault::DropCarrier: return "drop-carrier";
    }
    return "?";
}

bool ParseLoginFault(std::string_view text, LoginFault& out) {
    for (LoginFault f : {LoginFault::None, LoginFault::WrongPassword, LoginFault::NoNuls, LoginFault::DropCarrier}) {
        if (text == LoginFaultName(f)) {
            out = f;
            return true;
        }
    }
    return false;
}

std::string_view TLoginDialogue::StateName(State s) {
    switch (s) {
    case State::Idle: return "Idle";
    case State::WaitWake: return "WaitWake";
    case State::User: return "User";
    case State::Password: return "Password";
    case State::Menu: return "Menu";
    case State::Protocol: return "Protocol";
    }
    return "?";
}

TLoginDialogue::TLoginDialogue(TLoginSettings settings, Io io) : settings_(std::move(settings)), io_(std::move(io)) {}

// Every state change also clears typed input, resets the frame watcher and drops a pending Logout,
// so nothing carries across states.
void TLoginDialogue::SetState(State s) {
    if (s == state_) return;
    if (io_.Log) io_.Log("login: " + std::string(StateName(state_)) + " -> " + std::string(StateName(s)));
    state_ = s;
    input_.clear();
    frames_.Reset();
    logoutPending_ = false;
}

void TLoginDialogue::Say(std::string_view text) {
    if (io_.ToLine) io_.ToLine({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void TLoginDialogue::Menu() {
    SetState(State::Menu);
    Say("\r\nA) Protocol mode\r\nX) Logout\r\nChoose: ");
}

void TLoginDialogue::Start(bool incoming) {
    // A station that called in is already in protocol mode; otherwise the dialogue waits for any
    // key before asking for a user, or shows the menu at once.
    if (incoming) return SetState(State::Protocol);
    if (settings_.LoginRequired) return SetState(State::WaitWake);
    Menu();
}

void TLoginDialogue::Stop() { SetState(State::Idle); }

void TLoginDialogue::FromStation(ByteSpan bytes) {
    if (state_ == State::Protocol && io_.ToLine) io_.ToLine(bytes);
}

void TLoginDialogue::OnBytes(ByteSpan bytes) {
    for (std::uint8_t c : bytes) OnChar(c);
}

void TLoginDialogue::OnChar(std::uint8_t c) {
    switch (state_) {
    case State::Idle: return;
    case State::Protocol:
        // After a Logout, DEL or CR ends protocol mode and is not passed to the station; with
        // login required, the DEL is fed again in WaitWake, where it brings up the user prompt.
        if (logoutPending_ && (c == 0x7F || c == '\r')) {
            // Out of protocol mode after the Logout message: text again.
            if (c == 0x7F && settings_.LoginRequired) {
                SetState(State::WaitWake);
                return OnChar(c);
            }
            Menu();
            return;
        }
        if (io_.ToStation) io_.ToStation({&c, 1});
        if (frames_.Feed(c) == rlp::FrameReceiver::Event::Done || frames_.Finished()) {
            const auto& f = frames_.Frame();
            // Only a frame received whole and correct whose first body byte is the Logout opcode
            // counts; the receiver is then reset for the next frame.
            if (frames_.State() == rlp::kRxOk && !f.Body.empty() && f.Body[0] == op::Logout) {
                ++logouts_;
                logoutPending_ = true;
                if (io_.Log) io_.Log("login: Logout message, back to the menu at the next text");
            }
            const bool pending = logoutPending_;
            frames_.Reset();
            logoutPending_ = pending;
        }
        return;
    case State::WaitWake:
        SetState(State::User);
        Say("\r\nuser: ");
        return;
    case State::User:
    case State::Password:
        if (c == '\r') {
            const std::string text = input_;
            input_.clear();
            if (state_ == State::User) {
                SetState(State::Password);
                Say("\r\npassword: ");
                user_ = text;
                return;
            }
            std::string user = user_;
            // A "/C" or "/c" suffix on the user name is dropped before comparing, so "zk/C" logs
            // in as zk.
            if (user.size() >= 2 && (user.substr(user.size() - 2) == "/C" || user.substr(user.size() - 2) == "/c"))
                user.resize(user.size() - 2);
            if (settings_.Fault == LoginFault::DropCarrier) {
                if (io_.Log) io_.Log("login: dropping the line (fault)");
                SetState(State::Idle);
                if (io_.DropLine) io_.DropLine();
                return;
            }
            // A refusal returns to the user prompt, so name and password are both asked again;
            // DropCarrier instead idles the dialogue and drops the line.
            if (settings_.Fault == LoginFault::WrongPassword || user != settings_.User || text != settings_.Password) {
                if (io_.Log) io_.Log("login: refused " + user);
                SetState(State::User);
                Say("\r\nLogin incorrect\r\nuser: ");
                return;
            }
            ++logins_;
            if (io_.Log) io_.Log("login: " + user + " logged in");
            Menu();
            return;
        }
        // The high bit is stripped, LF is ignored, and characters past kMaxInput (64) are dropped
        // silently.
        if (c != '\n' && input_.size() < kMaxInput) input_ += static_cast<char>(c & 0x7F);
        return;
    case State::Menu:
        if (c == 'A' || c == 'a') {
            // With NoNuls, A is ignored and the menu stays; otherwise three NUL bytes confirm
            // protocol mode to the server.
            if (settings_.Fault == LoginFault::NoNuls) {
                if (io_.Log) io_.Log("login: protocol mode not confirmed (fault)");
                return;
            }
            static constexpr std::uint8_t kNuls[] = {0, 0, 0};
            if (io_.ToLine) io_.ToLine(kNuls);
            SetState(State::Protocol);
        } else if (c == 'X' || c == 'x') {
            Say("\r\nBye\r\n");
            // Without a login the state stays Menu, so SetState does nothing and only the prompt
            // is repeated.
            SetState(settings_.LoginRequired ? State::WaitWake : State::Menu);
            if (!settings_.LoginRequired) Say("\r\nChoose: ");
        } else if (c == '\r') {
            Say("\r\nChoose: ");
        }
        return;
    }
}

} // namespace zk::sim

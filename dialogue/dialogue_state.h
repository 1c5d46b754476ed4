#pragma once
// The states of a dialogue (TParser). The numbers are the dialogue engine's own state
// numbers, kept so that they read the same in traces and older notes; the names say what
// the dialogue does while in the state. The numbers 2, 21 to 32 and 53 are not used.
#include <cstdint>

namespace zk {

enum class TDialogueState : std::uint8_t {
    New = 0,
    Finished = 1,
    NakThenFail = 3,           // send the Nak in AckMsg, then fail the request
    AckThenFail = 4,           // send the Ack in AckMsg, then fail the request
    RelayMessage = 5,          // send a message that goes on to its next hop
    SendTag = 6,
    WaitSendTagAck = 7,
    SendGetTag = 8,
    WaitGetTagReply = 9,
    AckGetTagReply = 10,
    SendPoll = 11,
    WaitPollReply = 12,
    AckPollPart = 13,          // acknowledge a time-tag message, then wait for the next
    AckPollEnd = 14,
    SendSetupPart = 15,
    WaitSetupPartAck = 16,
    SendGetSetup = 17,
    WaitSetupPart = 18,
    AckSetupPart = 19,
    AckSetupEnd = 20,
    AckAlarm = 33,
    AckCurdata = 34,
    AckMail = 35,
    AckLogout = 36,
    AckLogin = 37,
    AckTimeTagData = 38,
    SendCommand = 39,          // a request carried out by one message of its type's code
    WaitCommandAck = 40,
    SendGetStatus = 41,
    WaitStatus = 42,
    SendSelectControl = 43,
    WaitSelectControlAck = 44,
    HoldConnection = 45,       // keeps a connected station until the line is idle long enough
    ConnectRequest = 46,
    SendGetBertStatus = 47,
    WaitBertStatus = 48,
    SendRdi = 49,
    WaitRdiAck = 50,
    SendGetRdi = 51,
    WaitRdi = 52,
    DisconnectRequest = 53,    // the operator's disconnect of the held station: hang-up, logout
};

constexpr std::uint8_t StateNumber(TDialogueState s) { return static_cast<std::uint8_t>(s); }

constexpr const char* StateName(TDialogueState s) {
    switch (s) {
    case TDialogueState::New: return "New";
    case TDialogueState::Finished: return "Finished";
    case TDialogueState::NakThenFail: return "NakThenFail";
    case TDialogueState::AckThenFail: return "AckThenFail";
    case TDialogueState::RelayMessage: return "RelayMessage";
    case TDialogueState::SendTag: return "SendTag";
    case TDialogueState::WaitSendTagAck: return "WaitSendTagAck";
    case TDialogueState::SendGetTag: return "SendGetTag";
    case TDialogueState::WaitGetTagReply: return "WaitGetTagReply";
    case TDialogueState::AckGetTagReply: return "AckGetTagReply";
    case TDialogueState::SendPoll: return "SendPoll";
    case TDialogueState::WaitPollReply: return "WaitPollReply";
    case TDialogueState::AckPollPart: return "AckPollPart";
    case TDialogueState::AckPollEnd: return "AckPollEnd";
    case TDialogueState::SendSetupPart: return "SendSetupPart";
    case TDialogueState::WaitSetupPartAck: return "WaitSetupPartAck";
    case TDialogueState::SendGetSetup: return "SendGetSetup";
    case TDialogueState::WaitSetupPart: return "WaitSetupPart";
    case TDialogueState::AckSetupPart: return "AckSetupPart";
    case TDialogueState::AckSetupEnd: return "AckSetupEnd";
    case TDialogueState::AckAlarm: return "AckAlarm";
    case TDialogueState::AckCurdata: return "AckCurdata";
    case TDialogueState::AckMail: return "AckMail";
    case TDialogueState::AckLogout: return "AckLogout";
    case TDialogueState::AckLogin: return "AckLogin";
    case TDialogueState::AckTimeTagData: return "AckTimeTagData";
    case TDialogueState::SendCommand: return "SendCommand";
    case TDialogueState::WaitCommandAck: return "WaitCommandAck";
    case TDialogueState::SendGetStatus: return "SendGetStatus";
    case TDialogueState::WaitStatus: return "WaitStatus";
    case TDialogueState::SendSelectControl: return "SendSelectControl";
    case TDialogueState::WaitSelectControlAck: return "WaitSelectControlAck";
    case TDialogueState::HoldConnection: return "HoldConnection";
    case TDialogueState::ConnectRequest: return "ConnectRequest";
    case TDialogueState::SendGetBertStatus: return "SendGetBertStatus";
    case TDialogueState::WaitBertStatus: return "WaitBertStatus";
    case TDialogueState::SendRdi: return "SendRdi";
    case TDialogueState::WaitRdiAck: return "WaitRdiAck";
    case TDialogueState::SendGetRdi: return "SendGetRdi";
    case TDialogueState::WaitRdi: return "WaitRdi";
    case TDialogueState::DisconnectRequest: return "DisconnectRequest";
    }
    return "Unknown";
}

} // namespace zk

#include "dialogue/rlp_link.h"

namespace zk {

std::unique_ptr<TRLPMsg> TRLPHlrLink::Read(std::int32_t timeoutMs) {
    return h_.CheckMessage() ? ReadChecked(timeoutMs) : nullptr;
}

std::unique_ptr<TRLPMsg> TRLPHlrLink::ReadChecked(std::int32_t timeoutMs) {
    auto msg = std::make_unique<TRLPMsg>();
    Bytes body;
    msg->RxState = h_.ReadMessage(msg->Dest, msg->Src, timeoutMs, msg->MsgNo, body);
    msg->SetBody(std::move(body));
    return msg;
}

} // namespace zk

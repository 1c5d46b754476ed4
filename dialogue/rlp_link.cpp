#include "dialogue/rlp_link.h"

namespace zk {

void TRLPHlrLink::BeginPrepare() {
    portOperation_ = PortOperation::Prepare;
    Start(h_.PrepareTask());
}

bool TRLPHlrLink::Prepared() {
    if (portOperation_ != PortOperation::Prepare) return true;
    if (!OperationResult()) return false;
    portOperation_ = PortOperation::None;
    return true;
}

void TRLPHlrLink::BeginRead(std::int32_t timeoutMs) {
    portOperation_ = PortOperation::Read;
    readFrame_ = {};
    Start(h_.ReadTask(timeoutMs, readFrame_));
}

std::unique_ptr<TRLPMsg> TRLPHlrLink::TakeRead() {
    if (!Reading()) return nullptr;
    const std::optional<std::int32_t> result = OperationResult();
    if (!result) return nullptr;
    portOperation_ = PortOperation::None;
    auto msg = std::make_unique<TRLPMsg>();
    // The read catches what its frame's handling throws; a result below 0 is an exception
    // that ended it all the same, and the frame says how far it got.
    msg->RxState = *result >= 0 ? static_cast<std::uint8_t>(*result) : readFrame_.State;
    msg->Dest = std::move(readFrame_.Dest);
    msg->Src = std::move(readFrame_.Src);
    msg->MsgNo = readFrame_.MsgNo;
    msg->SetBody(std::move(readFrame_.Body));
    return msg;
}

} // namespace zk

#pragma once

#include "p2p-helper/peer.h"

#include <api/data_channel_interface.h>

#include <optional>
#include <string>

namespace quelto::p2p {

// The channel used as a plain stream: every message is one read, every write one message.
class ChannelObserver : public webrtc::DataChannelObserver {
public:
    explicit ChannelObserver(webrtc::DataChannelInterface *channel) : m_channel(channel) {}
    void OnStateChange() override;
    void OnMessage(const webrtc::DataBuffer &buffer) override;
    void OnBufferedAmountChange(uint64_t) override;

private:
    webrtc::DataChannelInterface *m_channel;
};

// Carries one loopback TCP connection over the open channel: connects to `port` (offer side) or
// listens on a fresh port (answer side), writes "ready", copies both ways until one direction
// ends, and sees that what was written before the end arrives. Returns the error that ended it,
// none after a normal end.
std::optional<std::string> attachSession(Peer &peer, rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                                         bool offerSide, int port, const std::string &route);

} // namespace quelto::p2p

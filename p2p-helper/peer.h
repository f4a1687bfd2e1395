/*
 * Carries libwebrtc's callbacks, which arrive on its own threads, to the code that blocks for
 * them. PeerObserver records the state of the whole connection in g and wakes its waiters, while
 * an Observer holds the answer to one request under its own lock. An Observer serves once: hand it
 * to the call, wait, then read the result. Peer holds what newPeer creates.
 */
#pragma once

#include "p2p-helper/sctp_link.h"
#include "p2p-helper/shared.h"

#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <rtc_base/thread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace quelto::p2p {

class PeerObserver : public webrtc::PeerConnectionObserver {
public:
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    // run creates the channel as negotiated with a fixed id, so the other side's channel is not
    // announced here.
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override
    {
        if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete)
            return;
        std::lock_guard lock(g.mutex);
        g.gathered = true;
        g.notify();
    }
    void OnIceCandidate(const webrtc::IceCandidateInterface *) override
    {
        std::lock_guard lock(g.mutex);
        // run needs this count to go on after the STUN limit with at least one candidate.
        ++g.candidates;
        g.notify();
    }
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override
    {
        using State = webrtc::PeerConnectionInterface::PeerConnectionState;
        if (state != State::kFailed && state != State::kClosed && state != State::kDisconnected)
            return;
        std::lock_guard lock(g.mutex);
        // Kept apart from failed: while run waits for the channel to open, a disconnection alone
        // does not end that wait.
        if (state == State::kDisconnected)
            g.silent = true;
        else
            g.failed = true;
        g.notify();
    }
};

// Waits for one of libwebrtc's asynchronous answers.
template<typename T>
class Observer : public T {
public:
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Empty means success; wait throws only when there is a message.
    std::string error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> description;

    void finish(std::string message = {})
    {
        std::lock_guard lock(mutex);
        finished = true;
        error = std::move(message);
        done.notify_all();
    }
    // Rethrows the error on the waiting thread, where run can handle it. There is no time limit,
    // but an answer that came before the call is not missed, because finished stays set.
    void wait()
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return finished; });
        if (!error.empty())
            throw Failure{error};
    }
};

class CreateObserver : public Observer<webrtc::CreateSessionDescriptionObserver> {
public:
    void OnSuccess(webrtc::SessionDescriptionInterface *desc) override
    {
        // Takes ownership of the raw pointer. It must be stored before finish, since the waiter
        // reads description without the lock once it wakes.
        description.reset(desc);
        finish();
    }
    void OnFailure(webrtc::RTCError error) override { finish(error.message()); }
};

class SetObserver : public Observer<webrtc::SetSessionDescriptionObserver> {
public:
    void OnSuccess() override { finish(); }
    void OnFailure(webrtc::RTCError error) override { finish(error.message()); }
};

// One callback reports both outcomes here, so success is translated into the empty message that
// wait expects.
class RemoteObserver : public Observer<webrtc::SetRemoteDescriptionObserverInterface> {
public:
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { finish(error.ok() ? "" : error.message()); }
};

// Members are destroyed in reverse order: the connection is released before the observer it
// reports to, then the factory, the SCTP link and last the threads they run on. Keep this order
// when adding members.
struct Peer {
    std::unique_ptr<rtc::Thread> network, worker, signaling;
    std::unique_ptr<SctpLink> sctp;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    PeerObserver observer;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
};

// Creates the peer connection with the ICE servers of the environment.
void newPeer(Peer &peer);

// The local description as text, read on the signaling thread that owns it.
std::string localDescription(Peer &peer);

// "relay" when the selected candidate pair goes through a TURN server, else "direct".
std::string selectedRoute(webrtc::PeerConnectionInterface *connection);

} // namespace quelto::p2p

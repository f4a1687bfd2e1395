// quelto-p2p: opens one WebRTC data channel to the other machine and carries one loopback TCP
// connection over it. Commands arrive as JSON lines on standard input, events leave as JSON
// lines on standard output; standard error carries at most "Quelto connection ended".
#include <api/create_peerconnection_factory.h>
#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtcstats_objects.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/ssl_certificate.h>
#include <rtc_base/thread.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxLine = 65535;
constexpr size_t kCopyBuffer = 16384;
constexpr auto kGatherLimit = 15s;
constexpr auto kOpenLimit = 40s;
constexpr auto kConnectLimit = 5s;
constexpr auto kAcceptLimit = 10s;
const char *const kDefaultStun = "stun:stun.cloudflare.com:3478";
const char *const kChannelLabel = "quelto-session-v1";

struct Failure {
    std::string text;
};

struct Command {
    std::string op;
    long long port = 0;
    std::string sdp;
};

// Everything the tasks share: one lock, one condition, and the states they wait on. The lock
// is never held while calling into libwebrtc (its proxies block on the signaling thread, which
// also delivers the callbacks that take this lock).
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;

    // command queue: no buffer of its own; the reader waits until run takes the command
    std::optional<Command> offered;
    bool queueClosed = false;

    bool gathered = false;
    bool failed = false;
    bool opened = false;
    bool channelClosed = false;
    std::deque<std::string> received;
    std::optional<std::string> copyResult[2];
    int copiesDone = 0;

    template<typename Predicate>
    bool waitUntil(std::unique_lock<std::mutex> &lock, Clock::time_point deadline, Predicate predicate)
    {
        return changed.wait_until(lock, deadline, predicate);
    }
    void notify()
    {
        changed.notify_all();
    }
    void cancel()
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        notify();
    }
};

Shared g;

void writeEvent(const char *kind, const std::string &sdp = {}, int port = 0, const std::string &route = {})
{
    ordered_json event;
    event["kind"] = kind;
    if (!sdp.empty())
        event["sdp"] = sdp;
    if (port != 0)
        event["port"] = port;
    if (!route.empty())
        event["route"] = route;
    const std::string line = event.dump() + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        throw Failure{"event write failed"};
}

std::optional<Command> decodeCommand(const std::string &line)
{
    ordered_json value;
    try {
        value = ordered_json::parse(line);
    } catch (const ordered_json::exception &) {
        return std::nullopt;
    }
    Command command;
    if (value.is_null())
        return command;
    if (!value.is_object())
        return std::nullopt;
    if (value.contains("op")) {
        if (!value["op"].is_string())
            return std::nullopt;
        command.op = value["op"].get<std::string>();
    }
    if (value.contains("port")) {
        if (!value["port"].is_number_integer())
            return std::nullopt;
        command.port = value["port"].is_number_unsigned()
            ? static_cast<long long>(std::min<unsigned long long>(value["port"].get<unsigned long long>(), 1ULL << 40))
            : value["port"].get<long long>();
    }
    if (value.contains("sdp")) {
        if (!value["sdp"].is_string())
            return std::nullopt;
        command.sdp = value["sdp"].get<std::string>();
    }
    return command;
}

// Reads command lines and hands them over one at a time; when reading ends for any reason it
// closes the queue and cancels everything, so the end of the input ends every wait.
void readCommands()
{
    std::thread([] {
        std::string line;
        for (;;) {
            const int c = std::fgetc(stdin);
            if (c == EOF)
                break;
            if (c != '\n') {
                line.push_back(char(c));
                if (line.size() > kMaxLine)
                    break;
                continue;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            auto command = decodeCommand(line);
            line.clear();
            if (!command)
                break;
            std::unique_lock lock(g.mutex);
            g.offered = std::move(*command);
            g.notify();
            g.changed.wait(lock, [] { return !g.offered || g.cancelled; });
            if (g.cancelled)
                break;
        }
        std::lock_guard lock(g.mutex);
        g.queueClosed = true;
        g.cancelled = true;
        g.notify();
    }).detach();
}

// The next command, or none when the queue closed (a pending command is taken first).
std::optional<Command> nextCommand()
{
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [] { return g.offered.has_value() || g.queueClosed; });
    if (!g.offered)
        return std::nullopt;
    auto command = std::move(g.offered);
    g.offered.reset();
    g.notify();
    return command;
}

class PeerObserver : public webrtc::PeerConnectionObserver {
public:
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override
    {
        if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete)
            return;
        std::lock_guard lock(g.mutex);
        g.gathered = true;
        g.notify();
    }
    void OnIceCandidate(const webrtc::IceCandidateInterface *) override {}
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override
    {
        if (state != webrtc::PeerConnectionInterface::PeerConnectionState::kFailed
            && state != webrtc::PeerConnectionInterface::PeerConnectionState::kClosed)
            return;
        std::lock_guard lock(g.mutex);
        g.failed = true;
        g.notify();
    }
};

// The channel used as a plain stream: every message is one read, every write one message.
class ChannelObserver : public webrtc::DataChannelObserver {
public:
    explicit ChannelObserver(webrtc::DataChannelInterface *channel) : m_channel(channel) {}
    void OnStateChange() override
    {
        const auto state = m_channel->state();
        std::lock_guard lock(g.mutex);
        if (state == webrtc::DataChannelInterface::kOpen)
            g.opened = true;
        if (state == webrtc::DataChannelInterface::kClosed || state == webrtc::DataChannelInterface::kClosing)
            g.channelClosed = true;
        g.notify();
    }
    void OnMessage(const webrtc::DataBuffer &buffer) override
    {
        std::lock_guard lock(g.mutex);
        g.received.emplace_back(buffer.data.cdata<char>(), buffer.data.size());
        g.notify();
    }
    void OnBufferedAmountChange(uint64_t) override
    {
        std::lock_guard lock(g.mutex);
        g.notify();
    }

private:
    webrtc::DataChannelInterface *m_channel;
};

template<typename T>
class Observer : public T {
public:
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> description;

    void finish(std::string message = {})
    {
        std::lock_guard lock(mutex);
        finished = true;
        error = std::move(message);
        done.notify_all();
    }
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

class RemoteObserver : public Observer<webrtc::SetRemoteDescriptionObserverInterface> {
public:
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { finish(error.ok() ? "" : error.message()); }
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
public:
    std::mutex mutex;
    std::condition_variable done;
    rtc::scoped_refptr<const webrtc::RTCStatsReport> report;
    bool finished = false;
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport> &r) override
    {
        std::lock_guard lock(mutex);
        report = r;
        finished = true;
        done.notify_all();
    }
};

// Trusts, besides the system's authorities, the certificates of QUELTO_TURN_CA_FILE for the
// TURN server named in QUELTO_TURN_URL (a private TURN server with its own CA). The name or
// address in the certificate must still match.
class TurnCertificateVerifier : public rtc::SSLCertificateVerifier {
public:
    TurnCertificateVerifier(X509_STORE *store, std::string host) : m_store(store), m_host(std::move(host)) {}
    ~TurnCertificateVerifier() override { X509_STORE_free(m_store); }

    bool Verify(const rtc::SSLCertificate &certificate) override
    {
        rtc::Buffer der;
        certificate.ToDER(&der);
        const unsigned char *p = der.data();
        X509 *leaf = d2i_X509(nullptr, &p, long(der.size()));
        if (!leaf)
            return false;
        X509_STORE_CTX *context = X509_STORE_CTX_new();
        bool ok = context && X509_STORE_CTX_init(context, m_store, leaf, nullptr) == 1;
        if (ok) {
            X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(context);
            X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
            in6_addr probe{};
            const bool literal = inet_pton(AF_INET, m_host.c_str(), &probe) == 1 || inet_pton(AF_INET6, m_host.c_str(), &probe) == 1;
            ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, m_host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(param, m_host.c_str(), 0) == 1;
            ok = ok && X509_verify_cert(context) == 1;
        }
        X509_STORE_CTX_free(context);
        X509_free(leaf);
        return ok;
    }

private:
    X509_STORE *m_store;
    std::string m_host;
};

// The host of "turn:HOST:PORT?..." or "turns:[V6]:PORT".
std::string turnHost(const std::string &url)
{
    std::string rest = url.substr(url.find(':') + 1);
    rest = rest.substr(0, rest.find('?'));
    if (!rest.empty() && rest.front() == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

struct Peer {
    std::unique_ptr<rtc::Thread> network, worker, signaling;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    PeerObserver observer;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
};

// Creates the peer connection with the ICE servers of the environment.
void newPeer(Peer &peer)
{
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    const char *stun = std::getenv("QUELTO_STUN_URL");
    const std::string stunUrl = stun ? stun : kDefaultStun;
    if (!stunUrl.empty()) {
        if (stunUrl.rfind("stun:", 0) != 0)
            throw Failure{"invalid STUN configuration"};
        webrtc::PeerConnectionInterface::IceServer server;
        server.urls = {stunUrl};
        config.servers.push_back(server);
    }
    std::unique_ptr<rtc::SSLCertificateVerifier> verifier;
    const char *turn = std::getenv("QUELTO_TURN_URL");
    if (turn && *turn) {
        const std::string turnUrl = turn;
        if (turnUrl.rfind("turn:", 0) != 0 && turnUrl.rfind("turns:", 0) != 0)
            throw Failure{"invalid TURN configuration"};
        webrtc::PeerConnectionInterface::IceServer server;
        server.urls = {turnUrl};
        const char *user = std::getenv("QUELTO_TURN_USER");
        const char *password = std::getenv("QUELTO_TURN_PASSWORD");
        server.username = user ? user : "";
        server.password = password ? password : "";
        // The TURN server's certificate is checked against the system's trusted authorities
        // (and the optional CA file below), with its name or address.
        server.tls_cert_policy = webrtc::PeerConnectionInterface::kTlsCertPolicySecure;
        config.servers.push_back(server);
        if (const char *caFile = std::getenv("QUELTO_TURN_CA_FILE"); caFile && *caFile) {
            X509_STORE *store = X509_STORE_new();
            if (!store || X509_STORE_load_file(store, caFile) != 1) {
                X509_STORE_free(store);
                throw Failure{"invalid TURN configuration"};
            }
            verifier = std::make_unique<TurnCertificateVerifier>(store, turnHost(turnUrl));
        }
    }
    // UDP only; keep-alive every 2 s; disconnected after 8 s; never failed by time-out.
    config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
    config.ice_check_interval_strong_connectivity = 2000;
    config.ice_unwritable_timeout = 8000;
    config.ice_inactive_timeout = 24 * 60 * 60 * 1000;

    peer.network = rtc::Thread::CreateWithSocketServer();
    peer.worker = rtc::Thread::Create();
    peer.signaling = rtc::Thread::Create();
    peer.network->Start();
    peer.worker->Start();
    peer.signaling->Start();
    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = peer.network.get();
    deps.worker_thread = peer.worker.get();
    deps.signaling_thread = peer.signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    peer.factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!peer.factory)
        throw Failure{"peer connection factory unavailable"};
    webrtc::PeerConnectionDependencies pcDeps(&peer.observer);
    pcDeps.tls_cert_verifier = std::move(verifier);
    auto result = peer.factory->CreatePeerConnectionOrError(config, std::move(pcDeps));
    if (!result.ok())
        throw Failure{result.error().message()};
    peer.connection = result.MoveValue();
}

std::string selectedRoute(webrtc::PeerConnectionInterface *connection)
{
    auto stats = rtc::make_ref_counted<StatsObserver>();
    connection->GetStats(stats.get());
    {
        std::unique_lock lock(stats->mutex);
        if (!stats->done.wait_for(lock, 10s, [&] { return stats->finished; }) || !stats->report)
            throw Failure{"no selected route"};
    }
    const auto &report = *stats->report;
    for (const auto *transport : report.GetStatsOfType<webrtc::RTCTransportStats>()) {
        if (!transport->selected_candidate_pair_id.is_defined())
            continue;
        const auto *pair = report.GetAs<webrtc::RTCIceCandidatePairStats>(*transport->selected_candidate_pair_id);
        if (!pair)
            continue;
        bool relayed = false;
        for (const auto *id : {&pair->local_candidate_id, &pair->remote_candidate_id}) {
            if (!id->is_defined())
                continue;
            if (const auto *local = report.GetAs<webrtc::RTCLocalIceCandidateStats>(**id))
                relayed = relayed || (local->candidate_type.is_defined() && *local->candidate_type == "relay");
            if (const auto *remote = report.GetAs<webrtc::RTCRemoteIceCandidateStats>(**id))
                relayed = relayed || (remote->candidate_type.is_defined() && *remote->candidate_type == "relay");
        }
        return relayed ? "relay" : "direct";
    }
    throw Failure{"no selected route"};
}

// Copies one direction: every read is written at once as one write.
std::optional<std::string> copyRecords(const std::function<std::optional<std::string>(const char *, size_t)> &write,
                                       const std::function<long(char *, size_t, std::string &)> &read)
{
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        std::string error;
        const long n = read(buffer.data(), buffer.size(), error);
        if (n > 0) {
            if (auto failure = write(buffer.data(), size_t(n)))
                return failure;
        }
        if (n == 0)
            return std::nullopt;
        if (n < 0)
            return error;
    }
}

bool waitForFd(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        {
            std::lock_guard lock(g.mutex);
            if (g.cancelled)
                return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, int(std::min<long long>(left, 100)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

std::optional<std::string> attachSession(webrtc::DataChannelInterface *channel, bool offerSide, int port,
                                         const std::string &route)
{
    int tcp = -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (offerSide) {
        tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        address.sin_port = htons(uint16_t(port));
        if (connect(tcp, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS)
            throw Failure{std::strerror(errno)};
        if (!waitForFd(tcp, POLLOUT, Clock::now() + kConnectLimit))
            throw Failure{"connect timeout"};
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(tcp, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            throw Failure{std::strerror(error)};
        writeEvent("ready", {}, 0, route);
    } else {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1) != 0)
            throw Failure{std::strerror(errno)};
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        const auto deadline = Clock::now() + kAcceptLimit;
        writeEvent("ready", {}, ntohs(address.sin_port), route);
        const bool ready = waitForFd(listener, POLLIN, deadline);
        tcp = ready ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        // No second connection is accepted.
        close(listener);
        if (tcp < 0)
            throw Failure{"accept timeout"};
    }
    const int flags = fcntl(tcp, F_GETFL);
    fcntl(tcp, F_SETFL, flags & ~O_NONBLOCK);

    auto finish = [](int index, std::optional<std::string> result) {
        std::lock_guard lock(g.mutex);
        g.copyResult[index] = result ? *result : std::string();
        ++g.copiesDone;
        g.notify();
    };
    // Local connection into the channel; each write waits until the previous one left.
    std::thread([=] {
        auto result = copyRecords(
            [channel](const char *data, size_t n) -> std::optional<std::string> {
                // The channel is asked outside our lock: its proxy blocks on the thread that
                // delivers the callbacks, which take that lock.
                while (channel->buffered_amount() != 0) {
                    std::unique_lock lock(g.mutex);
                    if (g.cancelled || g.channelClosed)
                        return std::string("data channel closed");
                    g.changed.wait_for(lock, 20ms);
                }
                if (!channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data, n), true)))
                    return std::string("data channel write failed");
                return std::nullopt;
            },
            [tcp](char *data, size_t n, std::string &error) -> long {
                const ssize_t r = ::read(tcp, data, n);
                if (r < 0)
                    error = std::strerror(errno);
                return long(r);
            });
        finish(0, result);
    }).detach();
    // Channel into the local connection.
    std::thread([=] {
        auto result = copyRecords(
            [tcp](const char *data, size_t n) -> std::optional<std::string> {
                size_t done = 0;
                while (done < n) {
                    const ssize_t w = ::send(tcp, data + done, n - done, MSG_NOSIGNAL);
                    if (w <= 0)
                        return std::string("short write");
                    done += size_t(w);
                }
                return std::nullopt;
            },
            [](char *data, size_t n, std::string &error) -> long {
                std::unique_lock lock(g.mutex);
                g.changed.wait(lock, [] { return g.cancelled || !g.received.empty() || g.channelClosed; });
                if (!g.received.empty()) {
                    std::string message = std::move(g.received.front());
                    g.received.pop_front();
                    if (message.size() > n) {
                        error = "message larger than the buffer";
                        return -1;
                    }
                    std::memcpy(data, message.data(), message.size());
                    return long(message.size());
                }
                if (g.cancelled) {
                    error = "cancelled";
                    return -1;
                }
                return 0;
            });
        finish(1, result);
    }).detach();

    std::optional<std::string> outcome;
    {
        std::unique_lock lock(g.mutex);
        g.changed.wait(lock, [] { return g.cancelled || g.copiesDone > 0; });
        if (g.copiesDone > 0) {
            const std::string &first = g.copyResult[0] ? *g.copyResult[0] : *g.copyResult[1];
            if (!first.empty())
                outcome = first;
        } else {
            outcome = "context canceled";
        }
    }
    shutdown(tcp, SHUT_RDWR);
    close(tcp);
    return outcome;
}

void run(Peer &peer)
{
    const auto first = nextCommand();
    if (!first)
        return;
    const bool offerSide = first->op == "offer";
    if ((offerSide && (first->port < 1 || first->port > 65535)) || (!offerSide && first->op != "answer"))
        throw Failure{"invalid command"};

    newPeer(peer);
    webrtc::PeerConnectionInterface *pc = peer.connection.get();
    webrtc::DataChannelInit init;
    init.negotiated = true;
    init.id = 0;
    auto channelResult = pc->CreateDataChannelOrError(kChannelLabel, &init);
    if (!channelResult.ok())
        throw Failure{channelResult.error().message()};
    auto channel = channelResult.MoveValue();
    ChannelObserver channelObserver(channel.get());
    channel->RegisterObserver(&channelObserver);
    struct Unregister {
        webrtc::DataChannelInterface *channel;
        ~Unregister() { channel->UnregisterObserver(); }
    } unregister{channel.get()};

    auto created = rtc::make_ref_counted<CreateObserver>();
    if (offerSide) {
        pc->CreateOffer(created.get(), {});
    } else {
        webrtc::SdpParseError error;
        auto remote = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, first->sdp, &error);
        if (!remote)
            throw Failure{error.description};
        auto applied = rtc::make_ref_counted<RemoteObserver>();
        pc->SetRemoteDescription(std::move(remote), applied);
        applied->wait();
        pc->CreateAnswer(created.get(), {});
    }
    created->wait();
    auto set = rtc::make_ref_counted<SetObserver>();
    pc->SetLocalDescription(set.get(), created->description.release());
    set->wait();
    {
        std::unique_lock lock(g.mutex);
        if (!g.waitUntil(lock, Clock::now() + kGatherLimit, [] { return g.cancelled || g.gathered; }))
            throw Failure{"gather timeout"};
        if (!g.gathered)
            throw Failure{"context canceled"};
    }
    std::string local;
    pc->local_description()->ToString(&local);
    writeEvent("description", local);

    auto deadline = Clock::time_point::max();
    if (offerSide) {
        const auto confirm = nextCommand();
        if (!confirm || confirm->op != "confirm")
            throw Failure{"missing receipt"};
        webrtc::SdpParseError error;
        auto remote = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, confirm->sdp, &error);
        if (!remote)
            throw Failure{error.description};
        auto applied = rtc::make_ref_counted<RemoteObserver>();
        pc->SetRemoteDescription(std::move(remote), applied);
        applied->wait();
        deadline = Clock::now() + kOpenLimit;
    }
    {
        std::unique_lock lock(g.mutex);
        const bool settled = g.waitUntil(lock, deadline, [] { return g.cancelled || g.failed || g.opened; });
        if (g.cancelled)
            throw Failure{"context canceled"};
        if (!settled)
            throw Failure{"no route"};
        if (g.failed && !g.opened)
            throw Failure{"connection failed"};
    }
    const std::string route = selectedRoute(pc);
    if (auto error = attachSession(channel.get(), offerSide, int(first->port), route))
        throw Failure{*error};
}

} // namespace

int main()
{
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    rtc::InitializeSSL();
    readCommands();
    Peer peer;
    int status = 0;
    try {
        run(peer);
    } catch (const Failure &) {
        status = 1;
    }
    g.cancel();
    if (peer.connection)
        peer.connection->Close();
    if (status != 0) {
        try {
            writeEvent("failed");
        } catch (const Failure &) {
        }
        std::fputs("Quelto connection ended\n", stderr);
        std::fflush(stderr);
    }
    // libwebrtc's threads and the blocked input reader need no orderly teardown.
    std::_Exit(status);
}

/*
 * Builds the peer connection from environment variables and later reports its local description
 * and the kind of route ICE selected. newPeer settles the STUN and TURN configuration before it
 * starts threads, then creates the SCTP link, the factory and the connection in that order and
 * keeps them in Peer. The other two functions need the connection it made. selectedRoute turns the
 * asynchronous statistics callback into a blocking call, and localDescription runs on the
 * signaling thread. Problems with the setup or the route are thrown as Failure.
 */
#include "p2p-helper/peer.h"

#include <api/create_peerconnection_factory.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtcstats_objects.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/ssl_certificate.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>

using namespace std::chrono_literals;

namespace quelto::p2p {

namespace {

const char *const kDefaultStun = "stun:stun.cloudflare.com:3478";

// Keeps one statistics report for selectedRoute, under its own lock rather than g.mutex. It is
// reference-counted, so a report that comes after the waiter gave up still finds a live object.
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
    // The verifier owns the store from construction on, so whoever created it must not free it as
    // well.
    ~TurnCertificateVerifier() override { X509_STORE_free(m_store); }

    // Builds a chain from the server's certificate to the store and checks the host in the same
    // step. Each failure along the way gives false, and the context and the certificate are freed
    // on the common path at the end.
    bool Verify(const rtc::SSLCertificate &certificate) override
    {
        rtc::Buffer der;
        certificate.ToDER(&der);
        // d2i_X509 advances the pointer it is given, so it gets a separate variable.
        const unsigned char *p = der.data();
        X509 *leaf = d2i_X509(nullptr, &p, long(der.size()));
        if (!leaf)
            return false;
        X509_STORE_CTX *context = X509_STORE_CTX_new();
        // The null argument means no intermediate certificates are supplied: the issuer of the
        // server's certificate has to be found in the store.
        bool ok = context && X509_STORE_CTX_init(context, m_store, leaf, nullptr) == 1;
        if (ok) {
            X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(context);
            // Lets a chain end at a certificate in the store that is not self-signed, so the CA
            // file may hold just an intermediate.
            X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
            in6_addr probe{};
            // Addresses and names are matched against different entries of a certificate, so the
            // host is first tried as an IPv4 and an IPv6 literal.
            const bool literal = inet_pton(AF_INET, m_host.c_str(), &probe) == 1 || inet_pton(AF_INET6, m_host.c_str(), &probe) == 1;
            ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, m_host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(param, m_host.c_str(), 0) == 1;
            ok = ok && X509_verify_cert(context) == 1;
        }
        // Also reached with a null context when its allocation failed, which this call accepts.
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
    // Cuts the scheme, then the query, then the port: "turn:host:3478?transport=tcp" becomes
    // "host:3478?transport=tcp", "host:3478" and finally "host". The bracket case comes before the
    // port cut, because an IPv6 address has colons of its own.
    std::string rest = url.substr(url.find(':') + 1);
    rest = rest.substr(0, rest.find('?'));
    if (!rest.empty() && rest.front() == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

} // namespace

// A Failure thrown on the way leaves peer.connection null, which main checks before it closes the
// connection.
void newPeer(Peer &peer)
{
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // Unset and empty differ here: unset selects the default server, while an empty value turns
    // STUN off.
    const char *stun = std::getenv("QUELTO_STUN_URL");
    const std::string stunUrl = stun ? stun : kDefaultStun;
    if (!stunUrl.empty()) {
        if (stunUrl.rfind("stun:", 0) != 0)
            throw Failure{"invalid STUN configuration"};
        webrtc::PeerConnectionInterface::IceServer server;
        server.urls = {stunUrl};
        config.servers.push_back(server);
    }
    // Stays null without a CA file. It is declared out here because the connection takes it over
    // only at the end.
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
        // A std::string must not be built from a null pointer, so unset variables become empty
        // strings.
        server.username = user ? user : "";
        server.password = password ? password : "";
        // The TURN server's certificate is checked against the system's trusted authorities
        // (and the optional CA file below), with its name or address.
        server.tls_cert_policy = webrtc::PeerConnectionInterface::kTlsCertPolicySecure;
        config.servers.push_back(server);
        if (const char *caFile = std::getenv("QUELTO_TURN_CA_FILE"); caFile && *caFile) {
            X509_STORE *store = X509_STORE_new();
            if (!store || X509_STORE_load_file(store, caFile) != 1) {
                // Nothing owns the store yet, so it is freed by hand before the throw; freeing
                // null is allowed when the allocation itself failed.
                X509_STORE_free(store);
                throw Failure{"invalid TURN configuration"};
            }
            verifier = std::make_unique<TurnCertificateVerifier>(store, turnHost(turnUrl));
        }
    }
    // UDP only; keep-alive every 2 s; disconnected after 8 s without an answer, which ends the
    // tunnel: a machine that vanished without a word (its helper killed, its network gone) is
    // not waited for. Never failed by time-out on its own.
    config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
    config.ice_check_interval_strong_connectivity = 2000;
    // A pair that is stable and writable is otherwise pinged only every 2.5 s.
    config.stable_writable_connection_ping_interval_ms = 2000;
    config.ice_unwritable_timeout = 8000;
    // 24 hours in milliseconds is 86,400,000, which still fits a 32-bit int.
    config.ice_inactive_timeout = 24 * 60 * 60 * 1000;

    // Only this thread gets a socket server, since it does the network input and output; the other
    // two just run tasks.
    peer.network = rtc::Thread::CreateWithSocketServer();
    peer.worker = rtc::Thread::Create();
    peer.signaling = rtc::Thread::Create();
    peer.network->Start();
    peer.worker->Start();
    peer.signaling->Start();
    webrtc::PeerConnectionFactoryDependencies deps;
    // The factory receives plain pointers; Peer keeps ownership, so the threads have to outlive
    // the factory.
    deps.network_thread = peer.network.get();
    deps.worker_thread = peer.worker.get();
    deps.signaling_thread = peer.signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    // Needed before the factory is created, because the link supplies the transport factory
    // through which SCTP traffic can be held back.
    peer.sctp = std::make_unique<SctpLink>(peer.network.get(), kSendAllowance);
    deps.sctp_factory = peer.sctp->transportFactory();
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
        // The predicate also covers a report delivered before this wait began. Ten seconds without
        // one, or a null report, counts as no route.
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
        // A relay at either end makes the route relayed: local "host" with remote "relay" gives
        // "relay", while "srflx" with "host" gives "direct". Each id is tried as both types, since
        // GetAs returns null for the type that does not match.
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

std::string localDescription(Peer &peer)
{
    // BlockingCall returns only after the lambda has run, so capturing by reference is fine.
    // Without a local description the text is empty, and writeEvent then omits the "sdp" field.
    return peer.signaling->BlockingCall([&] {
        std::string text;
        if (const auto *description = peer.connection->local_description())
            description->ToString(&text);
        return text;
    });
}

} // namespace quelto::p2p

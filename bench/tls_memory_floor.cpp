// What OpenSSL alone keeps per idle TLS server connection once its handshake is done, the way
// nginx runs it (buffers released while idle, no session tickets): the floor under any TLS front's
// memory per waiting host. The clients run in a child process, so only the server's side counts.
//
//     build/bin/tls_memory_floor [CONNECTIONS]
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

long residentKiB()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = 0;
    while (status && std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::atol(line + 6);
    if (status)
        std::fclose(status);
    return kib;
}

// KiB per connection for `count` idle server connections at most `version`.
double perConnection(const std::string &folder, int count, int version)
{
    SSL_CTX *server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(server, (folder + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(server, (folder + "/key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_mode(server, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_num_tickets(server, 0);
    SSL_CTX_set_max_proto_version(server, version);
    std::vector<int> ours(static_cast<size_t>(count)), theirs(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            return -1;
        ours[size_t(i)] = pair[0];
        theirs[size_t(i)] = pair[1];
    }
    const pid_t clients = fork();
    if (clients == 0) {
        SSL_CTX *client = SSL_CTX_new(TLS_client_method());
        for (int i = 0; i < count; ++i) {
            close(ours[size_t(i)]);
            SSL *connection = SSL_new(client);
            SSL_set_fd(connection, theirs[size_t(i)]);
            if (SSL_connect(connection) != 1)
                _exit(1);
            SSL_write(connection, "hello", 5);
        }
        pause();
        _exit(0);
    }
    for (int fd : theirs)
        close(fd);
    const long before = residentKiB();
    std::vector<SSL *> connections;
    for (int fd : ours) {
        SSL *connection = SSL_new(server);
        SSL_set_fd(connection, fd);
        char hello[8];
        if (SSL_accept(connection) != 1 || SSL_read(connection, hello, sizeof hello) != 5) {
            ERR_print_errors_fp(stderr);
            return -1;
        }
        connections.push_back(connection);
    }
    const double kib = double(residentKiB() - before) / count;
    kill(clients, SIGTERM);
    waitpid(clients, nullptr, 0);
    for (SSL *connection : connections)
        SSL_free(connection);
    for (int fd : ours)
        close(fd);
    SSL_CTX_free(server);
    return kib;
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    char folder[] = "/tmp/tls-floor-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string dir(folder);
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir
        + "/key.pem -out " + dir + "/cert.pem -days 1 -subj /CN=floor 2>/dev/null";
    if (std::system(make.c_str()) != 0)
        return 1;
    std::printf("%s, %d idle server connections after their handshake:\n", OpenSSL_version(OPENSSL_VERSION), count);
    // Each in a process of its own: memory freed by one would be reused by the next.
    for (const auto &[version, name] : {std::pair{TLS1_3_VERSION, "TLS 1.3"}, std::pair{TLS1_2_VERSION, "TLS 1.2"}}) {
        std::fflush(stdout);
        if (const pid_t measuring = fork(); measuring == 0) {
            std::printf("  %s: %.1f KiB each\n", name, perConnection(dir, count, version));
            std::fflush(stdout);
            _exit(0);
        } else {
            waitpid(measuring, nullptr, 0);
        }
    }
    std::system(("rm -rf " + dir).c_str());
    return 0;
}

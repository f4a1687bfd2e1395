/*
 * Passes commands from standard input to whichever thread calls nextCommand, and prints events in
 * return. A detached reader decodes each line into the single slot g.offered, then waits until
 * nextCommand has emptied it, so at most one command is pending. The reader and nextCommand share
 * g.mutex and g.changed.
 */
#include "p2p-helper/commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace quelto::p2p {

namespace {
// Counts the bytes before the newline, a trailing '\r' included: 65535 pass, the 65536th ends
// reading.
constexpr size_t kMaxLine = 65535;
using ordered_json = nlohmann::ordered_json;
} // namespace

Shared g;

void writeEvent(const char *kind, const std::string &sdp, int port, const std::string &route)
{
    ordered_json event;
    event["kind"] = kind;
    if (!sdp.empty())
        event["sdp"] = sdp;
    if (port != 0)
        event["port"] = port;
    if (!route.empty())
        event["route"] = route;
    // dump escapes the line breaks inside an SDP, so an event stays on one line; the flush below
    // keeps it from waiting in the buffer of a pipe.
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
    // A bare null is a command with its fields at their defaults; other non-objects, such as 5 or
    // [], are refused.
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
        // Capping before the cast keeps huge values positive: 18446744073709551615 becomes
        // 1099511627776 instead of -1, and still fails a check against 65535.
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

// Hands command lines over one at a time.
void readCommands()
{
    std::thread([] {
        std::string line;
        for (;;) {
            // Text after the last newline is dropped at the end of the input.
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
            // An empty line does not parse as JSON, so it ends reading as a malformed one does.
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

std::optional<Command> nextCommand()
{
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [] { return g.offered.has_value() || g.queueClosed; });
    if (!g.offered)
        return std::nullopt;
    auto command = std::move(g.offered);
    // Moving out of an optional leaves it engaged; the reset is what frees the slot the reader
    // waits on.
    g.offered.reset();
    g.notify();
    return command;
}

} // namespace quelto::p2p

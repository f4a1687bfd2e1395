#pragma once

#include <QSize>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_pod;

namespace quelto::runner {

// The screen stream that the portal hands out, read on PipeWire's own thread. PipeWire sends a
// buffer only when the picture changed; the newest one is kept as a copy for the capture.
class PipeWireStream {
public:
    struct Frame {
        std::vector<uint8_t> pixels;  // BGRx
        int width = 0, height = 0, stride = 0;
        uint64_t serial = 0;  // grows with every new buffer
    };

    // Connects to `node` through the portal's PipeWire remote `fd` (taken over); none when
    // PipeWire refuses.
    static std::unique_ptr<PipeWireStream> open(int fd, uint32_t node);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream &) = delete;
    PipeWireStream &operator=(const PipeWireStream &) = delete;

    // Waits up to `limit` for a frame newer than `serial` (none when zero), then swaps it into
    // `frame`. False when none came or the stream ended.
    bool takeNewer(uint64_t serial, Frame &frame, std::chrono::milliseconds limit);
    // The stream stopped for good (the source went away or PipeWire failed).
    bool ended() const;
    // Ends the stream for its readers now (the sharing is over): a wait under way returns at
    // once. Any thread.
    void interrupt();

private:
    PipeWireStream() = default;
    static void onProcess(void *data);
    static void onParamChanged(void *data, uint32_t id, const struct spa_pod *param);
    static void onStateChanged(void *data, int old, int state, const char *error);
    static void onGlobalRemoved(void *data, uint32_t id);
    void end();

    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    struct Hook;
    std::unique_ptr<Hook> m_hook;
    QSize m_size;  // PipeWire thread only

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Frame m_latest;
    bool m_ended = false;
};

} // namespace quelto::runner

/*
 * Receives the shared screen from PipeWire and keeps a private copy of the newest picture for a
 * reader on another thread. Opening sets up loop, context, core, stream and registry, and starts
 * the loop's thread last. From then on the callbacks on that thread record the negotiated size,
 * copy pictures and notice the end. The mutex guards the latest frame and the ended flag, and the
 * condition variable wakes a waiting reader for either. Once set, the ended flag stays set.
 */
#include "runner/pipewire_stream.h"

#include "runner/pipewire_params.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/raw.h>

#include <cstring>
#include <unistd.h>

namespace quelto::runner {

// PipeWire keeps pointers to the listeners and event tables, so they live here at a fixed heap
// address until the stream and registry are gone.
struct PipeWireStream::Hook {
    spa_hook listener{};
    pw_stream_events events{};
    // The registry says when the shared node itself goes: the one sure sign that the source is
    // gone (a stream also pauses while its format is renegotiated, at a resolution change).
    pw_registry *registry = nullptr;
    spa_hook registryListener{};
    pw_registry_events registryEvents{};
    uint32_t node = 0;
};

namespace {
// pw_init is run once for the process, however many streams are opened.
std::once_flag g_initialised;
} // namespace

// Takes over `fd` on every path. A failure returns nullptr and leaves the half-built object to the
// destructor, which copes with whatever members are still null.
std::unique_ptr<PipeWireStream> PipeWireStream::open(int fd, uint32_t node)
{
    std::call_once(g_initialised, [] { pw_init(nullptr, nullptr); });
    std::unique_ptr<PipeWireStream> s(new PipeWireStream);
    s->m_loop = pw_thread_loop_new("quelto-screen", nullptr);
    if (!s->m_loop) {
        ::close(fd);
        return nullptr;
    }
    // The loop's objects are touched only with its lock held. Each early return below unlocks
    // first, because the destructor stops the loop and that must not happen under the lock.
    pw_thread_loop_lock(s->m_loop);
    s->m_context = pw_context_new(pw_thread_loop_get_loop(s->m_loop), nullptr, 0);
    s->m_core = s->m_context ? pw_context_connect_fd(s->m_context, fd, nullptr, 0) : nullptr;
    if (!s->m_core) {
        // pw_context_connect_fd closes the descriptor itself when it fails, so it is closed here
        // only if that call was never made.
        if (!s->m_context)
            ::close(fd);
        pw_thread_loop_unlock(s->m_loop);
        return nullptr;
    }
    s->m_stream = pw_stream_new(s->m_core, "quelto-screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s->m_stream) {
        pw_thread_loop_unlock(s->m_loop);
        return nullptr;
    }
    s->m_hook = std::make_unique<Hook>();
    s->m_hook->events.version = PW_VERSION_STREAM_EVENTS;
    s->m_hook->events.process = &PipeWireStream::onProcess;
    s->m_hook->events.param_changed = &PipeWireStream::onParamChanged;
    // The header does not include PipeWire's own headers and declares the states as int; this
    // adapter converts them.
    s->m_hook->events.state_changed = [](void *data, pw_stream_state old, pw_stream_state state, const char *error) {
        onStateChanged(data, int(old), int(state), error);
    };
    pw_stream_add_listener(s->m_stream, &s->m_hook->listener, &s->m_hook->events, s.get());
    s->m_hook->node = node;
    // Without a registry the stream still works, but then only its own state changes tell of an
    // end.
    s->m_hook->registry = pw_core_get_registry(s->m_core, PW_VERSION_REGISTRY, 0);
    if (s->m_hook->registry) {
        s->m_hook->registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
        s->m_hook->registryEvents.global_remove = &PipeWireStream::onGlobalRemoved;
        pw_registry_add_listener(s->m_hook->registry, &s->m_hook->registryListener, &s->m_hook->registryEvents, s.get());
    }
    uint8_t buffer[1024];
    const spa_pod *params[1];
    const int n = quelto_pw_format_params(buffer, sizeof buffer, params, 1);
    const int connected = pw_stream_connect(s->m_stream, PW_DIRECTION_INPUT, node,
                                            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                                            uint32_t(n));
    pw_thread_loop_unlock(s->m_loop);
    // The thread starts last, when the listeners and the stream are in place for its callbacks.
    if (connected < 0 || pw_thread_loop_start(s->m_loop) < 0)
        return nullptr;
    return s;
}

PipeWireStream::~PipeWireStream()
{
    if (!m_loop)
        return;
    // With the thread stopped no callback can run any more, so the rest needs no lock. The order
    // then goes from the dependent to what it depends on: registry and stream before the core,
    // core before the context, the loop last.
    pw_thread_loop_stop(m_loop);
    if (m_hook && m_hook->registry) {
        spa_hook_remove(&m_hook->registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(m_hook->registry));
    }
    if (m_stream)
        pw_stream_destroy(m_stream);
    if (m_core)
        pw_core_disconnect(m_core);
    if (m_context)
        pw_context_destroy(m_context);
    pw_thread_loop_destroy(m_loop);
}

void PipeWireStream::onParamChanged(void *data, uint32_t id, const spa_pod *param)
{
    auto *self = static_cast<PipeWireStream *>(data);
    // A null param means the format was cleared; the old size stays until a new format arrives.
    if (id != SPA_PARAM_Format || !param)
        return;
    uint32_t format = 0, width = 0, height = 0;
    if (!quelto_pw_parse_format(param, &format, &width, &height))
        return;
    // Written and read on PipeWire's thread alone, so it needs no mutex. Each picture copied later
    // takes its dimensions from here.
    self->m_size = QSize(int(width), int(height));
    uint8_t buffer[512];
    const spa_pod *params[1];
    const int n = quelto_pw_buffer_params(buffer, sizeof buffer, params, 1);
    pw_stream_update_params(self->m_stream, params, uint32_t(n));
}

void PipeWireStream::onStateChanged(void *data, int, int state, const char *)
{
    auto *self = static_cast<PipeWireStream *>(data);
    // A pause is no end: the stream pauses around a format change and goes on at the new size.
    // The source is gone when the node goes (below), the stream fails or is disconnected, or
    // the portal closes the session (its owner watches that).
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
        self->end();
}

void PipeWireStream::onGlobalRemoved(void *data, uint32_t id)
{
    auto *self = static_cast<PipeWireStream *>(data);
    // The registry reports the removal of other objects too; only the shared node counts.
    if (id == self->m_hook->node)
        self->end();
}

// Wakes a reader waiting in takeNewer, whose condition includes m_ended.
void PipeWireStream::end()
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

void PipeWireStream::onProcess(void *data)
{
    auto *self = static_cast<PipeWireStream *>(data);
    // Only the newest buffer matters: older ones queued behind it go back at once.
    pw_buffer *newest = nullptr;
    while (pw_buffer *b = pw_stream_dequeue_buffer(self->m_stream)) {
        if (newest)
            pw_stream_queue_buffer(self->m_stream, newest);
        newest = b;
    }
    if (!newest)
        return;
    const spa_buffer *buffer = newest->buffer;
    const spa_data &d = buffer->datas[0];
    const QSize size = self->m_size;
    // A buffer that says it holds nothing (maxsize 0) is no picture, not a division by zero.
    const bool usable = buffer->n_datas > 0 && d.data && d.chunk && d.maxsize > 0
        && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && d.chunk->size > 0 && size.width() > 0 && size.height() > 0;
    if (usable) {
        // A stride of zero or less is taken as rows without padding, four bytes a pixel.
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : size.width() * 4;
        const size_t offset = d.chunk->offset % d.maxsize;
        // The last row needs only its pixels, not its padding: 100 x 10 pixels at a stride of 512
        // need 512 * 9 + 400 = 5008 bytes after the offset, not 5120.
        if (stride >= size.width() * 4 && offset + size_t(stride) * size_t(size.height() - 1) + size_t(size.width()) * 4 <= d.maxsize) {
            const auto *source = static_cast<const uint8_t *>(d.data) + offset;
            std::lock_guard lock(self->m_mutex);
            Frame &f = self->m_latest;
            f.width = size.width();
            f.height = size.height();
            // The copy drops the padding, so its stride is exactly the width times four.
            f.stride = size.width() * 4;
            f.pixels.resize(size_t(f.stride) * size_t(f.height));
            for (int y = 0; y < f.height; ++y)
                std::memcpy(f.pixels.data() + size_t(y) * size_t(f.stride), source + size_t(y) * size_t(stride), size_t(f.stride));
            ++f.serial;
            self->m_changed.notify_all();
        }
    }
    // Goes back whether it was used or not, or the stream would run out of buffers. The copy has
    // to be finished by now, since PipeWire may refill the memory.
    pw_stream_queue_buffer(self->m_stream, newest);
}

bool PipeWireStream::takeNewer(uint64_t serial, Frame &frame, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // A limit of zero only looks and does not wait.
    m_changed.wait_for(lock, limit, [&] { return m_ended || m_latest.serial > serial; });
    // The serial decides, not m_ended: a frame that came before the end is still handed out, so a
    // caller who cares has to ask ended() as well.
    if (m_latest.serial <= serial)
        return false;
    // The caller's old frame becomes the buffer the next copy reuses.
    std::swap(frame, m_latest);
    // The swapped-in frame has old pixels but must keep the newest number. If the caller got 8 in
    // exchange for 6, the next buffer has to become 9; counting on from 6 would give 7, which a
    // reader asking for more than 8 would not accept.
    m_latest.serial = frame.serial;
    return true;
}

// Sets the same flag as a real end; the PipeWire objects stay until the destructor.
void PipeWireStream::interrupt()
{
    end();
}

bool PipeWireStream::ended() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

} // namespace quelto::runner

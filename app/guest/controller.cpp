#include "guest/controller.h"

#include "core/text.h"
#include "protocol/clipboard.h"
#include "protocol/files.h"
#include "session/part_lines.h"

namespace quelto {

LanController::LanController(std::unique_ptr<VerifiedChannel> channel, SessionRequest request, SessionTimings timings)
    : m_channel(std::move(channel)), m_request(request), m_timings(timings),
      m_pacer([this](const QString &command) {
          if (!m_isClosed)
              m_channel->writeln(QStringLiteral("input ") + command);
      })
{
    m_channel->stream().setBudget(m_timings.sendBudget);
    m_pingTimer.setInterval(m_timings.pingInterval);
    QObject::connect(&m_pingTimer, &QTimer::timeout, this, [this] {
        if (!m_isClosed)
            m_channel->writeln(QStringLiteral("ping"));
    });
    m_silenceTimer.setSingleShot(true);
    m_silenceTimer.setTimerType(Qt::PreciseTimer);
    m_silenceTimer.setInterval(m_timings.silenceLimit);
    QObject::connect(&m_silenceTimer, &QTimer::timeout, this, [this] {
        // Closing the channel wakes the reader; the flag turns its end into a timeout.
        m_silent = true;
        m_channel->close();
    });
    m_viewTimer.setSingleShot(true);
    QObject::connect(&m_viewTimer, &QTimer::timeout, this, &LanController::sendView);
}

LanController::~LanController()
{
    close();
}

std::unique_ptr<LanController> LanController::_submit(std::unique_ptr<VerifiedChannel> channel,
                                                      const LanInvitation &invitation, AccessMode access,
                                                      SessionTimings timings)
{
    const SessionRequest request(access, true, kFrameEdgeLarge, true, true, true, true, true, true);
    channel->writeln(invitation.token());
    channel->writeln(request.encode());
    return std::unique_ptr<LanController>(new LanController(std::move(channel), request, timings));
}

QCoro::Task<std::unique_ptr<LanController>> LanController::connect(LanInvitation invitation, AccessMode access,
                                                                   core::CancelSignal cancel, SessionTimings timings)
{
    auto channel = co_await VerifiedChannel::connect(invitation, timings.connectLimit, cancel);
    co_return _submit(std::move(channel), invitation, access, timings);
}

QCoro::Task<void> LanController::_attempt(LanInvitation invitation, AccessMode access, SessionTimings timings,
                                         core::Completion<LanController *> result, core::CancelSignal stop,
                                         std::shared_ptr<int> running)
{
    try {
        auto channel = co_await VerifiedChannel::connect(invitation, timings.raceLimit, stop);
        if (result.isCompleted()) {
            channel->close();
        } else {
            // Deciding and completing happen in one step, so exactly one attempt wins.
            result.complete(_submit(std::move(channel), invitation, access, timings).release());
            stop.complete();
        }
    } catch (...) {
        // Whatever ended this attempt, it is over: only the count decides when all have failed.
    }
    if (--*running == 0)
        result.complete(nullptr);
}

QCoro::Task<std::unique_ptr<LanController>> LanController::firstReachable(QList<LanInvitation> invitations,
                                                                          AccessMode access, core::CancelSignal cancel,
                                                                          SessionTimings timings)
{
    if (invitations.isEmpty())
        co_return std::unique_ptr<LanController>();
    core::Completion<LanController *> result;
    core::CancelSignal stop;
    const quint64 subscription = cancel.subscribe([result, stop]() mutable {
        result.complete(nullptr);
        stop.complete();
    });
    if (cancel.isCompleted()) {
        result.complete(nullptr);
        stop.complete();
    }
    auto running = std::make_shared<int>(int(invitations.size()));
    for (const auto &invitation : invitations)
        _attempt(invitation, access, timings, result, stop, running);
    std::unique_ptr<LanController> winner(co_await result);
    cancel.unsubscribe(subscription);
    stop.complete();
    co_return winner;
}

void LanController::sendInput(const DesktopInput &input)
{
    if (m_isClosed || !m_hasFrame || m_state != SessionState::controlling)
        return;
    m_pacer.push(input.command());
}

void LanController::setClipboardSharedHere(bool shared)
{
    if (shared == m_guestClipboardOn)
        return;
    m_guestClipboardOn = shared;
    if (m_clipboardSync && !m_isClosed)
        m_clipboardSync->setEnabled(clipboardShared());
    if (auto callback = onClipboardChanged)
        callback();
}

void LanController::setViewSize(QSize size)
{
    if (size.isEmpty() || size == m_viewSize)
        return;
    m_viewSize = size;
    // Before the confirmation nothing of the extension goes out; after it, a burst of sizes
    // (a window being dragged) comes down to the last one a moment later.
    if (m_streaming && !m_viewTimer.isActive())
        m_viewTimer.start(m_sentView ? kViewIntervalMs : 0);
}

void LanController::sendView()
{
    if (m_isClosed || m_channel->isClosed() || !m_streaming)
        return;
    // No size from the view yet: the largest picture the request allows, until it says.
    const QSize size = m_viewSize.value_or(QSize(m_request.frameEdge(), m_request.frameEdge()));
    if (size == m_sentView)
        return;
    m_sentView = size;
    m_channel->writeln(viewLine(size));
}

void LanController::close()
{
    if (m_isClosed)
        return;
    m_isClosed = true;
    onFrame = nullptr;
    onPicture = nullptr;
    onClipboardChanged = nullptr;
    onFilesAgreed = nullptr;
    // Nothing copied here goes anywhere once the session is over.
    if (m_clipboardSync)
        m_clipboardSync->setEnabled(false);
    // A file half received is removed; nothing more goes either way.
    if (m_files)
        m_files->end(!m_ended);
    m_viewTimer.stop();
    // A frame still being drawn keeps its own picture; this one is let go of.
    m_picture = std::make_shared<StreamPicture>();
    m_pacer.clear();
    m_pingTimer.stop();
    m_channel->close();
}

void LanController::finish()
{
    m_ended = true;
    m_pingTimer.stop();
    m_silenceTimer.stop();
    close();
}

QCoro::Task<std::optional<SessionState>> LanController::nextState()
{
    if (m_ended)
        co_return std::nullopt;
    if (!m_started) {
        m_started = true;
        m_reader = std::make_shared<FrameReader>(m_channel->incoming(),
                                                 m_request.desktop() ? kMaxImageLineBytes : kMaxGuestLineBytes);
        m_pingTimer.start();
        m_silenceTimer.start();
    }
    QPointer<LanController> self(this);
    try {
        auto state = co_await readState();
        if (!self)
            co_return std::nullopt;
        if (!state || *state == SessionState::ended)
            finish();
        co_return state;
    } catch (...) {
        if (self)
            finish();
        throw;
    }
}

QCoro::Task<std::optional<SessionState>> LanController::readState()
{
    QPointer<LanController> self(this);
    // Keep the channel and the reader alive across the wait even if the controller goes away.
    const auto channel = m_channel;
    const auto reader = m_reader;
    for (;;) {
        std::optional<QByteArray> bytes;
        bool streamed = false;
        try {
            bytes = co_await reader->nextBytes();
            // A pushed frame's bytes follow its line: they are read with it, and an end among
            // them is an end like any other.
            if (bytes && self && !m_silent && m_streaming) {
                if (const auto header = StreamHeader::parse(*bytes)) {
                    m_silenceTimer.start();
                    co_await readStreamFrame(reader, *header);
                    streamed = true;
                }
            }
            // A clipboard text or a file line, with the bytes that follow it; only for a part
            // this session agreed (any other is an unexpected line below).
            if (bytes && self && !m_silent && !streamed) {
                const PartKind kind = partKind(*bytes);
                if ((kind == PartKind::clip && m_clipboardAgreed) || (kind == PartKind::file && m_files)) {
                    m_silenceTimer.start();
                    const PartLine part = co_await readPartLine(*bytes, reader.get());
                    if (self && !m_isClosed) {
                        if (part.clip && m_clipboardSync)
                            m_clipboardSync->received(*part.clip);
                        if (part.file && m_files)
                            m_files->received(*part.file, part.block);
                    }
                    streamed = true;
                }
            }
        } catch (const SocketError &) {
            if (!self)
                co_return std::nullopt;
            if (m_silent)
                throw TimeoutError("Host went silent");
            if (!m_state)
                throw;
            co_return SessionState::ended;
        } catch (const FormatError &) {
            // The silence limit cuts a line in half: that is the silence, not a bad line.
            if (self && m_silent)
                throw TimeoutError("Host went silent");
            throw;
        }
        if (!self)
            co_return std::nullopt;
        if (m_silent)
            throw TimeoutError("Host went silent");
        if (!bytes) {
            if (!m_state)
                throw HandshakeError("Invitation rejected");
            co_return SessionState::ended;
        }
        if (streamed)
            continue;
        m_silenceTimer.start();
        // Screen images are megabytes of base64, taken as bytes; an unchanged screen arrives as
        // the very same line, and is the frame already decoded, or, once the host confirmed the
        // unchanged-screen extension, as "same" after the first image. A streamed session has
        // no images: there both are unexpected lines.
        const bool frames = m_desktopStarted && !m_streaming;
        const bool image = frames && bytes->startsWith("image ");
        if (image || (frames && m_sameFrames && m_lastFrame && *bytes == kSameFrameLine.toLatin1())) {
            // The reader gives the very same array back for a line equal to the reference.
            if (image && bytes->constData() != m_lastImageLine.constData() && *bytes != m_lastImageLine) {
                QByteArray jpeg;
                if (!core::decodeBase64Strict(QByteArrayView(*bytes).sliced(6), jpeg))
                    throw FormatError("Invalid image data");
                m_lastFrame = DesktopFrame::fromJpeg(std::move(jpeg));
                m_lastImageLine = std::move(*bytes);
                reader->setReference(m_lastImageLine);
            }
            m_hasFrame = true;
            m_agreement.close();
            // Copies: the callback may close the controller, which drops onFrame and the frame.
            const DesktopFrame frame = *m_lastFrame;
            if (auto callback = onFrame)
                callback(frame);
            if (!self)
                co_return std::nullopt;
            if (!m_isClosed && !m_channel->isClosed())
                m_channel->writeln(QStringLiteral("frame?"));
            continue;
        }
        const QString text = core::decodeUtf8Strict(*bytes);
        const bool approved = m_state == SessionState::viewing || m_state == SessionState::controlling;

        if (m_request.desktop() && approved && !m_desktopStarted && text == QLatin1String("desktop/1")) {
            m_desktopStarted = true;
            if (!m_channel->isClosed())
                m_channel->writeln(QStringLiteral("frame?"));
            continue;
        }
        // The confirmations, as the agreement's table has them: each only to our offer, once, in
        // order, with control where it needs it, before the first picture.
        if (m_desktopStarted) {
            if (const auto agreed = m_agreement.take(text, m_state == SessionState::controlling)) {
                agree(*agreed);
                continue;
            }
        }
        if (clipboardLine(text))
            continue;
        if (m_desktopStarted && text == QLatin1String("screen-unavailable")) {
            m_failure = kGuestScreenFailureText;
            co_return SessionState::ended;
        }
        if (m_desktopStarted && text == QLatin1String("input-unavailable")) {
            m_failure = kGuestInputFailureText;
            co_return SessionState::ended;
        }
        if (!m_state && text == QLatin1String("pending")) {
            m_state = SessionState::pending;
            co_return SessionState(*m_state);
        }
        if (m_state && text == QLatin1String("pong"))
            continue;
        if (m_state == SessionState::pending && text == QLatin1String("viewing")) {
            m_state = SessionState::viewing;
            co_return SessionState(*m_state);
        }
        if (m_state == SessionState::pending && text == QLatin1String("controlling")
            && m_request.access() == AccessMode::control) {
            m_state = SessionState::controlling;
            co_return SessionState(*m_state);
        }
        throw FormatError("Unexpected session state");
    }
}

void LanController::agree(Extension extension)
{
    switch (extension) {
    case Extension::input:
        m_extendedInput = true;
        return;
    case Extension::taps:
        m_taps = true;
        return;
    case Extension::same:
        m_sameFrames = true;
        return;
    case Extension::stream:
        // The view's size goes out from here on.
        m_streaming = true;
        m_viewTimer.start(m_viewSize ? 0 : kFirstViewGraceMs);
        return;
    case Extension::clipboard:
        m_clipboardAgreed = true;
        if (m_clipboard) {
            m_clipboardSync = std::make_unique<ClipboardSync>(
                m_clipboard,
                [this](const QString &copied) {
                    if (!m_isClosed && !m_channel->isClosed())
                        m_channel->write(clipMessage(copied));
                },
                [this] { return !m_isClosed && m_channel->stream().hasRoom(); });
            QObject::connect(&m_channel->stream(), &SocketStream::roomAvailable, m_clipboardSync.get(),
                             &ClipboardSync::resume);
            m_clipboardSync->setEnabled(clipboardShared());
        }
        if (auto callback = onClipboardChanged)
            callback();
        return;
    case Extension::files: {
        const QString folder = m_fileFolder.isEmpty() ? defaultReceiveFolder() : m_fileFolder;
        m_files = std::make_unique<FileTransfers>(
            folder,
            [this](const QByteArray &bytes) {
                if (!m_isClosed && !m_channel->isClosed())
                    m_channel->write(bytes);
            },
            [this] { return !m_isClosed && m_channel->stream().hasRoom(); });
        QObject::connect(&m_channel->stream(), &SocketStream::roomAvailable, m_files.get(), &FileTransfers::resume);
        if (auto callback = onFilesAgreed)
            callback();
        return;
    }
    }
}

bool LanController::clipboardLine(const QString &text)
{
    // The host's switch, once the clipboard is agreed.
    if (!m_clipboardAgreed || (text != kClipboardOnLine && text != kClipboardOffLine))
        return false;
    m_clipboardOn = text == kClipboardOnLine;
    if (m_clipboardSync)
        m_clipboardSync->setEnabled(clipboardShared());
    if (auto callback = onClipboardChanged)
        callback();
    return true;
}

QCoro::Task<void> LanController::readStreamFrame(std::shared_ptr<FrameReader> reader, StreamHeader header)
{
    QPointer<LanController> self(this);
    // Frames come in order, and never more than the window beyond what the host has read of
    // our acknowledgements, which it cannot have read before we wrote them: a host that pushes
    // without waiting for them is cut off rather than followed.
    if (header.seq != m_lastSeq + 1 || header.acked < m_hostAcked || header.acked > m_lastSeq
        || header.seq - header.acked > kStreamWindow)
        throw FormatError("Unexpected session state");
    if (header.picture.width() > m_request.frameEdge() || header.picture.height() > m_request.frameEdge())
        throw FormatError("Unsupported desktop frame dimensions");
    const QByteArray payload = co_await reader->nextBlock(header.bytes);
    if (!self || m_isClosed)
        co_return;
    m_silenceTimer.start();
    // Drawn off the GUI thread: a frame's regions may take a while to decode, and the window
    // answers meanwhile. The next frame is read only after this one is drawn.
    const auto picture = m_picture;
    co_await core::onPool([picture, size = header.picture, payload] { picture->apply(size, payload); });
    if (!self || m_isClosed)
        co_return;
    m_lastSeq = header.seq;
    m_hostAcked = header.acked;
    m_hasFrame = true;
    m_agreement.close();
    if (auto callback = onPicture)
        callback(m_picture->image());
    if (!self || m_isClosed || m_channel->isClosed())
        co_return;
    m_channel->writeln(ackLine(header.seq));
}

} // namespace quelto

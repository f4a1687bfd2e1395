#pragma once

#include "protocol/session.h"

#include <QImage>
#include <QObject>
#include <QSize>
#include <optional>

namespace quelto::ui {

// The latest screen image of a session, observable by the views that show it: a frame (one JPEG
// of the whole screen) or, in a streaming session, the picture composed from its changes. And
// the size the view shows it in, for the session to tell the host.
class FrameFeed : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY frameChanged)
    Q_PROPERTY(int frameWidth READ frameWidth NOTIFY frameChanged)
    Q_PROPERTY(int frameHeight READ frameHeight NOTIFY frameChanged)
public:
    using QObject::QObject;

    const std::optional<DesktopFrame> &frame() const { return m_frame; }
    const QImage &picture() const { return m_picture; }
    void setFrame(std::optional<DesktopFrame> frame)
    {
        m_frame = std::move(frame);
        m_picture = QImage();
        emit frameChanged();
    }
    // Shares the picture's pixels; the next change copies them only if the view still holds them.
    void setPicture(const QImage &picture)
    {
        m_frame.reset();
        m_picture = picture;
        emit frameChanged();
    }
    bool hasFrame() const { return m_frame.has_value() || !m_picture.isNull(); }
    int frameWidth() const { return m_frame ? m_frame->width() : m_picture.width(); }
    int frameHeight() const { return m_frame ? m_frame->height() : m_picture.height(); }

    // The area the view has for the picture, in device pixels.
    QSize viewSize() const { return m_viewSize; }
    void setViewSize(QSize size)
    {
        if (size == m_viewSize)
            return;
        m_viewSize = size;
        emit viewSizeChanged(size);
    }

signals:
    void frameChanged();
    void viewSizeChanged(QSize size);

private:
    std::optional<DesktopFrame> m_frame;
    QImage m_picture;
    QSize m_viewSize;
};

} // namespace quelto::ui

/*
 * Holds a session's newest screen image and tells the views when it is replaced: a writer stores a
 * frame, one signal fires, and readers fetch the picture and its size from here.
 */
#pragma once

#include "protocol/session.h"

#include <QObject>
#include <optional>

namespace quelto::ui {

// The latest screen image of a session, observable by the views that show it.
class FrameFeed : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY frameChanged)
    Q_PROPERTY(int frameWidth READ frameWidth NOTIFY frameChanged)
    Q_PROPERTY(int frameHeight READ frameHeight NOTIFY frameChanged)
public:
    using QObject::QObject;

    const std::optional<DesktopFrame> &frame() const { return m_frame; }
    // An empty value clears the picture; the signal follows the store, so handlers already read
    // the new frame.
    void setFrame(std::optional<DesktopFrame> frame)
    {
        m_frame = std::move(frame);
        emit frameChanged();
    }
    bool hasFrame() const { return m_frame.has_value(); }
    int frameWidth() const { return m_frame ? m_frame->width() : 0; }
    int frameHeight() const { return m_frame ? m_frame->height() : 0; }

signals:
    void frameChanged();

private:
    std::optional<DesktopFrame> m_frame;
};

} // namespace quelto::ui

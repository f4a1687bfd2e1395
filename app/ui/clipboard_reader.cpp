/*
 * Answers a paste request from a coroutine that may outlive its reader, hence the guarded pointer,
 * and shows messages that clear themselves after a delay.
 */
#include "ui/clipboard_reader.h"

#include "core/async.h"
#include "ui/clipboard.h"

#include <QPointer>
#include <QTimer>

namespace quelto::ui {

namespace {

QCoro::Task<void> readInto(QPointer<ClipboardReader> reader)
{
    const auto text = co_await readClipboardText();
    if (reader)
        emit reader->finished(text.value_or(QString()));
}

} // namespace

void ClipboardReader::read()
{
    core::spawn(readInto(this));
}

void Toaster::show(const QString &text)
{
    m_message = text;
    const int serial = ++m_serial;
    emit changed();
    QTimer::singleShot(4000, this, [this, serial] {
        // A newer message has raised the serial, so this older timer must not clear it early.
        if (serial != m_serial)
            return;
        m_message.clear();
        emit changed();
    });
}

} // namespace quelto::ui

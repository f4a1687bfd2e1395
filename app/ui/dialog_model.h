#pragma once

#include "core/async.h"

#include <QObject>

namespace quelto::ui {

// A dialog's model as the workbench holds it: `close` releases what the dialog owns (and runs
// again, changing nothing, when the view goes), `dismiss` is the view's report that the dialog
// has left the screen.
class DialogModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
public:
    using QObject::QObject;

    Q_INVOKABLE virtual void close() = 0;
    bool shown() const { return !m_dismissed.isCompleted(); }
    const core::CancelSignal &dismissed() const { return m_dismissed; }

    // Closes and then takes the dialog off the screen.
    Q_INVOKABLE void dismiss()
    {
        close();
        if (m_dismissed.complete())
            emit shownChanged();
    }

signals:
    void shownChanged();
    // The state behind the screen changed: every binding re-reads.
    void changed();

private:
    core::CancelSignal m_dismissed;
};

} // namespace quelto::ui

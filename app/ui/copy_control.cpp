/*
 * Holds the state behind a copy button and derives its texts from the last outcome. The setters
 * signal only real changes, while copy writes to the clipboard port and records success or
 * failure. The labels and the note are computed from those flags on each read.
 */
#include "ui/copy_control.h"

#include "ui/clipboard.h"

namespace quelto::ui {

void CopyInvitationCode::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit changed();
}

void CopyInvitationCode::setLabel(const QString &label)
{
    if (label == m_label)
        return;
    m_label = label;
    emit changed();
}

void CopyInvitationCode::setAutoCopy(bool autoCopy)
{
    if (autoCopy == m_autoCopy)
        return;
    m_autoCopy = autoCopy;
    emit changed();
}

void CopyInvitationCode::setShowRaw(bool showRaw)
{
    if (showRaw == m_showRaw)
        return;
    m_showRaw = showRaw;
    emit changed();
}

QString CopyInvitationCode::note() const
{
    if (m_failed)
        return QStringLiteral("请选中下方文字，手动复制。");
    if (m_autoCopy && m_copied)
        return QStringLiteral("邀请已复制，粘贴到聊天里发给对方即可。");
    return {};
}

QString CopyInvitationCode::buttonLabel() const
{
    if (m_copied)
        return m_autoCopy ? QStringLiteral("再次复制") : QStringLiteral("已复制");
    return m_label;
}

QString CopyInvitationCode::toggleLabel() const
{
    return m_showRaw ? QStringLiteral("收起原文") : QStringLiteral("显示原文");
}

void CopyInvitationCode::shownOnScreen()
{
    if (m_shown)
        return;
    // Set even without autoCopy, so switching that on after the first showing does not copy by
    // itself.
    m_shown = true;
    if (m_autoCopy)
        copy();
}

void CopyInvitationCode::copy()
{
    const QString remembered = m_text;
    const bool ok = clipboard().write(remembered);
    // An outcome for a text that has been replaced meanwhile says nothing about the new one.
    if (m_text != remembered)
        return;
    m_copied = ok;
    m_failed = !ok;
    // A failure opens the raw text and a successful automatic copy folds it away; a successful
    // manual copy leaves it as the user had it.
    if (!(ok && !m_autoCopy))
        m_showRaw = !ok;
    emit changed();
}

} // namespace quelto::ui

/*
 * Test helpers that find ImageTitle thumbs under a container widget. Thumbs lists only direct
 * children, in child order, and CheckedIdentifiers builds on it, so nested thumbs never count as
 * checked. The lookups by identifier or title search every descendant and return the first match,
 * or nullptr when none matches.
 */
#pragma once
// Finding the strip's thumbs in a container, and which of them are checked.
#include "app/image_title.h"

#include <QStringList>

inline QList<ImageTitle*> Thumbs(QWidget* container) {
    QList<ImageTitle*> thumbs;
    for (QWidget* child : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (auto* thumb = qobject_cast<ImageTitle*>(child)) thumbs.push_back(thumb);
    return thumbs;
}

inline ImageTitle* ThumbWithIdentifier(QWidget* container, const QString& identifier) {
    for (ImageTitle* thumb : container->findChildren<ImageTitle*>())
        if (thumb->identifier() == identifier) return thumb;
    return nullptr;
}

inline ImageTitle* ThumbTitled(QWidget* container, const QString& title) {
    for (ImageTitle* thumb : container->findChildren<ImageTitle*>())
        if (thumb->title() == title) return thumb;
    return nullptr;
}

inline QStringList CheckedIdentifiers(QWidget* container) {
    QStringList checked;
    for (ImageTitle* thumb : Thumbs(container))
        if (thumb->isChecked()) checked.push_back(thumb->identifier());
    return checked;
}

#pragma once

#include <QByteArray>

class TovraUpdatesFound;
class IUpdateEnvironment;

// The update manifest on disk: reading it into a catalogue and writing a catalogue back.

// Manifests larger than this are refused unread; real ones are a few hundred KiB.
constexpr qint64 kMaxManifestSize = 8 * 1024 * 1024;

// Clears the list and fills it from the document, then sorts it. The encoding comes from the
// document (byte-order mark or declaration). Raises EUpdateManifestError for a document that is
// not well-formed, too large, in an unknown encoding or not a manifest; a bad entry is dropped.
void ReadUpdateManifest(const QByteArray& document, TovraUpdatesFound& list);

// The catalogue in manifest form, UTF-8.
QByteArray WriteUpdateManifest(const TovraUpdatesFound& list, bool indentNodes);

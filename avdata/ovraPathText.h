#pragma once

#include <QByteArray>
#include <QString>

// File names on this system are bytes and need not be valid UTF-8, while the product keeps paths
// as text (lists, the database, which rejects invalid UTF-8). These two functions are the one
// place where a path becomes text and back, losslessly:
//
// - A name that is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, at most
//   U+10FFFF) becomes the same characters.
// - Every byte that is not part of a well-formed sequence becomes the private-use character
//   U+F700 + byte (U+F780 .. U+F7FF, since such bytes are always 0x80 or above).
// - A name that really contains one of U+F780 .. U+F7FF has each byte of that character
//   escaped the same way, so that the text reads back to the same bytes and never aliases.
//
// TextToPath(PathToText(b)) == b for every byte string b.
QString PathToText(const QByteArray& path);
QByteArray TextToPath(const QString& text);

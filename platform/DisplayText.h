#pragma once

#include <QString>

namespace kg::platform {

// The one way the product prints a name or a value a person reads: every listing row stays one
// line, and the bytes behind it can be read back.
//
// - A backslash becomes "\\".
// - A newline, carriage return and tab become "\n", "\r" and "\t"; any other control character
//   (below U+0020, and U+007F) becomes "\xHH".
// - A byte of a file name that was not well-formed UTF-8 travels inside the product as the
//   private-use character U+F700 + byte (see avdata's PathToText); it becomes "\xHH" of that byte.
//
// Everything else is printed as it is.
QString EscapeForDisplay(const QString& text);

// The reverse, for a person who copies a printed name back into a command: returns the bytes
// (UTF-8 for the ordinary characters). An escape that is not one of the above is kept literally.
QByteArray UnescapeDisplayed(const QString& shown);

} // namespace kg::platform
